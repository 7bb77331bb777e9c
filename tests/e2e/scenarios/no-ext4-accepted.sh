# No ext4 disk under /mnt/media_rw (an ext2 disk there, an ext4 disk mounted elsewhere): both
# questions answered yes, the internal directory is used and, not being ext4, warned about.
DISKS=("usb-ext2 16M ext2" "other-ext4 16M ext4 /mnt/other")

scenario() {
  run_installer y yes
  expect_rc 0
  expect_output < <(
    out_banner
    cat <<'END'
⚠ 未检测到外置 ext4 硬盘
是否使用内置存储 /data/local/docker-storage 继续安装? (y/N): 请确认使用 /data/local/docker-storage 作为存储目录，可能有空间限制，继续吗? (y/N): ⚠ 警告: /data/local/docker-storage 的文件系统类型为 0x1021994（非 ext4），Docker 可能无法正常运行
⚠ 使用内置存储: /data/local/docker-storage
END
    out_root /data/local/docker-storage
    out_manifest
    out_fetched '${ENGINE}'
    out_fetched '${TOOLS}'
    out_no_supervisor
    out_unpacked
    out_deployed /data/local/docker-storage
  )
  expect_listing /data/local/docker-storage Cache docker-data
  expect_listing /data/local/docker-storage/Cache
  expect_contains /data/local/docker-storage/docker-data/deployed "storage=/data/local/docker-storage"
  expect_listing /mnt/media_rw/usb-ext2 lost+found
  expect_listing /mnt/other lost+found
}
