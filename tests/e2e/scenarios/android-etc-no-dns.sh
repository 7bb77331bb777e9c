# A device with /etc as on stock Android where no name server answers: the fallback server
# refuses (nothing listens there). Each mirror fails with the host and the server asked, and
# the run ends as after any failed manifest download.
DISKS=("usb-disk 40M")
ANDROID_ETC=1

scenario() {
  run_installer
  expect_rc 1
  local cdn=${CDN_HOST%:*} server=${SERVER_HOST%:*}
  local lookup="dial tcp: lookup %s: no answer (servers $E2E_DNS_ADDR:53)"
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    cat <<END
[2/5] 获取版本信息...
   尝试从CDN下载...
   ✗ 下载失败: HTTP 请求失败: Get "https://$CDN_HOST/binary/velmora/version.txt": $(printf "$lookup" "$cdn")
   尝试从服务器下载...
   ✗ 下载失败: HTTP 请求失败: Get "https://$SERVER_HOST/binary/velmora/version.txt": $(printf "$lookup" "$server")
✗ 错误: 无法获取版本信息: 无法下载 version.txt: 所有下载源均失败: HTTP 请求失败: Get "https://$SERVER_HOST/binary/velmora/version.txt": $(printf "$lookup" "$server")
END
  )
  expect_listing /mnt/media_rw/usb-disk/Cache/installer
}
