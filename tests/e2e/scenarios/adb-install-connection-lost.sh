# tools/adb-install.sh when the adb connection drops once the installer has started ("[1/5]" on
# the PC) and the device goes offline, while the installer runs on there to the end: through
# adb's shell protocol (adbd as root, adb exits 255) and through su (the exit status comes from
# the line printed after the run, which never arrives). Each time the script says the
# connection was lost, that the installer may still be running and keeps its log, and how to
# read it; never that it failed or has no log. Once the device is back, --log fetches the last
# run's log (which ends with the installer's closing line) and the one before it.
NATIVE_ONLY=1
# The fake adb's device side is Android's (mksh, toybox) on either profile: one is enough.
PROFILES=linux
DISKS=("usb-disk 40M")
source "$E2E_DIR/adb.sh"

# wait_for_installer: until no installer runs in the sandbox any more (at most 60 s).
wait_for_installer() {
  local i
  for i in $(seq 600); do
    pgrep -f '.velmora-installer-bin/velmora-installer' >/dev/null || return 0
    sleep 0.1
  done
  fail "the installer still runs on the device after 60 s"
}

scenario() {
  adb_setup || return
  local dist how logs
  dist=$(adb_release_dir)
  for how in uid=0 su=works; do
    adb_device "$how" 'drop-after=[1/5]'
    printf 'the run before\n' >"$ROOT/data/local/tmp/velmora-installer.log"
    run_adb_install "$dist"
    expect_rc 1
    check "$how: the script says the connection was lost" \
      grep -q "the connection to $ADB_SERIAL was lost before the installer's exit status arrived" "$ERR"
    check "$how: that the installer may still be running, with its log there" \
      grep -q "may still be running there, and it keeps its log on the device" "$ERR"
    check "$how: how to read the log" grep -q -- "--log -s $ADB_SERIAL\$" "$ERR"
    check "$how: never a failure" not_said "failed\|no installer log" "$ERR"
    wait_for_installer
    check "$how: the installer ran to its end there" \
      grep -q '安装完成！' "$ADB_CONF/dropped-output"

    # The device is back: --log fetches the last log and the one before it.
    printf '%s\tdevice\n' "$ADB_SERIAL" >"$ADB_CONF/devices"
    rm -f "$PC"/cwd/*.log*
    run_adb_install "$dist" --log -s "$ADB_SERIAL"
    expect_rc 0
    logs=("$PC"/cwd/velmora-installer-"$ADB_SERIAL"-*.log)
    if [ ${#logs[@]} -ne 1 ] || [ ! -f "${logs[0]}" ]; then
      fail "$how: no single fetched log: ${logs[*]}"
    else
      expect_same /data/local/tmp/velmora-installer.log "${logs[0]}"
      check "$how: the log ends with the installer's closing line" \
        grep -q '安装完成！' "${logs[0]}"
      expect_same /data/local/tmp/velmora-installer.log.1 "${logs[0]}.1"
      check "$how: the log before it is the earlier run's" grep -qx 'the run before' "${logs[0]}.1"
    fi
  done
}

not_said() { ! grep -q -- "$1" "$2"; }
