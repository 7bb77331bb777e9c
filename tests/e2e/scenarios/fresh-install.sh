# A fresh install with two ext4 disks of different sizes, the smaller listed first: the larger
# becomes the storage root, everything is installed and the download cache removed.
DISKS=("usb-small 40M" "usb-large 80M")

scenario() {
  run_installer
  expect_rc 0
  expect_output < <(out_installed /mnt/media_rw/usb-large)
  # The cache was on the larger disk and is gone; the smaller disk was not touched.
  expect_listing /mnt/media_rw/usb-large Cache docker-data lost+found
  expect_listing /mnt/media_rw/usb-large/Cache
  expect_listing /mnt/media_rw/usb-small lost+found
  # The deployment script's work under the storage root.
  expect_contains /mnt/media_rw/usb-large/docker-data/deployed "storage=/mnt/media_rw/usb-large"
  # The engine tree, the binaries with mode 0755, the scratch directory.
  expect_same /data/local/docker/deploy-in-android.sh "$SAMPLE_PAYLOAD/docker/deploy-in-android.sh"
  expect_listing /data/local/docker/bin containerd docker dockerd supervisord
  local b
  for b in containerd docker dockerd supervisord; do
    expect_mode "/data/local/docker/bin/$b" 755
    expect_same "/data/local/docker/bin/$b" "$SAMPLE_PAYLOAD/arm64_bin/$b"
  done
  expect_listing /data/local/docker/tmp_bin_extract arm64_bin
  expect_listing /data/local/docker/tmp_bin_extract/arm64_bin
}
