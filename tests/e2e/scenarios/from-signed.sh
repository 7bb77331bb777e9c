# --from DIR with an installer built with the release key: the signature vouches, so DIR may lie
# anywhere, here on the storage disk that apps can write. Without version.txt.sig the release is
# refused with nothing changed; with it the release installs, read from the disk with no
# connection made (both mirrors close every connection and log it).
DISKS=("usb-disk 40M")
RELEASE=$RELEASE_SIGNED
INSTALLER=$SIGNED_INSTALLER
CDN_ARGS=(--refuse)
SERVER_ARGS=(--refuse)

scenario() {
  local dir=/mnt/media_rw/usb-disk/velmora-release
  mkdir -p "$ROOT$dir"
  cp "$RELEASE/version.txt" "$RELEASE/$ENGINE" "$RELEASE/$TOOLS" "$ROOT$dir/"
  # As a disk carried from another device leaves them: anyone's to change.
  chown -R 2000:2000 "$ROOT$dir"
  chmod -R a+rwX "$ROOT$dir"
  INSTALLER_ARGS=(--from "$dir")
  run_installer
  expect_rc 1
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    cat <<END
[2/5] 获取版本信息...
⏳ 读取本地版本信息 $dir/version.txt...
✗ 错误: 无法获取版本信息: $dir/version.txt.sig: missing: this installer takes only a release signed with its release key
END
  )
  expect_absent /data/local/docker

  cp "$RELEASE/version.txt.sig" "$ROOT$dir/"
  run_installer
  expect_rc 0
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    cat <<END
[2/5] 获取版本信息...
⏳ 读取本地版本信息 $dir/version.txt...
✓ 版本: \${VERSION}
✓ 架构: \${ARCH}

[3/5] 下载安装文件...
⏳ 读取本地文件 $dir/\${ENGINE}...
   ✓ SHA256 验证通过
✓ \${ENGINE} 读取完成
⏳ 读取本地文件 $dir/\${TOOLS}...
   ✓ SHA256 验证通过
✓ \${TOOLS} 读取完成
END
    out_no_supervisor
    out_unpacked
    out_deployed /mnt/media_rw/usb-disk
  )
  expect_same /data/local/docker/deploy-in-android.sh "$SAMPLE_PAYLOAD/docker/deploy-in-android.sh"
  # The private copies had no name: nothing of them is left in /data/local.
  expect_listing /data/local docker .velmora-installer.lock .velmora-next .velmora-prev tmp
  local log
  for log in "$STATE"/mirror-cdn.log "$STATE"/mirror-server.log; do
    if grep -q . "$log"; then fail "a mirror was reached: $(head -n 3 "$log")"; fi
  done
}
