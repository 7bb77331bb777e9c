# tools/adb-install.sh over a shelf of devices (several sandboxed devices, each with its own
# /data/local), with a stand-in for the installer binaries that answers --status and
# --check-device (--porcelain with --all) with lines in the installer's format and asks the two
# storage questions as the installer does (each answer with a fresh read of up to 4096 bytes):
# --all over an installable device, a 32-bit one, an unauthorized one and one whose connection
# drops mid-run (the table, the transcripts, exit status 1); answers given with --answers reaching
# each question on every device, one device at a time with -j 1, and a failed row without them;
# --status and --check-device as tables; --rollback passed through for one device; --report's
# bundle.
NATIVE_ONLY=1
# The fake adb's device side is Android's (mksh, toybox) on either profile: one is enough.
PROFILES=linux
source "$E2E_DIR/adb.sh"

standin_release() {
  local dir=$STATE/standin-release arch
  mkdir -p "$dir"
  for arch in arm64 x86_64; do
    cat >"$dir/velmora-installer-$arch" <<'EOF'
#!/system/bin/sh
# Stand-in for the installer: what it prints comes from the device's settings.
case ${1:-} in
  --status)
    if [ "${2:-}" = --porcelain ]; then setting status-porcelain; else setting status-out; fi
    exit "$(setting status-rc || echo 0)" ;;
  --check-device)
    [ "$(id -u)" = 0 ] || id -u >/data/local/tmp/check-uid
    if [ "${2:-}" = --porcelain ]; then setting check-porcelain; else setting check-out; fi
    exit "$(setting check-rc || echo 0)" ;;
  --rollback) echo "stand-in rollback: uid $(id -u)"; exit 0 ;;
esac
# A question as the installer asks it: the prompt, then one read of at most 4096 bytes.
ask() {
  printf '%s' "$1"
  answer=$(dd bs=4096 count=1 2>/dev/null | head -n 1)
  echo
  [ "$answer" = y ]
}
echo "stand-in run: uid $(id -u)"
if setting ask >/dev/null; then
  echo "⚠ 未检测到外置 ext4 硬盘"
  ask "是否使用内置存储 /data/local/docker-storage 继续安装? (y/N): " ||
    { echo "✗ 错误: 未检测到硬盘挂载点"; exit 1; }
  ask "请确认使用 /data/local/docker-storage 作为存储目录，可能有空间限制，继续吗? (y/N): " ||
    { echo "✗ 错误: 已取消使用内置存储，请接入外置硬盘后重试"; exit 1; }
  echo "⚠ 使用内置存储: /data/local/docker-storage"
fi
echo "安装完成！"
echo "安装完成！" >/data/local/tmp/velmora-installer.log
EOF
  done
  cp "$E2E_SOURCE_DIR/tools/adb-install.sh" "$dir/"
  (cd "$dir" && sha256sum velmora-installer-arm64 velmora-installer-x86_64 adb-install.sh >SHA256SUMS)
  echo "$dir"
}

# row SERIAL: the table's line for SERIAL (standard output of the last run).
row() { grep -F -- "$1  " "$OUT" | head -n 1; }
# expect_row SERIAL PATTERN: that line matches the extended regular expression.
expect_row() {
  row "$1" | grep -qE -- "$2" || fail "the row of $1 is '$(row "$1")', expected /$2/"
}
show_run() {
  sed "s/^/    out| /" "$OUT"
  sed "s/^/    err| /" "$ERR"
  local t
  for t in "$PC"/cwd/adb-install-*.log; do [ ! -f "$t" ] || sed "s|^|    ${t##*/}: |" "$t"; done
}

