# The CDN mirror answers 404 for the engine archive; the file server mirror serves it.
DISKS=("usb-disk 40M")
CDN_ARGS=(--not-found "$ENGINE")

scenario() {
  run_installer
  expect_rc 0
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    out_manifest
    cat <<'END'
⏳ 下载 ${ENGINE}...
   尝试从CDN下载...
   ✗ 下载失败: HTTP 状态码: 404
   尝试从服务器下载...
   进度: 100.0% (0/0 MB)
   ✓ SHA256 验证通过
✓ ${ENGINE} 下载完成
END
    out_fetched '${TOOLS}'
    out_no_supervisor
    out_unpacked
    out_deployed /mnt/media_rw/usb-disk
  )
  expect_same /data/local/docker/deploy-in-android.sh "$SAMPLE_PAYLOAD/docker/deploy-in-android.sh"
  check "the server mirror served the engine archive" \
    grep -q "GET /binary/velmora/$ENGINE HTTP/1.1\" 200" "$STATE/mirror-server.log"
}
