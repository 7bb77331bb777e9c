# Both mirrors serve wrong bytes for the engine archive: each copy is checked and deleted, the
# run fails after "所有下载源均失败" and leaves the download cache (with version.txt) in place;
# the tools archive's download beside it is stopped, and none of its lines is shown.
DISKS=("usb-disk 40M")
CDN_ARGS=(--corrupt "$ENGINE")
SERVER_ARGS=(--corrupt "$ENGINE")

scenario() {
  # The digest of the served bytes: the archive with its last byte inverted.
  BAD_SHA=$("$E2E_PYTHON" -c 'import hashlib, sys
d = bytearray(open(sys.argv[1], "rb").read()); d[-1] ^= 0xFF
print(hashlib.sha256(d).hexdigest())' "$RELEASE/$ENGINE")
  export BAD_SHA
  run_installer
  expect_rc 1
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    out_manifest
    cat <<'END'
⏳ 下载 ${ENGINE}...
   尝试从CDN下载...
   进度: 100.0% (0/0 MB)
   ✗ SHA256 验证失败: SHA256 不匹配 (期望: ${DOCKER_SHA}, 实际: ${BAD_SHA})
   尝试从服务器下载...
   进度: 100.0% (0/0 MB)
   ✗ SHA256 验证失败: SHA256 不匹配 (期望: ${DOCKER_SHA}, 实际: ${BAD_SHA})
✗ 错误: 下载失败: 所有下载源均失败: SHA256 不匹配 (期望: ${DOCKER_SHA}, 实际: ${BAD_SHA})
END
  )
  # Had an engine copy passed the download's own digest check, the tools archive would have been
  # fetched while its pass judged it: what arrives is kept for the next run, as any download is.
  local cache=/mnt/media_rw/usb-disk/Cache/installer listed
  listed=$(LC_ALL=C ls -A "$ROOT$cache" | grep -vxF -e "$TOOLS" -e "$TOOLS.part" -e "$TOOLS.part.prefix" | tr '\n' ' ')
  [ "$listed" = "version.txt " ] || fail "$cache holds $listed"
  expect_listing /data/local/.velmora-next  # nothing of the stage is left
  expect_same /mnt/media_rw/usb-disk/Cache/installer/version.txt "$RELEASE/version.txt"
  expect_absent /data/local/docker
}
