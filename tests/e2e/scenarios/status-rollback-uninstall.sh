# What is installed, going back, and removing it all, through the real binary. Release 1.0.0 (the
# sample) is installed; a release whose health check fails is tried over it, and 1.0.0 is restored
# and runs. Then 2.0.0, whose deployment script waits: --status meanwhile shows the run holding
# the lock (its PID) and the new tree already in place, and afterwards both releases and the
# running supervisor. --rollback switches to 1.0.0 and a second one back to 2.0.0, each with the
# supervisor running again; a third, whose deployment script fails, switches back to 2.0.0.
# --uninstall answered no, or with no answer at all, touches nothing;
# answered yes, it stops the engine, runs the release's uninstall script and removes the trees
# and the download cache, keeping the lock file and the engine's data. Then nothing is left to
# roll back.
DISKS=("usb-disk 40M")

GO=/data/local/velmora-e2e-go

# run_command ANSWERS ARG...: the installer with ARGs, ANSWERS (one line each, or "") on its
# standard input. Sets RC and OUT.
run_command() {
  local answers=$1
  shift
  runs=$((runs + 1))
  OUT=$STATE/run$runs.out
  if [ -n "$answers" ]; then
    printf '%s\n' "$answers" | device_installer "$@" >"$OUT" 2>"$STATE/run$runs.err"
  else
    device_installer "$@" </dev/null >"$OUT" 2>"$STATE/run$runs.err"
  fi
  RC=$?
  if [ -s "$STATE/run$runs.err" ]; then
    fail "run $runs wrote to standard error:"
    sed 's/^/    /' "$STATE/run$runs.err"
  fi
}

# status_lines: the last --status with its times replaced by TIME, once they are checked.
status_lines() {
  grep '^  安装时间: ' "$OUT" | grep -vqE '^  安装时间: 20[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC$' &&
    fail "run $runs: a time that is not one: $(grep '^  安装时间: ' "$OUT")"
  sed -E 's/^(  安装时间: ).*/\1TIME/' "$OUT" >"$OUT.masked"
  echo "$OUT.masked"
}

out_tree() {  # out_tree HEADING VERSION
  printf '✓ %s: 版本 %s\n  存储目录: /mnt/media_rw/usb-disk\n  安装时间: TIME\n' "$1" "$2"
}

make_releases() {
  cp -a "$SAMPLE_PAYLOAD" "$STATE/payload-two"
  # The deployment script waits until the scenario lets it go on.
  sed -i "2i echo '示例部署: 等待'; while [ ! -e $GO ]; do sleep 0.05; done" \
    "$STATE/payload-two/docker/deploy-in-android.sh"
  cat >"$STATE/payload-two/docker/uninstall-in-android.sh" <<'SH'
#!/system/bin/sh
echo "示例卸载: 存储目录 $1"
echo "$1" >/data/local/uninstalled-from
SH
  VERSION=2.0.0 new_release two || return
  cp -a "$SAMPLE_PAYLOAD" "$STATE/payload-sick"
  printf '#!/system/bin/sh\necho "健康检查: 引擎未响应" >&2\nexit 1\n' \
    >"$STATE/payload-sick/docker/healthcheck-in-android.sh"
  VERSION=3.0.0 new_release sick
}

