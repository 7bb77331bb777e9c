# A deployment script that exits with status 3: its output is shown, then the failure line with
# the exit status, exit status 1, and the download cache left in place.
DISKS=("usb-disk 40M")
RELEASE=$RELEASE_EXIT3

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
{{unordered}}
部署开始: /mnt/media_rw/usb-disk
部署失败: 存储目录不可用
{{end}}
✗ 错误: 部署脚本执行失败: 脚本执行失败: exit status 3
END
  )
  expect_listing /mnt/media_rw/usb-disk/Cache/installer "$ENGINE" "$TOOLS" version.txt
}