# The masking of a report: each line of a log (printf %b: \xHH is that byte) and what the bundle
# must hold instead. Wi-Fi names in another encoding than UTF-8 too; digests, versions and the
# installer's own lines are kept.
mask_table() {
  cat <<'EOF'
mac aa:bb:cc:dd:ee:ff ip 192.168.1.23 ssid "Home Net"	mac <mac> ip <ipv4> ssid "<ssid>"
wlan0: SSID=Caf\xe9Home joined	wlan0: SSID=<ssid>
{"ssid":"FamilyNet","rssi":-60}	{"ssid":"<ssid>","rssi":-60}
{"SSID": "Lab 2", "band": 5}	{"SSID": "<ssid>", "band": 5}
wpa: SSID 'Gast\xff\xfe' selected	wpa: SSID '<ssid>' selected
peer ::ffff:10.20.30.40 up	peer <ipv6> up
gw fe80::1a2b:3cff:fe4d:5e6f%wlan0	gw <ipv6>%wlan0
addr 2001:db8:0:0:1:0:0:1/64	addr <ipv6>/64
hw 0a1b.2c3d.4e5f (cisco form)	hw <mac> (cisco form)
hw aabbccddeeff.	hw <mac>.
hw AA-BB-CC-DD-EE-FF	hw <mac>
dns 8.8.8.8,1.1.1.1	dns <ipv4>,<ipv4>
sha256 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef kept	sha256 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef kept
version 1.2.3 kept	version 1.2.3 kept
✗ 错误: 下载失败	✗ 错误: 下载失败
EOF
}

