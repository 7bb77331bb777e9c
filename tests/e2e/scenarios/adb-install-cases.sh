# tools/adb-install.sh against a table of devices, with two stand-ins for the installer binaries
# (small scripts that say which one ran, as which user, on a terminal or not, and exit as told):
# what it refuses, each with a plain message and exit status 1 before anything runs, and how it
# picks the device, the binary and root, passes answers and a terminal through, and reports the
# installer's exit status and log.
# The stand-ins do not depend on the installer under test: one run with the native one is enough.
NATIVE_ONLY=1
# The fake adb's device side is Android's (mksh, toybox) on either profile: one is enough.
PROFILES=linux
source "$E2E_DIR/adb.sh"

# The release directory with the stand-ins (a case that spoils it gets a copy).
standin_release() {
  local dir=$STATE/standin-release arch
  mkdir -p "$dir"
  for arch in arm64 x86_64; do
    sed "s/@ARCH@/$arch/" >"$dir/velmora-installer-$arch" <<'EOF'
#!/system/bin/sh
# Stand-in for velmora-installer-@ARCH@.
echo "stand-in @ARCH@: uid $(id -u), terminal $([ -t 0 ] && echo yes || echo no)"
echo ran >>/data/local/tmp/standin-ran
if [ -e /velmora-adb/standin-read ]; then
  printf 'go on? (y/N): '
  read -r answer
  echo "read: $answer"
fi
if [ -e /velmora-adb/standin-log ]; then
  cat /velmora-adb/standin-log >/data/local/tmp/velmora-installer.log
  chmod 600 /data/local/tmp/velmora-installer.log
fi
exit "$(cat /velmora-adb/standin-status 2>/dev/null || echo 0)"
EOF
  done
  cp "$E2E_SOURCE_DIR/tools/adb-install.sh" "$dir/"
  (cd "$dir" && sha256sum velmora-installer-arm64 velmora-installer-x86_64 adb-install.sh >SHA256SUMS)
}

