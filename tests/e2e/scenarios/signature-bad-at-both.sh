# Neither mirror has a valid signature: the CDN mirror serves none, the file server's version.txt
# has one byte changed. The run ends at [2/5] with exit status 1: no archive is fetched, nothing
# unpacked or run, and no unverified version.txt is kept.
DISKS=("usb-disk 40M")
RELEASE=$RELEASE_SIGNED
INSTALLER=$SIGNED_INSTALLER
CDN_ARGS=(--not-found version.txt.sig)
SERVER_ARGS=(--corrupt version.txt)

scenario() {
  run_installer
  expect_rc 1
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    cat <<'END'
[2/5] 获取版本信息...
   尝试从CDN下载...
   进度: 100.0% (0/0 MB)
   ✗ 签名验证失败: 无法下载 version.txt.sig: HTTP 状态码: 404
   尝试从服务器下载...
   进度: 100.0% (0/0 MB)
   ✗ 签名验证失败: 签名与发布公钥不匹配
✗ 错误: 无法获取版本信息: 无法下载 version.txt: 所有下载源均失败: 签名与发布公钥不匹配
END
  )
  # Nothing but the run's lock, and its log in tmp.
  expect_listing /data/local .velmora-installer.lock tmp
  expect_listing /mnt/media_rw/usb-disk Cache lost+found
  expect_listing /mnt/media_rw/usb-disk/Cache/installer
  if grep -q 'tar.gz' "$STATE"/mirror-*.log; then fail "an archive was asked for"; fi
}
