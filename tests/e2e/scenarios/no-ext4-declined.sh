# No ext4 disk, and the internal directory declined: at the first question, then at the
# second. Each run ends with the error and the hint, exit status 1, and nothing created.
scenario() {
  run_installer n
  expect_rc 1
  expect_output <<'END'
==========================================
Velmora - Installer
==========================================

[1/5] 检测硬盘挂载点...
⚠ 未检测到外置 ext4 硬盘
是否使用内置存储 /data/local/docker-storage 继续安装? (y/N): ✗ 错误: 未检测到硬盘挂载点
✗ 默认需要 ext4 外置硬盘，也可在提示时选择使用 /data/local/docker-storage 继续
END
  expect_absent /data/local/docker-storage

  run_installer Y no
  expect_rc 1
  expect_output <<'END'
==========================================
Velmora - Installer
==========================================

[1/5] 检测硬盘挂载点...
⚠ 未检测到外置 ext4 硬盘
是否使用内置存储 /data/local/docker-storage 继续安装? (y/N): 请确认使用 /data/local/docker-storage 作为存储目录，可能有空间限制，继续吗? (y/N): ✗ 错误: 已取消使用内置存储，请接入外置硬盘后重试
✗ 默认需要 ext4 外置硬盘，也可在提示时选择使用 /data/local/docker-storage 继续
END
  expect_absent /data/local/docker-storage
  # Nothing but the run's lock, and its log in tmp.
  expect_listing /data/local .velmora-installer.lock tmp
}