# A PATH with what the script needs but no adb.
path_without_adb() {
  local dir=$STATE/pc/no-adb
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir"
    ln -s /usr/sbin/* "$dir/" 2>/dev/null
    ln -s /usr/bin/* "$dir/" 2>/dev/null
    rm -f "$dir/adb"
  fi
  echo "$dir"
}

# run_case NAME RC PUSHED SAYS TELLS DEVICES SETTINGS ARGS: one row of the table below.
#   RC       the script's expected exit status
#   PUSHED   yes: the binary is on the device afterwards; no: it is not
#   SAYS     what the stand-in prints on standard output, or "-": it must not have run
#   TELLS    texts the script's messages contain, separated by " && " (empty: none checked)
#   DEVICES  the `adb devices` lines (\t, \n), "-" for the one sandboxed device
#   SETTINGS NAME=VALUE for adb_device, and for the PC: no-adb, tamper (the binary changed after
#            SHA256SUMS), unlist (SHA256SUMS without it), env=NAME=VALUE, stdin=TEXT, terminal;
#            on the device before the run, the root-only directory's name left by the shell
#            user: stale=dir (its own directory there, holding its program under the copy's
#            name) or stale=link (a link to such a directory in /data/local/tmp)
#   ARGS     the script's arguments
run_case() {
  local name=$1 rc=$2 pushed=$3 says=$4 tells=$5 devices=$6 settings=$7 args=$8
  local device=() s dist=$STATE/standin-release terminal=no phrase stale=""
  case " $settings " in
    *" tamper "* | *" unlist "*)
      dist=$STATE/case
      rm -rf "$dist"
      cp -a "$STATE/standin-release" "$dist"
      ;;
  esac
  ADB_PATH="" ADB_ENV="" ADB_STDIN=""
  [ "$devices" = - ] || device+=("devices=$devices")
  for s in $settings; do
    case $s in
      no-adb) ADB_PATH=$(path_without_adb) ;;
      tamper) printf '# changed\n' >>"$dist/velmora-installer-arm64" ;;
      unlist) sed -i '/velmora-installer-x86_64$/d' "$dist/SHA256SUMS" ;;
      env=*) ADB_ENV="$ADB_ENV ${s#env=}" ;;
      stdin=*) printf '%s\n' "${s#stdin=}" >"$STATE/case-stdin"; ADB_STDIN=$STATE/case-stdin ;;
      terminal) terminal=yes ;;
      stale=*) stale=${s#stale=} ;;
      *) device+=("$s") ;;
    esac
  done
  adb_device "${device[@]}"
  if [ -n "$stale" ]; then
    local held=$ROOT/data/local/.velmora-installer-bin
    [ "$stale" = dir ] || { held=$ROOT/data/local/tmp/shell-dir; ln -s /data/local/tmp/shell-dir \
      "$ROOT/data/local/.velmora-installer-bin"; }
    mkdir "$held"
    printf '#!/system/bin/sh\nid -u >>/data/local/tmp/swapped-in-ran\n' >"$held/velmora-installer"
    chmod 0777 "$held" "$held/velmora-installer"
    chown -R 2000:2000 "$held"
  fi
  if [ "$terminal" = yes ]; then
    # The PC's standard input is a terminal: the script runs on one (both outputs go to it).
    runs=$((runs + 1))
    OUT=$STATE/run$runs.out ERR=$OUT
    (cd "$PC/cwd" && env -i PATH="$PC/bin:/usr/sbin:/usr/bin:/sbin:/bin" FAKE_ADB_ROOT="$ROOT" \
      LANG=C.UTF-8 SHELL=/bin/sh timeout 120 script -E never -qefc "sh '$dist/adb-install.sh' $args" \
      /dev/null </dev/null >"$OUT" 2>&1)
    RC=$?
  else
    # shellcheck disable=SC2086  # ARGS: words
    run_adb_install "$dist" $args
  fi
  local bad=0
  note() { fail "$name: $*"; bad=1; }
  [ "$RC" -eq "$rc" ] || note "exit status $RC, expected $rc"
  local copy=/data/local/.velmora-installer-bin
  if [ "$says" = - ]; then
    [ ! -e "$ROOT/data/local/tmp/standin-ran" ] || note "the installer ran"
  else
    grep -qF -- "$says" "$OUT" || note "the installer did not say '$says'"
    # It ran from root's own copy.
    if [ -L "$ROOT$copy" ] || [ "$(stat -c %u:%a "$ROOT$copy" 2>/dev/null)" != 0:700 ]; then
      note "$copy is not root's own directory of mode 0700"
    fi
    cmp -s "$ROOT$copy/velmora-installer" "$dist/velmora-installer-arm64" ||
      cmp -s "$ROOT$copy/velmora-installer" "$dist/velmora-installer-x86_64" ||
      note "$copy/velmora-installer is not a stand-in"
  fi
  # Nothing the shell user put in /data/local/tmp or under the copy's name ever runs.
  [ ! -e "$ROOT/data/local/tmp/swapped-in-ran" ] ||
    note "the shell user's program ran as user $(tr '\n' ' ' <"$ROOT/data/local/tmp/swapped-in-ran")"
  case " $settings " in
    *" swap-after-check="*) [ -s "$ROOT/data/local/tmp/swaps" ] || note "no swap happened" ;;
  esac
  [ "$stale" != link ] || [ -f "$ROOT/data/local/tmp/shell-dir/velmora-installer" ] ||
    note "removing the link removed what it pointed to"
  case $pushed in
    yes) [ -e "$ROOT/data/local/tmp/velmora-installer" ] || note "nothing was pushed" ;;
    no) [ ! -e "$ROOT/data/local/tmp/velmora-installer" ] || note "the binary was pushed" ;;
  esac
  while [ -n "$tells" ]; do
    phrase=${tells%% && *}
    [ "$phrase" = "$tells" ] && tells="" || tells=${tells#* && }
    grep -qF -- "$phrase" "$ERR" || note "the script did not say '$phrase'"
  done
  if [ "$bad" -eq 1 ]; then
    sed 's/^/    out| /' "$OUT"
    [ "$ERR" = "$OUT" ] || sed 's/^/    err| /' "$ERR"
    sed 's/^/    adb| /' "$ADB_CONF/commands" 2>/dev/null
  fi
}

scenario() {
  adb_setup || return
  standin_release
  local name rc pushed says tells devices settings args
  trim() {
    local x=${1#"${1%%[! ]*}"}
    printf '%s' "${x%"${x##*[! ]}"}"
  }
  while IFS='|' read -r name rc pushed says tells devices settings args; do
    name=$(trim "$name")
    case $name in '' | '#'*) continue ;; esac
    run_case "$name" "$(trim "$rc")" "$(trim "$pushed")" "$(trim "$says")" "$(trim "$tells")" \
      "$(trim "$devices")" "$(trim "$settings")" "$(trim "$args")"
  done <<'TABLE'
# Refused before anything runs on the device.
bad argument         |2|no |-|unexpected argument '--bogus' && Usage: ./adb-install.sh [-s SERIAL && --report|-|uid=0|--bogus
no adb               |1|no |-|adb not found && sudo apt install adb && platform-tools|-|no-adb|
no device            |1|no |-|no device found|||
unauthorized         |1|no |-|R58M41ZTEST has not authorised this PC && Allow USB debugging?|R58M41ZTEST\tunauthorized|uid=0|
offline              |1|no |-|R58M41ZTEST is offline|R58M41ZTEST\toffline|uid=0|
no permissions       |1|no |-|no permission to use ???????????? && udev rules|????????????\tno permissions (user in plugdev group; are your udev rules wrong?); see [http://developer.android.com/tools/device.html]|uid=0|
in recovery          |1|no |-|"recovery" state|R58M41ZTEST\trecovery|uid=0|
several, no serial   |1|no |-|2 devices are connected && -s SERIAL && R58M41ZTEST (device) && emulator-5554 (offline)|R58M41ZTEST\tdevice\nemulator-5554\toffline|uid=0|
serial not connected |1|no |-|device ZX1G22 is not connected && R58M41ZTEST (device)|-|uid=0|-s ZX1G22
serial from env gone |1|no |-|device ZX1G22 is not connected|-|uid=0 env=ANDROID_SERIAL=ZX1G22|
chosen one offline   |1|no |-|emulator-5554 is offline|R58M41ZTEST\tdevice\nemulator-5554\toffline|uid=0|-s emulator-5554
no root, no su       |1|no |-|adb root && root is needed|-|su=none|
su refuses           |1|no |-|root is needed|-|su=denied|
32-bit arm           |1|no |-|"armv7l" device && 64-bit Android only|-|uid=0 arch=armv7l|
32-bit on arm64      |1|no |-|"armv8l" device|-|uid=0 arch=armv8l|
32-bit x86           |1|no |-|"i686" device|-|uid=0 arch=i686|
binary changed       |1|no |-|velmora-installer-arm64 does not match SHA256SUMS|-|uid=0 arch=aarch64 tamper|
-j without --all     |2|no |-|-j goes with --all|-|uid=0|-j 2
-j 0                 |2|no |-|-j needs a number of devices from 1 to 32|-|uid=0|--all -j 0
-j 33                |2|no |-|-j needs a number of devices from 1 to 32|-|uid=0|--all -j 33
-j 07                |2|no |-|-j needs a number of devices from 1 to 32|-|uid=0|--all -j 07
-j past any integer  |2|no |-|-j needs a number of devices from 1 to 32|-|uid=0|--all -j 99999999999999999999
-s and --all         |2|no |-|-s and --all cannot be used together|-|uid=0|--all -s R58M41ZTEST
--log with --all     |2|no |-|--log works on one device at a time|-|uid=0|--all --log
two commands         |2|no |-|--status and --rollback cannot be used together|-|uid=0|--rollback --status
answers malformed    |2|no |-|--answers needs answers such as y,y|-|uid=0|--answers y,,y
answers, no install  |2|no |-|--answers goes with an installation, not --status|-|uid=0|--status --answers y
--all, none ready    |1|no |-|no device is ready && ZX1G22 (unauthorized)|ZX1G22\tunauthorized|uid=0|--all
--all, no device     |1|no |-|no device found|||--all
--report, 32-bit     |1|no |-|"armv7l" device|-|uid=0 arch=armv7l|--report
binary not listed    |1|no |-|does not list velmora-installer-x86_64|-|uid=0 arch=x86_64 unlist|
# Refused on the device, before running what arrived.
push damaged         |1|yes|-|the copy on the device differs|-|uid=0 damage-push=yes|
no sha256sum there   |1|yes|-|toybox's sha256sum|-|uid=0 no-sha256sum=yes|
# The binary for the architecture, run as root however root came.
aarch64, adbd root   |0|yes|stand-in arm64: uid 0, terminal no|root through adbd|-|uid=0 arch=aarch64|
arm64                |0|yes|stand-in arm64: uid 0|-|-|uid=0 arch=arm64|
x86_64               |0|yes|stand-in x86_64: uid 0|-|-|uid=0 arch=x86_64|
amd64                |0|yes|stand-in x86_64: uid 0|-|-|uid=0 arch=amd64|
adb root restarts    |0|yes|stand-in arm64: uid 0|root through adbd|-|adb-root=restart arch=aarch64|
retail phone, su     |0|yes|stand-in arm64: uid 0|root through su|-|su=works arch=aarch64|
# Another process of the shell user replaces the pushed file the moment each check has its
# answer, or left its own directory or a link under the copy's name: the checked copy runs.
shell user swaps, adbd |0|yes|stand-in arm64: uid 0|root through adbd|-|uid=0 arch=aarch64 swap-after-check=1|
shell user swaps, su   |0|yes|stand-in arm64: uid 0|root through su|-|su=works arch=aarch64 swap-after-check=1|
shell user's directory |0|yes|stand-in arm64: uid 0|-|-|uid=0 arch=aarch64 stale=dir|
a link there           |0|yes|stand-in arm64: uid 0|-|-|su=works arch=aarch64 stale=link|
# The copy changed between its check and its run: nothing runs.
copy changed, adbd     |1|yes|-|the installer was not run|-|uid=0 arch=aarch64 change-copy=1|
copy changed, su       |1|yes|-|the installer was not run|-|su=works arch=aarch64 change-copy=1|
# Which device.
ANDROID_SERIAL       |0|yes|stand-in arm64: uid 0|device emulator-5554|R58M41ZTEST\tdevice\nemulator-5554\tdevice|uid=0 arch=aarch64 target=emulator-5554 env=ANDROID_SERIAL=emulator-5554|
-s over the env      |0|yes|stand-in arm64: uid 0|device R58M41ZTEST|R58M41ZTEST\tdevice\nemulator-5554\tdevice|uid=0 arch=aarch64 env=ANDROID_SERIAL=emulator-5554|-s R58M41ZTEST
# The installer's exit status, from adb's shell protocol or from the line printed after it.
status, protocol     |3|yes|stand-in arm64|the installer failed (exit status 3)|-|uid=0 arch=aarch64 standin-status=3|
status, older adbd   |3|yes|stand-in arm64|exit status 3|-|uid=0 arch=aarch64 shell-v2=no standin-status=3|
status, su drops it  |3|yes|stand-in arm64: uid 0|exit status 3|-|su=drops-status arch=aarch64 standin-status=3|
status, su, older    |4|yes|stand-in arm64: uid 0|exit status 4|-|su=works shell-v2=no arch=aarch64 standin-status=4|
# Standard input: answers piped in reach the installer; a terminal here is a terminal there.
answers piped in     |0|yes|read: yes|-|-|uid=0 arch=aarch64 standin-read=1 stdin=yes|
answers through su   |0|yes|read: yes|-|-|su=works arch=aarch64 standin-read=1 stdin=yes|
answers given        |0|yes|read: yes|-|-|uid=0 arch=aarch64 standin-read=1 stdin=no|--answers yes
a terminal           |0|yes|stand-in arm64: uid 0, terminal yes|-|-|uid=0 arch=aarch64 terminal|
# On failure: the device's log, read as root, lands in the current directory; or its absence is said.
failed, no log       |1|yes|stand-in arm64|the device has no installer log|-|uid=0 arch=aarch64 standin-status=1|
TABLE

  # The log of a failed run, root's only on the device, fetched through su and through adbd.
  local via
  for via in su=works uid=0; do
    run_case "failed with a log, $via" 1 yes "stand-in arm64: uid 0" "its log from the device" - \
      "$via arch=aarch64 standin-status=1 standin-log=line\040one\nline\040two" ""
    local logs=("$PC"/cwd/velmora-installer-*.log)
    if [ ${#logs[@]} -ne 1 ] || [ ! -f "${logs[0]}" ]; then
      fail "failed with a log, $via: no single fetched log: ${logs[*]}"
    else
      expect_same /data/local/tmp/velmora-installer.log "${logs[0]}"
      [ "$(stat -c %u "$ROOT/data/local/tmp/velmora-installer.log")" = 0 ] ||
        fail "failed with a log, $via: the stand-in's log does not belong to root"
    fi
  done
}
