# No ext4 disk under /mnt/media_rw (an ext2 disk there, an ext4 disk mounted elsewhere): both
# questions answered yes, the internal directory is used and, not being ext4, warned about.
DISKS=("usb-ext2 16M ext2" "other-ext4 16M ext4 /mnt/other")

scenario() {
  run_installer y yes
  expect_rc 0
  expect_output <<'END'
==========================================
Velmora - Installer
==========================================

[1/5] 检测硬盘挂载点...
⚠ 未检测到外置 ext4 硬盘
是否使用内置存储 /data/local/docker-storage 继续安装? (y/N): 请确认使用 /data/local/docker-storage 作为存储目录，可能有空间限制，继续吗? (y/N): ⚠ 警告: /data/local/docker-storage 的文件系统类型为 0x1021994（非 ext4），Docker 可能无法正常运行
⚠ 使用内置存储: /data/local/docker-storage
✓ 检测到硬盘挂载点: /data/local/docker-storage

✓ 临时目录: /data/local/docker-storage/Cache/installer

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
{{unordered}}
示例部署: 存储目录 /data/local/docker-storage
示例部署: 数据目录 /data/local/docker-storage/docker-data 已就绪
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
  expect_listing /data/local/docker-storage Cache docker-data
  expect_listing /data/local/docker-storage/Cache
  expect_contains /data/local/docker-storage/docker-data/deployed "storage=/data/local/docker-storage"
  expect_listing /mnt/media_rw/usb-ext2 lost+found
  expect_listing /mnt/other lost+found
}
