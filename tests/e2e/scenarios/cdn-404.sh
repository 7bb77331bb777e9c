# The CDN mirror answers 404 for the engine archive and serves wrong bytes for the tools archive;
# the file server mirror serves both. The tools archive is fetched while the engine's download
# waits for its pass's verdict, and its lines, its failure at the CDN included, come after the
# engine's, as if one came after the other.
DISKS=("usb-disk 40M")
CDN_ARGS=(--not-found "$ENGINE" --corrupt "$TOOLS")

scenario() {
  BAD_SHA=$("$E2E_PYTHON" -c 'import hashlib, sys
d = bytearray(open(sys.argv[1], "rb").read()); d[-1] ^= 0xFF
print(hashlib.sha256(d).hexdigest())' "$RELEASE/$TOOLS")
  BIN_SHA=$(sha256sum "$RELEASE/$TOOLS" | cut -c1-64)
  export BAD_SHA BIN_SHA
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
⏳ 下载 ${TOOLS}...
   尝试从CDN下载...
   进度: 100.0% (0/0 MB)
   ✗ SHA256 验证失败: SHA256 不匹配 (期望: ${BIN_SHA}, 实际: ${BAD_SHA})
   尝试从服务器下载...
   进度: 100.0% (0/0 MB)
   ✓ SHA256 验证通过
✓ ${TOOLS} 下载完成
END
    out_no_supervisor
    out_unpacked
    out_deployed /mnt/media_rw/usb-disk
  )
  expect_same /data/local/docker/deploy-in-android.sh "$SAMPLE_PAYLOAD/docker/deploy-in-android.sh"
  check "the server mirror served the engine archive" \
    grep -q "GET /binary/velmora/$ENGINE HTTP/1.1\" 200" "$STATE/mirror-server.log"
}
