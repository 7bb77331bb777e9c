# A second run over an installed device, with the stand-in supervisor that the first run's
# deployment script started: it is stopped and killed, the scratch directory is emptied and
# refilled, and the binaries are replaced by name.
DISKS=("usb-small 40M" "usb-large 80M")

scenario() {
  run_installer
  expect_rc 0
  local old_pid
  old_pid=$(supervisor_pid "")
  check "the first run left a supervisor running" alive "${old_pid:-0}"
  # What an earlier installation may have left or changed.
  echo "stale" >"$ROOT/data/local/docker/tmp_bin_extract/stale-file"
  printf '#!/system/bin/sh\necho old dockerd\n' >"$ROOT/data/local/docker/bin/dockerd"
  printf '#!/system/bin/sh\necho local tool\n' >"$ROOT/data/local/docker/bin/local-tool"

  run_installer
  expect_rc 0
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb-large
    out_manifest
    out_fetched '${ENGINE}'
    out_fetched '${TOOLS}'
    out_supervisor_stopped
    out_unpacked
    out_deployed /mnt/media_rw/usb-large
  )
  check "the old supervisor (pid $old_pid) was killed" gone "${old_pid:-0}"
  local new_pid
  new_pid=$(supervisor_pid "$old_pid")
  check "the new deployment started a supervisor" alive "${new_pid:-0}"
  expect_listing /data/local/docker/tmp_bin_extract arm64_bin
  expect_listing /data/local/docker/bin containerd docker dockerd local-tool supervisord
  expect_same /data/local/docker/bin/dockerd "$SAMPLE_PAYLOAD/arm64_bin/dockerd"
  expect_mode /data/local/docker/bin/dockerd 755
  expect_listing /mnt/media_rw/usb-large/Cache
}
