# The installer killed with SIGKILL in the middle of the engine archive's download: the partial
# file stays in the download cache, nothing is put in place, the tools archive (fetched only once
# the engine's transfer is done) is not there yet, and the next run (the mirror healthy again)
# asks only for the bytes it does not have and installs as usual.
DISKS=("usb-disk 40M")

scenario() {
  pkill -f 'mirror.py.*--bind 127.0.0.2' || true
  e2e_start_mirror "$STATE" cdn 127.0.0.2 "$CDN_PORT" "$RELEASE" "$PKI" --stall "$ENGINE" ||
    { fail "restarting the CDN mirror with a stalled engine archive"; return; }

  local out=$STATE/killed.out i
  # shellcheck disable=SC2086  # RUN_PREFIX: the emulator, or nothing
  env -i PATH="$DEVICE_PATH" LANG=C.UTF-8 "$E2E_CHROOT" "$ROOT" $RUN_PREFIX /data/local/tmp/velmora-installer </dev/null >"$out" 2>&1 &
  local pid=$!
  for i in $(seq 400); do
    grep -q "stalling $ENGINE" "$STATE/mirror-cdn.log" 2>/dev/null && break
    sleep 0.05
  done
  check "the download reached the stall" grep -q "stalling $ENGINE" "$STATE/mirror-cdn.log"
  # The engine's partial file is made once its answer's headers are read, which a busy machine
  # may put after the mirror's stall.
  local partial=/mnt/media_rw/usb-disk/Cache/installer/$ENGINE.part
  for i in $(seq 1200); do
    [ -e "$ROOT$partial" ] && break
    sleep 0.05
  done
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  expect_exists "$partial"
  local size
  size=$(stat -c %s "$ROOT$partial" 2>/dev/null || echo 0)
  [ "$size" -lt "$(stat -c %s "$RELEASE/$ENGINE")" ] || fail "the killed download is not partial"
  expect_absent /data/local/docker
  expect_absent "/mnt/media_rw/usb-disk/Cache/installer/$TOOLS"
  grep -qF "$TOOLS" "$out" && fail "the tools archive was fetched during the engine's download"

  pkill -f 'mirror.py.*--bind 127.0.0.2' || true
  e2e_start_mirror "$STATE" cdn2 127.0.0.2 "$CDN_PORT" "$RELEASE" "$PKI" ||
    { fail "restarting the CDN mirror"; return; }
  local total kept_line=""
  total=$(stat -c %s "$RELEASE/$ENGINE")
  [ "$size" -gt 0 ] && kept_line="   继续下载: 已有 $((size / 1048576)) MB"
  run_installer
  expect_rc 0
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    out_manifest
    echo '⏳ 下载 ${ENGINE}...'
    echo '   尝试从CDN下载...'
    [ -n "$kept_line" ] && echo "$kept_line"
    cat <<'END'
   进度: 100.0% (0/0 MB)
   ✓ SHA256 验证通过
✓ ${ENGINE} 下载完成
END
    out_fetched '${TOOLS}'
    out_no_supervisor
    out_unpacked
    out_deployed /mnt/media_rw/usb-disk
  )
  check "the second run asked only for the $((total - size)) bytes it did not have" \
    grep -q "sending $ENGINE from $size: $((total - size)) bytes" "$STATE/mirror-cdn2.log"
  expect_same /data/local/docker/deploy-in-android.sh "$SAMPLE_PAYLOAD/docker/deploy-in-android.sh"
  expect_listing /mnt/media_rw/usb-disk/Cache
}