scenario() {
  make_releases || { fail "making the releases"; return; }
  run_installer
  expect_rc 0
  local pid1 pid2 pid
  pid1=$(supervisor_pid "")

  # A release whose health check fails: 1.0.0 comes back and runs.
  serve_release sick "$STATE/release-sick" || return
  run_installer
  expect_rc 1
  local line='✗ 错误: 健康检查失败: 脚本执行失败: exit status 1'
  check "the failed health check's output is shown" grep -qxF '健康检查: 引擎未响应' "$OUT"
  check "the health check's failure line comes first" grep -qxF "$line" "$OUT"
  check "the previous installation was restored" grep -qxF '✓ 之前的安装已恢复' "$OUT"
  [ "$(tail -n 1 "$OUT")" = "$line" ] || fail "the last line is not the health check's failure"
  expect_contains /data/local/docker/.velmora-release "VERSION=1.0.0"
  expect_absent /data/local/.velmora-prev/docker
  pid=$(supervisor_pid "$pid1")
  check "1.0.0's supervisor runs after the restore" alive "${pid:-0}"
  pid1=$pid

  # 2.0.0, held in its deployment script: the lock's holder and the trees as they are then.
  serve_release two "$STATE/release-two" || return
  local during=$STATE/during.out
  device_installer </dev/null >"$during" 2>"$during.err" &
  local launched=$!
  wait_for_line "$during" '^示例部署: 等待$' || return
  run_command "" --status
  expect_rc 0
  export HOLDER
  HOLDER=$(cat "$ROOT$DEVICE_LOCK")
  expect_output "$(status_lines)" < <(
    out_tree 已安装 2.0.0
    out_tree '上一版本（可用 --rollback 切换）' 1.0.0
    echo '⚠ supervisord 未运行'
    echo '⏳ 安装程序正在运行 (PID ${HOLDER})'
  )
  check "the run holding the lock is the installer (pid $HOLDER)" alive "${HOLDER:-0}"
  touch "$ROOT$GO"
  wait "$launched" || fail "the install of 2.0.0 failed: $(tail -n 3 "$during")"
  pid2=$(supervisor_pid "$pid1")

  run_command "" --status
  expect_rc 0
  export SUPERVISOR=$pid2
  expect_output "$(status_lines)" < <(
    out_tree 已安装 2.0.0
    out_tree '上一版本（可用 --rollback 切换）' 1.0.0
    echo '✓ supervisord 正在运行 (PID ${SUPERVISOR})'
    echo '✓ 没有正在运行的安装程序'
  )

  # Back to 1.0.0, with its own deployment script and health check.
  run_command "" --rollback
  expect_rc 0
  expect_output < <(
    out_banner | sed '$d'
    cat <<'END'
⏳ 回滚到上一版本: 1.0.0（当前版本: 2.0.0）
✓ 存储目录: /mnt/media_rw/usb-disk
⚠ 警告: 存储目录 /mnt/media_rw/usb-disk 中的引擎数据不会回滚
END
    out_supervisor_stopped
    printf '⏳ 切换到上一版本...\n✓ 已切换到上一版本: 1.0.0\n\n[5/5] 执行部署脚本...\n'
    out_deployed /mnt/media_rw/usb-disk | sed '/^⏳ 清理临时文件/,/^$/d; s/^安装完成！$/回滚完成！/'
  )
  expect_contains /data/local/docker/.velmora-release "VERSION=1.0.0"
  expect_contains /data/local/.velmora-prev/docker/.velmora-release "VERSION=2.0.0"
  check "the rollback stopped 2.0.0's supervisor" gone "${pid2:-0}"
  pid=$(supervisor_pid "$pid2")
  check "1.0.0's supervisor runs" alive "${pid:-0}"
  cmp -s "$ROOT$DEVICE_LOG" "$OUT" || fail "the rollback's log is not its transcript"

  # And again: back to 2.0.0.
  run_command "" --rollback
  expect_rc 0
  check "the second rollback returns to 2.0.0" grep -qxF '✓ 已切换到上一版本: 2.0.0' "$OUT"
  expect_contains /data/local/docker/.velmora-release "VERSION=2.0.0"
  expect_contains /data/local/.velmora-prev/docker/.velmora-release "VERSION=1.0.0"
  pid2=$(supervisor_pid "$pid")
  check "2.0.0's supervisor runs again" alive "${pid2:-0}"

  # A rollback whose deployment script fails switches back: 2.0.0 runs again.
  printf '#!/system/bin/sh\necho "部署失败: 已损坏"\nexit 3\n' \
    >"$ROOT/data/local/.velmora-prev/docker/deploy-in-android.sh"
  run_command "" --rollback
  expect_rc 1
  line='✗ 错误: 回滚失败: 部署脚本执行失败: 脚本执行失败: exit status 3'
  check "the failed rollback's line comes first" grep -qxF "$line" "$OUT"
  check "the failed rollback switched back" grep -qxF '✓ 之前的安装已恢复' "$OUT"
  [ "$(tail -n 1 "$OUT")" = "$line" ] || fail "the last line is not the rollback's failure"
  expect_contains /data/local/docker/.velmora-release "VERSION=2.0.0"
  expect_contains /data/local/.velmora-prev/docker/.velmora-release "VERSION=1.0.0"
  pid=$(supervisor_pid "$pid2")
  check "2.0.0's supervisor runs after the failed rollback" alive "${pid:-0}"
  pid2=$pid

  # --uninstall declined, or never answered: nothing touched.
  mkdir -p "$ROOT/data/local/.velmora-installer-bin"
  cp "$ROOT$INSTALLER_AT" "$ROOT/data/local/.velmora-installer-bin/velmora-installer"
  local answer
  for answer in n ""; do
    run_command "$answer" --uninstall
    expect_rc 1
    [ "$(tail -n 1 "$OUT")" = "确认卸载? (y/N): ✗ 已取消卸载，未做任何更改" ] ||
      fail "uninstall answered '$answer': last line $(tail -n 1 "$OUT")"
    expect_exists /data/local/docker/deploy-in-android.sh
    expect_exists /data/local/.velmora-prev/docker
    check "uninstall answered '$answer': the engine still runs" alive "${pid2:-0}"
  done

  # What a failed run leaves in the download cache.
  mkdir -p -m 0700 "$ROOT/mnt/media_rw/usb-disk/Cache/installer"
  echo partial >"$ROOT/mnt/media_rw/usb-disk/Cache/installer/docker-9.0.0.tar.gz.part"
  run_command y --uninstall
  expect_rc 0
  expect_output < <(
    out_banner | sed '$d'
    cat <<'END'
⚠ 将停止引擎并删除 /data/local/docker、保留的上一版本 /data/local/.velmora-prev/docker 和下载缓存 /mnt/media_rw/usb-disk/Cache/installer
  存储目录 /mnt/media_rw/usb-disk 中的引擎数据不会删除
确认卸载? (y/N): 
⏳ 停止服务...
✓ 服务已停止
⏳ 运行卸载脚本 /data/local/docker/uninstall-in-android.sh...
示例卸载: 存储目录 /mnt/media_rw/usb-disk
✓ 卸载脚本执行完成
⏳ 删除安装文件...
✓ 已删除 /data/local/docker
✓ 已删除 /data/local/.velmora-prev/docker
✓ 已删除 /data/local/.velmora-installer-bin
✓ 已删除下载缓存 /mnt/media_rw/usb-disk/Cache/installer

==========================================
卸载完成！
==========================================
⚠ 引擎数据仍保留在存储目录 /mnt/media_rw/usb-disk，不再需要时请手动删除
END
  )
  check "the engine was stopped" gone "${pid2:-0}"
  expect_contains /data/local/uninstalled-from /mnt/media_rw/usb-disk
  expect_listing /data/local tmp uninstalled-from velmora-e2e-go .velmora-installer.lock
  expect_listing /mnt/media_rw/usb-disk Cache docker-data lost+found
  expect_listing /mnt/media_rw/usb-disk/Cache
  expect_exists /mnt/media_rw/usb-disk/docker-data/deployed

  run_command "" --status
  expect_rc 1
  check "--status after the uninstall" grep -qxF '✗ 未安装: /data/local/docker 不存在' "$OUT"
  run_command "" --rollback
  expect_rc 1
  [ "$(tail -n 1 "$OUT")" = "✗ 错误: 没有可回滚的上一版本: /data/local/.velmora-prev/docker 不存在" ] ||
    fail "--rollback with nothing kept: $(tail -n 1 "$OUT")"
}
