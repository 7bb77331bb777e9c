# Two installers started together (a second adb shell, a repeated command): one runs, the other
# prints the banner and refuses with the running one's PID, touching nothing: not the download
# cache, not the log. The device ends installed.
DISKS=("usb-disk 40M")

scenario() {
  local a=$STATE/a.out b=$STATE/b.out pa pb ra rb
  device_installer </dev/null >"$a" 2>"$a.err" &
  pa=$!
  device_installer </dev/null >"$b" 2>"$b.err" &
  pb=$!
  wait "$pa"
  ra=$?
  wait "$pb"
  rb=$?
  local won lost
  if [ "$ra" -eq 0 ] && [ "$rb" -eq 1 ]; then
    won=$a lost=$b
  elif [ "$ra" -eq 1 ] && [ "$rb" -eq 0 ]; then
    won=$b lost=$a
  else
    fail "exit statuses $ra and $rb, expected 0 and 1"
    return
  fi
  local holder
  holder=$(cat "$ROOT$DEVICE_LOCK")
  export HOLDER=$holder
  runs=1
  expect_output "$lost" < <(
    out_banner | sed '$d'
    echo '✗ 错误: 另一个安装程序正在运行 (PID ${HOLDER})'
  )
  expect_output "$won" < <(out_installed /mnt/media_rw/usb-disk)
  [ -s "$a.err" ] || [ -s "$b.err" ] && fail "standard error was written"
  # The log is the run's own; the refused run did not even rotate it.
  cmp -s "$won" "$ROOT$DEVICE_LOG" || fail "the log is not the transcript of the run that installed"
  expect_absent "$DEVICE_LOG.1"
  expect_same /data/local/docker/deploy-in-android.sh "$SAMPLE_PAYLOAD/docker/deploy-in-android.sh"
  expect_listing /mnt/media_rw/usb-disk/Cache
}
