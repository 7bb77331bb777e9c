# The CDN mirror answers 404 for the engine archive; the file server mirror serves it.
DISKS=("usb-disk 40M")
CDN_ARGS=(--not-found "$ENGINE")

scenario() {
  run_installer
  expect_rc 0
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
   ✗ 下载失败: HTTP 状态码: 404
   尝试从服务器下载...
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
{{unordered}}
示例部署: 存储目录 /mnt/media_rw/usb-disk
示例部署: 数据目录 /mnt/media_rw/usb-disk/docker-data 已就绪
示例部署: 这是测试载荷，不含真实的 Docker 引擎
示例部署: supervisord 已在后台启动
示例部署: 完成
{{end}}

⏳ 清理临时文件...
✓ 清理完成

==========================================
安装完成！
==========================================
END
  expect_same /data/local/docker/deploy-in-android.sh "$SAMPLE_PAYLOAD/docker/deploy-in-android.sh"
  check "the server mirror served the engine archive" \
    grep -q "GET /binary/velmora/$ENGINE HTTP/1.1\" 200" "$STATE/mirror-server.log"
}
