# The installer started with standard input, output and error closed (`installer <&- >&- 2>&-`):
# the run completes, its transcript is in the device's log only, and no descriptor of the
# installer's stands in for them. The deployment script, and a daemon it leaves behind, find
# descriptors 0-2 and nothing else.
DISKS=("usb-disk 40M")

scenario() {
  cp -a "$SAMPLE_PAYLOAD" "$STATE/payload-fds"
  cat >>"$STATE/payload-fds/docker/deploy-in-android.sh" <<'SH'
sh -c 'ls /proc/$$/fd' >/data/local/fds.script
sh -c 'sleep 0.2; ls /proc/$$/fd' >/data/local/fds.daemon 2>&1 &
SH
  new_release fds || return
  serve_release fds "$STATE/release-fds" || return

  device_installer <&- >&- 2>&-
  RC=$?
  runs=1
  expect_rc 0
  expect_output "$ROOT$DEVICE_LOG" < <(out_installed /mnt/media_rw/usb-disk)
  check "the script saw descriptors 0-2 only" \
    test "$(tr '\n' ' ' <"$ROOT/data/local/fds.script")" = "0 1 2 "
  local i
  for i in $(seq 200); do [ -s "$ROOT/data/local/fds.daemon" ] && break; sleep 0.02; done
  check "the daemon saw descriptors 0-2 only" \
    test "$(tr '\n' ' ' <"$ROOT/data/local/fds.daemon")" = "0 1 2 "
}
