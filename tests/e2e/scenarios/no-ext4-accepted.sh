# No ext4 disk under /mnt/media_rw (an ext2 disk there, an ext4 disk mounted elsewhere): both
# questions answered yes, the internal directory is used and, not being ext4, warned about.
DISKS=("usb-ext2 16M ext2" "other-ext4 16M ext4 /mnt/other")

scenario() {
  run_installer y yes
  expect_rc 0
  expect_output < <(
    out_banner
    out_internal_accepted
    out_installed_from_root /data/local/docker-storage
  )
  expect_listing /data/local/docker-storage Cache docker-data
  expect_listing /data/local/docker-storage/Cache
  expect_contains /data/local/docker-storage/docker-data/deployed "storage=/data/local/docker-storage"
  expect_listing /mnt/media_rw/usb-ext2 lost+found
  expect_listing /mnt/other lost+found
}
