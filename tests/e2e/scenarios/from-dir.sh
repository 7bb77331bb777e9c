# --from DIR with an installer built without a release key, while both mirrors close every
# connection (and log it): a directory above DIR that the shell user can write (/data/local/tmp),
# an archive that is a link and a wrong digest are each refused with nothing changed; then the
# release in a directory of root's installs with no connection made, and the download cache is
# neither used nor tidied.
DISKS=("usb-disk 40M")
CDN_ARGS=(--refuse)
SERVER_ARGS=(--refuse)

# release_dir DIR: the sample release copied into the device's DIR, root's, mode 0700.
release_dir() {
  mkdir -p "$ROOT$(dirname "$1")"
  mkdir -m 0700 "$ROOT$1"
  cp "$RELEASE/version.txt" "$RELEASE/$ENGINE" "$RELEASE/$TOOLS" "$ROOT$1/"
  chmod 0600 "$ROOT$1"/*
}

# out_from DIR: the console up to [3/5]'s header, the release read from DIR.
out_from() {
  out_banner
  out_root /mnt/media_rw/usb-disk
  cat <<END
[2/5] 获取版本信息...
⏳ 读取本地版本信息 $1/version.txt...
✓ 版本: \${VERSION}
✓ 架构: \${ARCH}

[3/5] 下载安装文件...
END
}

# out_read DIR NAME: one archive read from DIR and verified.
out_read() {
  cat <<END
⏳ 读取本地文件 $1/$2...
   ✓ SHA256 验证通过
✓ $2 读取完成
END
}

scenario() {
  # The shell user's /data/local/tmp, as on Android, holding a directory of root's.
  chown 2000:2000 "$ROOT/data/local/tmp"
  chmod 0771 "$ROOT/data/local/tmp"
  release_dir /data/local/tmp/velmora-release
  INSTALLER_ARGS=(--from /data/local/tmp/velmora-release)
  run_installer
  expect_rc 1
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    cat <<'END'
[2/5] 获取版本信息...
⏳ 读取本地版本信息 /data/local/tmp/velmora-release/version.txt...
✗ 错误: 无法获取版本信息: /data/local/tmp/velmora-release: /data/local/tmp belongs to user 2000 (mode 0771); an installer built without a release key reads a release only from a directory that only root can change, such as /data/local/velmora-release (root's, mode 0700)
END
  )
  expect_absent /data/local/docker

  # An archive that is a link to a good copy of it.
  release_dir /data/local/rel-link
  mv "$ROOT/data/local/rel-link/$ENGINE" "$ROOT/data/local/rel-link/engine"
  ln -s engine "$ROOT/data/local/rel-link/$ENGINE"
  INSTALLER_ARGS=(--from /data/local/rel-link)
  run_installer
  expect_rc 1
  expect_output < <(
    out_from /data/local/rel-link
    cat <<'END'
⏳ 读取本地文件 /data/local/rel-link/${ENGINE}...
✗ 错误: 下载失败: /data/local/rel-link/${ENGINE}: is a symbolic link, which is never followed
END
  )
  expect_absent /data/local/docker

  # The engine archive with its last byte changed.
  release_dir /data/local/rel-bad
  "$E2E_PYTHON" -c 'import sys
p = sys.argv[1]; d = bytearray(open(p, "rb").read()); d[-1] ^= 0xFF; open(p, "wb").write(d)' \
    "$ROOT/data/local/rel-bad/$ENGINE"
  BAD_SHA=$(sha256sum "$ROOT/data/local/rel-bad/$ENGINE" | cut -d' ' -f1)
  export BAD_SHA
  INSTALLER_ARGS=(--from /data/local/rel-bad)
  run_installer
  expect_rc 1
  expect_output < <(
    out_from /data/local/rel-bad
    cat <<'END'
⏳ 读取本地文件 /data/local/rel-bad/${ENGINE}...
   ✗ SHA256 验证失败: SHA256 不匹配 (期望: ${DOCKER_SHA}, 实际: ${BAD_SHA})
✗ 错误: 下载失败: /data/local/rel-bad/${ENGINE}: SHA256 不匹配 (期望: ${DOCKER_SHA}, 实际: ${BAD_SHA})
END
  )
  expect_absent /data/local/docker
  expect_absent /data/local/.velmora-next/docker

  # A directory of root's: installed, with what an earlier run left in the download cache kept.
  mkdir -p -m 0700 "$ROOT/mnt/media_rw/usb-disk/Cache/installer"
  echo partial >"$ROOT/mnt/media_rw/usb-disk/Cache/installer/docker-0.9.tar.gz.part"
  release_dir /data/local/velmora-release
  INSTALLER_ARGS=(--from /data/local/velmora-release)
  run_installer
  expect_rc 0
  expect_output < <(
    out_from /data/local/velmora-release
    out_read /data/local/velmora-release '${ENGINE}'
    out_read /data/local/velmora-release '${TOOLS}'
    out_no_supervisor
    out_unpacked
    out_deployed /mnt/media_rw/usb-disk
  )
  expect_same /data/local/docker/deploy-in-android.sh "$SAMPLE_PAYLOAD/docker/deploy-in-android.sh"
  expect_listing /mnt/media_rw/usb-disk/Cache/installer docker-0.9.tar.gz.part
  expect_listing /data/local/velmora-release version.txt "$ENGINE" "$TOOLS"
  local log
  for log in "$STATE"/mirror-cdn.log "$STATE"/mirror-server.log; do
    if grep -q . "$log"; then fail "a mirror was reached: $(head -n 3 "$log")"; fi
  done

  # An upgrade from the same directory: both archives are unpacked into the stage, which is
  # complete and marked verified when the old engine is asked to stop.
  local bin=$ROOT/data/local/docker/bin
  mv "$bin/supervisord" "$bin/supervisord.real"
  cat >"$bin/supervisord" <<'END'
#!/system/bin/sh
next=/data/local/.velmora-next
{ ls $next; ls $next/docker/bin; } >/tmp/at-stop 2>&1
exec /data/local/docker/bin/supervisord.real "$@"
END
  chmod 0755 "$bin/supervisord"
  run_installer
  expect_rc 0
  expect_output < <(
    out_from /data/local/velmora-release
    out_read /data/local/velmora-release '${ENGINE}'
    out_read /data/local/velmora-release '${TOOLS}'
    out_supervisor_stopped
    out_unpacked
    out_deployed /mnt/media_rw/usb-disk
  )
  check "the stage was complete when the old engine was stopped" \
    diff <(printf 'docker\nverified\n' && ls "$SAMPLE_PAYLOAD/arm64_bin") "$ROOT/tmp/at-stop"
}