scenario() {
  adb_setup || return
  local dist f
  dist=$(standin_release)

  # An installable device, a 32-bit one, one that has not authorised this PC, one whose
  # connection drops once the run has started, and one without an ext4 disk, whose installer
  # gets no answers.
  adb_device devices= target=none
  : >"$ADB_CONF/devices"
  adb_serial R58M41ZTEST device uid=0 arch=aarch64 'props=[ro.product.model]: [Pixel 7]'
  adb_serial emulator-5554 device uid=0 arch=armv7l
  adb_serial ZX1G22 unauthorized
  adb_serial 192.168.1.7:5555 device uid=0 arch=x86_64 'drop-after=stand-in run'
  adb_serial emulator-5556 device su=works arch=x86_64 ask=1
  run_adb_install "$dist" --all
  expect_rc 1
  expect_row R58M41ZTEST '^R58M41ZTEST +Pixel 7 +aarch64 +[0-9]+s +adb-install-R58M41ZTEST-[0-9]{8}-[0-9]{6}\.log +installed$'
  expect_row emulator-5554 ' armv7l .*refused: emulator-5554 is a "armv7l" device, which the installer does not support$'
  expect_row ZX1G22 '^ZX1G22 +\? +\? +- +- +refused: ZX1G22 has not authorised this PC$'
  expect_row 192.168.1.7:5555 ' x86_64 .*adb-install-192\.168\.1\.7_5555-[0-9-]+\.log +connection lost: .* --log -s 192\.168\.1\.7:5555 '
  expect_row emulator-5556 'failed: ✗ 错误: 未检测到硬盘挂载点$'
  check "the header" grep -qE '^SERIAL +MODEL +ARCH +TIME +TRANSCRIPT +RESULT$' "$OUT"
  check "a status line as the dropped device ends" grep -q '192.168.1.7:5555: connection lost' "$ERR"
  f=$(echo "$PC"/cwd/adb-install-192.168.1.7_5555-*.log)
  check "the dropped device's transcript says the connection was lost" \
    grep -q "the connection to 192.168.1.7:5555 was lost" "$f"
  check "and not that it failed" not_in "failed\|no installer log" "$f"
  f=$(echo "$PC"/cwd/adb-install-R58M41ZTEST-*.log)
  check "the installed device's transcript holds its run" grep -q '安装完成！' "$f"
  check "no transcript in the PC's output" not_in "stand-in run" "$ERR"
  show_if_failed

  # Both devices lack an ext4 disk: with --answers y,y both install, one at a time with -j 1.
  adb_device devices= target=none
  : >"$ADB_CONF/devices"
  adb_serial R58M41ZTEST device uid=0 arch=aarch64 ask=1
  adb_serial emulator-5554 device su=works arch=x86_64 ask=1
  rm -f "$PC"/cwd/*.log
  run_adb_install "$dist" --all -j 1 --answers y,y
  expect_rc 0
  expect_row R58M41ZTEST ' installed$'
  expect_row emulator-5554 ' installed$'
  check "one device at a time" awk '/: started/ { if (open) bad = 1; open = 1 } / \([0-9]+s\)$/ { open = 0 }
    END { exit bad }' "$ERR"
  f=$(echo "$PC"/cwd/adb-install-emulator-5554-*.log)
  check "both answers reached the installer through su" grep -q '使用内置存储: /data/local/docker-storage' "$f"
  show_if_failed

  # --status and --check-device as tables; the device check as the shell user.
  adb_device devices= target=none
  : >"$ADB_CONF/devices"
  adb_serial R58M41ZTEST device uid=0 arch=aarch64 \
    'status-porcelain=installed=yes\nversion=27.5.1\nstorage_root=/mnt/media_rw/usb\nprevious=yes\nprevious_version=27.4.0\nrunning=yes\nsupervisord_pids=812\nlock=free\nlock_pid=' \
    'check-porcelain=kernel=5.10.0\ndevice_control=present\nCONFIG_PID_NS=present\nCONFIG_MEMCG=missing\nCONFIG_ANDROID_PARANOID_NETWORK=missing\nverdict=ok'
  adb_serial emulator-5554 device su=works arch=x86_64 status-rc=1 check-rc=1 \
    'status-porcelain=installed=no\nversion=\nprevious=no\nprevious_version=\nrunning=no\nlock=held\nlock_pid=4242' \
    'check-porcelain=device_control=missing\nCONFIG_PID_NS=missing\nCONFIG_VETH=missing\nblockers=CONFIG_PID_NS,设备控制\nverdict=blocked'
  adb_serial ZX1G22 offline
  run_adb_install "$dist" --all --status
  expect_rc 1
  check "the header" grep -qE '^SERIAL +INSTALLED +PREVIOUS +SUPERVISORD +NOTE$' "$OUT"
  expect_row R58M41ZTEST '^R58M41ZTEST +27\.5\.1 +27\.4\.0 +running$'
  expect_row emulator-5554 '^emulator-5554 +none +none +not running +an installer run is in progress$'
  expect_row ZX1G22 'refused: ZX1G22 is offline$'
  run_adb_install "$dist" --all --check-device
  expect_rc 1
  expect_row R58M41ZTEST '^R58M41ZTEST +can run containers +adb-install-R58M41ZTEST-[0-9-]+\.log +CONFIG_MEMCG$'
  expect_row emulator-5554 '^emulator-5554 +cannot run containers +adb-install-emulator-5554-[0-9-]+\.log +device-control CONFIG_PID_NS CONFIG_VETH$'
  check "the device check ran as the shell user" \
    grep -qx 2000 "$ADB_CONF/serials/emulator-5554/data-local/tmp/check-uid"
  run_adb_install "$dist" -s emulator-5554 --rollback
  expect_rc 0
  check "--rollback reached the installer, run as root" grep -q 'stand-in rollback: uid 0' "$OUT"
  show_if_failed

  # --report: one bundle of what docs/using.md lists, each file read as root. The log before the last is
  # a link the shell user left to a file only root may read: listed as not collected, its target
  # nowhere in the bundle. Addresses and Wi-Fi names are masked in the logs and dmesg.
  adb_device devices= target=none
  : >"$ADB_CONF/devices"
  adb_serial R58M41ZTEST device su=works arch=aarch64 \
    'props=[ro.build.id]: [TQ3A.230901]\n[ro.product.model]: [Pixel 7]\n[ro.serialno]: [R58M41ZTEST]\n[persist.sys.timezone]: [Asia/Shanghai]' \
    'status-out=✓ 已安装: 版本 27.5.1\n  存储目录: /data/local/docker-storage\n⚠ 没有保留的上一版本' \
    'check-out=✓ 此设备的内核具备容器启动必需的功能' \
    'dmesg=[ 1.0] wlan0: SSID=Home Net 5G connected\n[ 2.0] eth0: 10.0.0.7 via fe80::1a2b:3cff:fe4d:5e6f'
  local dl=$ADB_CONF/serials/R58M41ZTEST/data-local report
  mask_table | while IFS=$'\t' read -r line _; do printf '%b\n' "$line"; done \
    >"$dl/tmp/velmora-installer.log"
  chmod 600 "$dl/tmp/velmora-installer.log"
  printf 'SECRET\n' >"$dl/secret"
  chmod 600 "$dl/secret"
  ln -s /data/local/secret "$dl/tmp/velmora-installer.log.1"
  chown -h 2000:2000 "$dl/tmp/velmora-installer.log.1"
  mkdir -p "$dl/docker/run" "$dl/docker-storage/docker-data"
  printf '@storage/docker-data/supervisord.log\nrun/health.log\n../secret\n/data/local/secret\nmissing.log\nrun/linked.log\n' \
    >"$dl/docker/report-files.txt"
  ln -s /data/local/secret "$dl/docker/run/linked.log"
  printf 'supervisor up on 172.17.0.1\n' >"$dl/docker-storage/docker-data/supervisord.log"
  printf 'health ok\n' >"$dl/docker/run/health.log"
  run_adb_install "$dist" --report -s R58M41ZTEST
  expect_rc 0
  local bundles=("$PC"/cwd/velmora-report-R58M41ZTEST-*.tar.gz)
  if [ ${#bundles[@]} -ne 1 ] || [ ! -f "${bundles[0]}" ]; then
    fail "no single report bundle: ${bundles[*]}"
    show_run
    return
  fi
  report=$STATE/report
  mkdir -p "$report"
  tar -xzf "${bundles[0]}" -C "$report"
  local want="logs/velmora-installer.log report-files.txt logs/storage/docker-data/supervisord.log
logs/tree/run/health.log status.txt check-device.txt getprop.txt uname.txt"
  [ ! -e /proc/config.gz ] || want="$want config.gz"
  want="$want mounts.txt cgroups.txt filesystems.txt df.txt dmesg.txt index.txt"
  local got
  got=$(tar -tzf "${bundles[0]}" | sed 's|^[^/]*/||' | grep -v '/$\|^$' | tr '\n' ' ')
  [ "$got" = "$(echo $want) " ] || fail "the bundle holds [$got], expected [$want]"
  report=$(echo "$report"/velmora-report-R58M41ZTEST-*)
  check "the index lists the log that could not be read" \
    grep -q '^logs/velmora-installer.log.1	.*	not collected: not a regular file with one link' \
    "$report/index.txt"
  check "the index lists a named log that is a link" \
    grep -q '^logs/tree/run/linked.log	.*	not collected: not a regular file' "$report/index.txt"
  check "the index lists a named log that is not there" \
    grep -q '^logs/tree/missing.log	.*	not collected: not on the device' "$report/index.txt"
  check "the index lists the SELinux mode, not found here" grep -q '^selinux.txt	' "$report/index.txt"
  check "what the link pointed to is nowhere" not_in SECRET <(gzip -dc "${bundles[0]}")
  check "nothing outside the tree was named" not_in '\.\./secret\|/data/local/secret' "$report/index.txt"
  check "the log masked as the table says" \
    diff <(mask_table | cut -f 2) "$report/logs/velmora-installer.log"
  check "dmesg masked" grep -qx '\[ 1.0\] wlan0: SSID=<ssid>' "$report/dmesg.txt"
  check "dmesg masked" grep -qx '\[ 2.0\] eth0: <ipv4> via <ipv6>' "$report/dmesg.txt"
  check "the payload's log masked" grep -qx 'supervisor up on <ipv4>' \
    "$report/logs/storage/docker-data/supervisord.log"
  check "the status as the installer gives it" grep -qx '  存储目录: /data/local/docker-storage' \
    "$report/status.txt"
  check "getprop: ro.build.* and ro.product.* only" \
    diff <(printf '[ro.build.id]: [TQ3A.230901]\n[ro.product.model]: [Pixel 7]\n') "$report/getprop.txt"
  [ ! -e /proc/config.gz ] || check "the kernel's configuration" gzip -t "$report/config.gz"
  check "df of /data and the storage root" grep -q docker-storage "$report/index.txt"
  check "nothing staged in /data/local/tmp" \
    diff <(printf 'velmora-installer\nvelmora-installer.log\nvelmora-installer.log.1\n') \
    <(cd "$dl/tmp" && LC_ALL=C ls -A)
  show_if_failed

  # The PC's sed fails on the masking (as macOS sed did on bytes that are not UTF-8): each file to
  # be masked is left out and listed as such, nothing unmasked in the bundle.
  local failing=$STATE/pc/failing-sed
  mkdir -p "$failing"
  printf '#!/bin/sh\ncase "$*" in *mask.sed*) echo "sed: RE error: illegal byte sequence" >&2; exit 1 ;; esac\nexec /usr/bin/sed "$@"\n' \
    >"$failing/sed"
  chmod 755 "$failing/sed"
  rm -f "$PC"/cwd/velmora-report-*
  ADB_PATH=$failing:$PC/bin:/usr/sbin:/usr/bin:/sbin:/bin run_adb_install "$dist" --report -s R58M41ZTEST
  expect_rc 0
  bundles=("$PC"/cwd/velmora-report-R58M41ZTEST-*.tar.gz)
  check "a bundle all the same" test -f "${bundles[0]}"
  report=$STATE/report
  rm -rf "$report"
  mkdir -p "$report"
  tar -xzf "${bundles[0]}" -C "$report"
  report=$(echo "$report"/velmora-report-R58M41ZTEST-*)
  for f in logs/velmora-installer.log status.txt check-device.txt mounts.txt dmesg.txt \
    logs/storage/docker-data/supervisord.log; do
    check "$f left out" test ! -e "$report/$f"
    check "$f listed as left out" grep -q "^$f	.*	not collected: masking its addresses and names failed" \
      "$report/index.txt"
  done
  check "getprop.txt, not masked, still there" test -s "$report/getprop.txt"
  check "no address in the bundle" not_in 'aa:bb:cc:dd:ee:ff\|192\.168\.1\.23\|FamilyNet' \
    <(gzip -dc "${bundles[0]}")
  show_if_failed

  # A log of 20 GB (sparse: no room on the device) and a FIFO the shell user left at the name of
  # the one before it: the report and --log take the log's last 8 MiB and say so, list the FIFO as
  # not read, and never wait on it.
  rm -f "$dl/tmp/velmora-installer.log" "$dl/tmp/velmora-installer.log.1" "$PC"/cwd/velmora-*
  truncate -s 20G "$dl/tmp/velmora-installer.log"
  printf 'the end of a long log\n' >>"$dl/tmp/velmora-installer.log"
  chmod 600 "$dl/tmp/velmora-installer.log"
  mkfifo "$dl/tmp/velmora-installer.log.1"
  chown 2000:2000 "$dl/tmp/velmora-installer.log.1"
  run_adb_install "$dist" --report -s R58M41ZTEST
  expect_rc 0
  bundles=("$PC"/cwd/velmora-report-R58M41ZTEST-*.tar.gz)
  report=$STATE/report
  rm -rf "$report"
  mkdir -p "$report"
  tar -xzf "${bundles[0]}" -C "$report"
  report=$(echo "$report"/velmora-report-R58M41ZTEST-*)
  check "the log's last 8 MiB in the bundle" test "$(stat -c %s "$report/logs/velmora-installer.log")" = 8388608
  check "its end" test "$(tail -c 22 "$report/logs/velmora-installer.log")" = 'the end of a long log'
  check "the index says it is the end" \
    grep -q '^logs/velmora-installer.log	.*	8388608 bytes; its last 8388608 bytes of 21474836502$' \
    "$report/index.txt"
  check "the FIFO not read" grep -q '^logs/velmora-installer.log.1	.*	not collected: not a regular file' \
    "$report/index.txt"
  run_adb_install "$dist" --log -s R58M41ZTEST
  expect_rc 0
  local logs=("$PC"/cwd/velmora-installer-R58M41ZTEST-*.log)
  check "--log: the log's last 8 MiB" test "$(stat -c %s "${logs[0]}")" = 8388608
  check "--log: its end" test "$(tail -c 22 "${logs[0]}")" = 'the end of a long log'
  check "--log says it is the end" grep -q 'its last 8388608 bytes of 21474836502' "$ERR"
  check "--log: the FIFO not read" grep -q 'could not read /data/local/tmp/velmora-installer.log.1 on R58M41ZTEST: not a regular file' "$ERR"
  check "--log: nothing half-made left" test ! -e "${logs[0]}.1"
  check "--log: no temporary file left" not_in '\.tmp\.' <(ls -A "$PC/cwd")
  rm -f "$dl/tmp/velmora-installer.log" "$dl/tmp/velmora-installer.log.1"
  show_if_failed

  # A shelf's oddities: two devices with one serial (both refused: adb reaches one of them by
  # chance), a serial of 240 characters (its transcript's name cut short with a hash), a serial
  # with an escape sequence and a model with escapes and a TAB (shown with "?" for each control
  # character, no forged row), and a device that left adb's list before its run.
  adb_device devices= target=none
  : >"$ADB_CONF/devices"
  local long esc
  long=$(printf 'L%.0s' $(seq 240))
  esc=$'EVIL\e[2JROW'
  adb_serial DUP1 device uid=0 arch=x86_64
  printf 'DUP1\tdevice\n' >>"$ADB_CONF/devices"
  adb_serial "$long" device uid=0 arch=x86_64
  adb_serial "$esc" device uid=0 arch=x86_64 $'props=[ro.product.model]: [Pho\e]0;owned\ane\t9]'
  adb_serial GONE1 device uid=0 arch=x86_64 away=1000
  rm -f "$PC"/cwd/*.log
  ADB_SH=bash run_adb_install "$dist" --all
  expect_rc 1
  check "both devices that share a serial refused" \
    test "$(grep -c '^DUP1 .* refused: 2 devices share serial DUP1 (adb cannot tell them apart)$' "$OUT")" = 2
  check "nothing ran on them" test ! -e "$ADB_CONF/serials/DUP1/data-local/tmp/velmora-installer.log"
  expect_row "${long:0:40}" ' installed$'
  f=$(cd "$PC/cwd" && echo adb-install-LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL-*.log)
  check "the long serial's transcript: 32 characters and a hash" \
    test "$f" != "${f#adb-install-LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL-$(printf '%s' "$long" | sha256sum | cut -c 1-8)-}"
  check "no control character in the table" not_in $'[\x01-\x1f\x7f]' "$OUT"
  check "no control character in the messages" not_in $'[\x01-\x08\x0b-\x1f\x7f]' "$ERR"
  check "one row a device and the header" test "$(wc -l <"$OUT")" = 6
  expect_row 'EVIL?[2JROW' '^EVIL\?\[2JROW +Pho\?\]0;owned\?ne\?9 +x86_64 .* installed$'
  expect_row GONE1 'refused: GONE1 is no longer connected$'
  show_if_failed

  # A serial that would run code if the suggested command were pasted unquoted, from a release
  # directory whose path holds a space, the connection lost: the command to read the log later
  # gives back that serial as one word, and runs nothing.
  local odd='x$(touch pwned)`touch pwned2`'"'"'"' spaced="$STATE/my dist"
  adb_device devices= target=none
  : >"$ADB_CONF/devices"
  adb_serial "$odd" device uid=0 arch=x86_64 'drop-after=stand-in run'
  rm -rf "$spaced"
  cp -a "$dist" "$spaced"
  local pcsh line
  for pcsh in sh bash; do
    printf '%s\tdevice\n' "$odd" >"$ADB_CONF/devices"
    ADB_SH=$pcsh run_adb_install "$spaced" -s "$odd"
    expect_rc 1
    line=$(grep -- '--log -s' "$ERR" | tail -n 1 | sed 's/^ *//')
    mkdir -p "$STATE/paste"
    (cd "$STATE/paste" && sh -c "set -- $line; printf '%s\\n' \"\$@\"" >words 2>&1)
    check "$pcsh: the pasted command has its words" \
      diff <(printf '%s\n' "$spaced/adb-install.sh" --log -s "$odd") "$STATE/paste/words"
    check "$pcsh: and runs nothing" test ! -e "$STATE/paste/pwned" -a ! -e "$STATE/paste/pwned2"
    show_if_failed
  done
}

not_in() { ! grep -q -- "$1" "$2"; }
# show_if_failed: the last run's outputs and transcripts, when a check failed since the last call.
shown=0
show_if_failed() {
  [ "$failures" -eq "$shown" ] || show_run
  shown=$failures
}
