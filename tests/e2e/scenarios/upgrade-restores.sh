# Upgrades that fail after the old services were stopped bring the previous installation back:
# release A is installed and running, then each failing release of the table is tried over it.
# A failing deployment script (the new tree was switched in: its processes are stopped and the
# previous tree switched back), a release without a deployment script (checked before the
# switch) and a placement failure in [4/5] (a release whose bin is a link) each print their
# failure line, restore A (its own deployment script runs again, so its supervisor runs), say so,
# and end with the failure line; the failed tree is gone, the download cache stays. An engine
# archive with an entry outside docker/ is refused before anything is stopped.
DISKS=("usb-disk 40M")

# tree_digest: names, kinds, modes and contents of the installed tree, but for what the sample's
# supervisor rewrites each time it starts (run/).
tree_digest() {
  (cd "$ROOT/data/local/docker" && find . -path ./run -prune -o -printf '%p %y %m %s\n' |
    LC_ALL=C sort && find . -path ./run -prune -o -type f -print0 | LC_ALL=C sort -z |
    xargs -0 sha256sum) | sha256sum
}

# The sample's deployment lines, as a restore relays them.
out_sample_script() {
  cat <<'END'
{{unordered}}
示例部署: 存储目录 /mnt/media_rw/usb-disk
示例部署: 数据目录 /mnt/media_rw/usb-disk/docker-data 已就绪
示例部署: 这是测试载荷，不含真实的 Docker 引擎
示例部署: supervisord 已在后台启动
示例部署: 完成
{{end}}
END
}

# out_restored LINE: the restore after the failure line LINE, and LINE again.
out_restored() {
  echo "$1"
  echo "⏳ 正在恢复之前的安装..."
  out_sample_script
  echo "✓ 之前的安装已恢复"
  echo "⚠ 警告: 存储目录 /mnt/media_rw/usb-disk 中的引擎数据不会回滚"
  echo "$1"
}

# The console up to [3.5/5] over a running installation; the tools archive (the sample's in
# every release here) is fetched once, then reused from the cache a failed run leaves.
out_until_unpacked() {
  out_banner
  out_root /mnt/media_rw/usb-disk
  out_manifest
  out_fetched '${ENGINE}'
  if [ "$1" = exit3 ]; then out_fetched '${TOOLS}'; else out_reused '${TOOLS}'; fi
  out_supervisor_stopped
}

make_failing() {
  cp -a "$SAMPLE_PAYLOAD" "$STATE/payload-exit3"
  cat >"$STATE/payload-exit3/docker/deploy-in-android.sh" <<'END'
#!/system/bin/sh
echo "部署开始: $1"
echo "部署失败: 存储目录不可用" >&2
exit 3
END
  echo "new in the failing release" >"$STATE/payload-exit3/docker/new-file"
  new_release exit3 || return
  cp -a "$SAMPLE_PAYLOAD" "$STATE/payload-noscript"
  rm "$STATE/payload-noscript/docker/deploy-in-android.sh"
  "$E2E_SOURCE_DIR/tools/make-release.sh" --force "$STATE/payload-noscript" "$VERSION" \
    "$STATE/release-noscript" >>"$STATE/releases.log" 2>&1 || return
  cp -a "$SAMPLE_PAYLOAD" "$STATE/payload-binlink"
  ln -s /data/local/elsewhere "$STATE/payload-binlink/docker/bin"
  new_release binlink || return
  # A hand-made engine archive with an entry beside docker/.
  mkdir -p "$STATE/outside" && cp -a "$SAMPLE_PAYLOAD/docker" "$STATE/outside/"
  echo "beside the tree" >"$STATE/outside/beside"
  cp -a "$RELEASE_DIR" "$STATE/release-outside"
  tar -czf "$STATE/release-outside/$ENGINE" --owner=0 --group=0 -C "$STATE/outside" docker beside
  local digest
  digest=$(sha256sum "$STATE/release-outside/$ENGINE" | cut -d' ' -f1)
  sed -i -e "s/^DOCKER_SHA256=.*/DOCKER_SHA256=$digest/" \
    -e "s/^DOCKER_SIZE=.*/DOCKER_SIZE=$(stat -c %s "$STATE/release-outside/$ENGINE")/" \
    "$STATE/release-outside/version.txt"
  rm -f "$STATE/release-outside/version.txt.sig"
}

scenario() {
  make_failing || { fail "making the failing releases"; return; }
  run_installer
  expect_rc 0
  local pid before
  pid=$(supervisor_pid "")
  before=$(tree_digest)
  local cache=/mnt/media_rw/usb-disk/Cache/installer
  local stage_bin=/data/local/.velmora-next/docker/bin

  local label line
  for label in exit3 noscript binlink; do
    serve_release "$label" "$STATE/release-$label" || return
    run_installer
    expect_rc 1
    case $label in
      exit3)
        line="✗ 错误: 部署脚本执行失败: 脚本执行失败: exit status 3"
        expect_output < <(
          out_until_unpacked "$label"
          out_unpacked
          printf '{{unordered}}\n部署开始: /mnt/media_rw/usb-disk\n部署失败: 存储目录不可用\n{{end}}\n'
          out_restored "$line"
        )
        ;;
      noscript)
        expect_output < <(
          out_until_unpacked "$label"
          out_unpacked
          out_restored "✗ 错误: 部署脚本不存在: /data/local/docker/deploy-in-android.sh"
        )
        ;;
      binlink)
        expect_output < <(
          out_until_unpacked "$label"
          cat <<'END'
[4/5] 解压安装文件...
⏳ 解压 ${ENGINE} 到 /data/local/docker...
✓ ${ENGINE} 解压完成
⏳ 解压 ${TOOLS} 到临时目录 /data/local/docker/tmp_bin_extract...
✓ ${TOOLS} 解压完成
END
          out_restored "✗ 错误: 创建二进制目录失败: $stage_bin: $stage_bin is a symbolic link"
        )
        ;;
    esac
    [ "$(tree_digest)" = "$before" ] || fail "$label: the installed tree is not release A's"
    local next
    next=$(supervisor_pid "$pid")
    check "$label: the old supervisor (pid $pid) was stopped" gone "${pid:-0}"
    check "$label: release A's supervisor runs again" alive "${next:-0}"
    pid=$next
    expect_listing /data/local/.velmora-next
    expect_listing /data/local/.velmora-prev
    expect_listing "$cache" "$ENGINE" "$TOOLS" version.txt
  done

  serve_release outside "$STATE/release-outside" || return
  run_installer
  expect_rc 1
  check "outside: refused before anything is stopped" grep -qxF \
    "✗ 错误: 解压失败: $ENGINE: /data/local/beside lies outside /data/local/docker" "$OUT"
  check "outside: nothing was stopped" alive "${pid:-0}"
  check "outside: no stage header" sh -c "! grep -q '^\[3.5/5\]' '$OUT'"
  expect_absent /data/local/beside
  [ "$(tree_digest)" = "$before" ] || fail "outside: the installed tree changed"
}
