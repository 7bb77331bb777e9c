# A release whose engine archive lacks the deployment script: the run stops at [5/5] before
# running anything, exit status 1, with the download cache and the placed binaries left.
DISKS=("usb-disk 40M")
RELEASE=$RELEASE_NOSCRIPT

scenario() {
  run_installer
  expect_rc 1
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    out_manifest
    out_fetched '${ENGINE}'
    out_fetched '${TOOLS}'
    out_no_supervisor
    out_unpacked
    cat <<'END'
✗ 错误: 部署脚本不存在: /data/local/docker/deploy-in-android.sh
END
  )
  expect_listing /mnt/media_rw/usb-disk/Cache/installer "$ENGINE" "$TOOLS" version.txt
  expect_same "/mnt/media_rw/usb-disk/Cache/installer/$ENGINE" "$RELEASE/$ENGINE"
  expect_listing /data/local/docker .velmora-release bin tmp_bin_extract
  expect_listing /data/local/docker/bin containerd docker dockerd supervisord
  expect_listing /mnt/media_rw/usb-disk Cache lost+found
}
