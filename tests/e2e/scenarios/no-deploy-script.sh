# A release whose engine archive lacks the deployment script: the run stops at [5/5] before
# running anything, exit status 1, with the download cache and the placed binaries left.
DISKS=("usb-disk 40M")
RELEASE=$RELEASE_NOSCRIPT

scenario() {
  run_installer
  expect_rc 1
  expect_output <<'END'
==========================================
Velmora - Installer
==========================================

[1/5] 检测硬盘挂载点...
✓ 检测到硬盘挂载点: /mnt/media_rw/usb-disk

✓ 临时目录: /mnt/media_rw/usb-disk/Cache/installer

[2/5] 获取版本信息...
   尝试从CDN下载...
   进度: 100.0% (0/0 MB)
✓ 版本: ${VERSION}
✓ 架构: ${ARCH}

[3/5] 下载安装文件...
⏳ 下载 ${ENGINE}...
   尝试从CDN下载...
   进度: 100.0% (0/0 MB)
   ✓ SHA256 验证通过
✓ ${ENGINE} 下载完成
⏳ 下载 ${TOOLS}...
   尝试从CDN下载...
   进度: 100.0% (0/0 MB)
   ✓ SHA256 验证通过
✓ ${TOOLS} 下载完成

[3.5/5] 停止现有服务...
✓ 未检测到已安装的 supervisord，跳过停止服务

[4/5] 解压安装文件...
⏳ 解压 ${ENGINE} 到 /data/local/docker...
✓ ${ENGINE} 解压完成
⏳ 解压 ${TOOLS} 到临时目录 /data/local/docker/tmp_bin_extract...
✓ ${TOOLS} 解压完成
✓ arm64_bin 文件已移动到 /data/local/docker/bin

[5/5] 执行部署脚本...
✗ 错误: 部署脚本不存在: /data/local/docker/deploy-in-android.sh
END
  expect_listing /mnt/media_rw/usb-disk/Cache/installer "$ENGINE" "$TOOLS" version.txt
  expect_same "/mnt/media_rw/usb-disk/Cache/installer/$ENGINE" "$RELEASE/$ENGINE"
  expect_listing /data/local/docker bin tmp_bin_extract
  expect_listing /data/local/docker/bin containerd docker dockerd supervisord
  expect_listing /mnt/media_rw/usb-disk Cache lost+found
}
