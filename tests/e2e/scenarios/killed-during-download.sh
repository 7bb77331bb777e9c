# The installer killed with SIGKILL in the middle of the engine archive's download: the partial
# file stays in the download cache, nothing is unpacked, and the next run (the mirror healthy
# again) overwrites it and installs as usual.
DISKS=("usb-disk 40M")

scenario() {
  pkill -f 'mirror.py.*--bind 127.0.0.2' || true
  e2e_start_mirror "$STATE" cdn 127.0.0.2 "$CDN_PORT" "$RELEASE" "$PKI" --stall "$ENGINE" ||
    { fail "restarting the CDN mirror with a stalled engine archive"; return; }

  local out=$STATE/killed.out i
  # shellcheck disable=SC2086  # RUN_PREFIX: the emulator, or nothing
  env -i PATH=${PATH_PREFIX:+$PATH_PREFIX:}/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 chroot "$ROOT" $RUN_PREFIX /data/local/tmp/velmora-installer </dev/null >"$out" 2>&1 &
  local pid=$!
  for i in $(seq 400); do
    grep -q "stalling $ENGINE" "$STATE/mirror-cdn.log" 2>/dev/null && break
    sleep 0.05
  done
  check "the download reached the stall" grep -q "stalling $ENGINE" "$STATE/mirror-cdn.log"
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  local partial=/mnt/media_rw/usb-disk/Cache/installer/$ENGINE
  expect_exists "$partial"
  local size
  size=$(stat -c %s "$ROOT$partial" 2>/dev/null || echo 0)
  [ "$size" -lt "$(stat -c %s "$RELEASE/$ENGINE")" ] || fail "the killed download is not partial"
  expect_absent /data/local/docker

  pkill -f 'mirror.py.*--bind 127.0.0.2' || true
  e2e_start_mirror "$STATE" cdn2 127.0.0.2 "$CDN_PORT" "$RELEASE" "$PKI" ||
    { fail "restarting the CDN mirror"; return; }
  run_installer
  expect_rc 0
  expect_output < <(out_installed /mnt/media_rw/usb-disk)
  expect_same /data/local/docker/deploy-in-android.sh "$SAMPLE_PAYLOAD/docker/deploy-in-android.sh"
  expect_listing /mnt/media_rw/usb-disk/Cache
}
