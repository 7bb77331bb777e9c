# A second run whose engine archive matches the manifest's digest but is no archive at all: the
# run stops with the extraction error and exit status 1, found when the room check reads the
# archive, before the old services are stopped; the deployment script that the first run left in
# /data/local/docker is not run again, and the supervisor it started still runs.
DISKS=("usb-disk 40M")
# A copy of the release that this scenario may change between the runs.
RELEASE=$STATE/release
cp -a "$RELEASE_DIR" "$RELEASE"

scenario() {
  run_installer
  expect_rc 0
  # The script the first run left behind now records any further run of it.
  printf '#!/system/bin/sh\ntouch /data/local/stale-script-ran\n' \
    >"$ROOT/data/local/docker/deploy-in-android.sh"
  head -c 4096 /dev/urandom >"$RELEASE/$ENGINE"
  local sha
  sha=$(sha256sum "$RELEASE/$ENGINE" | cut -d' ' -f1)
  sed -i "s/^DOCKER_SHA256=.*/DOCKER_SHA256=$sha/; s/^DOCKER_SIZE=.*/DOCKER_SIZE=4096/" \
    "$RELEASE/version.txt"

  run_installer
  expect_rc 1
  local last
  last=$(tail -n 1 "$OUT")
  case "$last" in
    "✗ 错误: 解压失败: "*) ;;
    *) fail "run $runs: last line is not the extraction error: $last" ;;
  esac
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    out_manifest
    out_fetched '${ENGINE}'
    out_fetched '${TOOLS}'
    printf '%s\n' "${last//\$/\$\$}"
  )
  expect_absent /data/local/stale-script-ran
  local pid
  pid=$(cat "$ROOT/data/local/docker/run/supervisord.pid" 2>/dev/null)
  check "the supervisor still runs" alive "${pid:-0}"
  expect_listing /mnt/media_rw/usb-disk/Cache/installer "$ENGINE" "$TOOLS" version.txt
  expect_same "/mnt/media_rw/usb-disk/Cache/installer/$ENGINE" "$RELEASE/$ENGINE"
}
