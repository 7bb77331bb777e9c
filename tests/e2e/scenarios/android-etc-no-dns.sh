# A device with /etc as on stock Android where no name server answers: the fallback server
# refuses (nothing listens there). Each mirror fails with the host and the server asked, and
# the run ends as after any failed manifest download.
DISKS=("usb-disk 40M")
ANDROID_ETC=1

scenario() {
  run_installer
  expect_rc 1
  # failed ORIGIN: the failed request for version.txt at that mirror.
  failed() {
    echo "HTTP 请求失败: lookup ${1%:*}: no answer (servers $E2E_DNS_ADDR:53)"
  }
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    cat <<END
[2/5] 获取版本信息...
   尝试从CDN下载...
   ✗ 下载失败: $(failed "$CDN_HOST")
   尝试从服务器下载...
   ✗ 下载失败: $(failed "$SERVER_HOST")
✗ 错误: 无法获取版本信息: 无法下载 version.txt: 所有下载源均失败: $(failed "$SERVER_HOST")
END
  )
  expect_listing /mnt/media_rw/usb-disk/Cache/installer
}
