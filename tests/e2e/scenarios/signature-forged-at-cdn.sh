# The CDN mirror serves a version.txt of its own (another release's digests) signed with another
# key: that mirror fails with the signature line, the file server's signed version.txt is used,
# and the genuine release installs (its archives still from the CDN mirror, bound by the
# signed digests).
DISKS=("usb-disk 40M")
RELEASE=$RELEASE_SIGNED
INSTALLER=$SIGNED_INSTALLER
CDN_ARGS=(--serve "version.txt=$RELEASE_FORGED/version.txt"
  --serve "version.txt.sig=$RELEASE_FORGED/version.txt.sig")

scenario() {
  run_installer
  expect_rc 0
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    cat <<'END'
[2/5] 获取版本信息...
   尝试从CDN下载...
   进度: 100.0% (0/0 MB)
   ✗ 签名验证失败: 签名与发布公钥不匹配
   尝试从服务器下载...
   进度: 100.0% (0/0 MB)
✓ 版本: ${VERSION}
✓ 架构: ${ARCH}

[3/5] 下载安装文件...
END
    out_fetched '${ENGINE}'
    out_fetched '${TOOLS}'
    out_no_supervisor
    out_unpacked
    out_deployed /mnt/media_rw/usb-disk
  )
  expect_same /data/local/docker/deploy-in-android.sh "$SAMPLE_PAYLOAD/docker/deploy-in-android.sh"
  check "the file server mirror served the signature" \
    grep -q 'GET /binary/velmora/version.txt.sig HTTP/1.1" 200' "$STATE/mirror-server.log"
}
