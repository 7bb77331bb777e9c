# Ctrl-C and kill as a user stops a run. SIGTERM while an archive downloads ends the run at once
# (nothing on the device has changed yet; the partial download stays for the next run). SIGINT
# while [4/5] unpacks lets the stage finish, then ends the run before the deployment script.
# SIGINT while the deployment script runs reaches its whole process group as SIGTERM, the daemon
# it left in the background too (sh ignores SIGINT there); the run ends when the script has exited
# and restores nothing. Each ends with "✗ 已中断" and 128 + the signal.
DISKS=("usb-disk 120M")

# installer_pid LAUNCHED: the installer under the device_installer started as LAUNCHED (timeout's
# child).
installer_pid() {
  local i pid
  for i in $(seq 500); do
    pid=$(pgrep -P "$1" | head -n 1) && [ -n "$pid" ] && break
    sleep 0.01
  done
  echo "$pid"
}

# signalled_run OUT FILE PATTERN SIGNAL: starts the installer with its console in OUT, sends it
# SIGNAL once FILE has a line matching PATTERN, and returns its exit status.
signalled_run() {
  local out=$1 launched pid
  device_installer </dev/null >"$out" 2>"$out.err" &
  launched=$!
  pid=$(installer_pid "$launched")
  wait_for_line "$2" "$3"
  kill "-$4" "$pid"
  wait "$launched"
}

# The console up to the end of [4/5] of a fresh install, with the archives fetched from the CDN.
out_through_unpack() {
  out_banner
  out_root /mnt/media_rw/usb-disk
  out_manifest
  out_fetched '${ENGINE}'
  out_fetched '${TOOLS}'
  out_no_supervisor
  out_unpacked | sed '$d'
}

scenario() {
  local out rc partial=/mnt/media_rw/usb-disk/Cache/installer/$ENGINE.part

  # 1. SIGTERM during the engine archive's download: at once.
  serve_release stall "$RELEASE" --stall "$ENGINE" || return
  out=$STATE/term.out
  rc=0
  signalled_run "$out" "$STATE/mirror-cdn-stall.log" "stalling $ENGINE" TERM || rc=$?
  [ "$rc" -eq 143 ] || fail "SIGTERM during a download: exit status $rc, expected 143"
  # Progress lines come once a second: whether one was printed before the signal is chance.
  grep -v '^   进度: ' "$out" >"$out.rest"
  expect_output "$out.rest" < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    out_manifest | grep -v '^   进度: '
    printf '⏳ 下载 %s...\n   尝试从CDN下载...\n✗ 已中断\n' '${ENGINE}'
  )
  expect_exists "$partial"
  [ "$(stat -c %s "$ROOT$partial")" -lt "$(stat -c %s "$RELEASE/$ENGINE")" ] ||
    fail "the partial download is not kept"
  expect_absent /data/local/docker

  # 2. SIGINT while [4/5] unpacks an engine archive of 20,000 files.
  cp -a "$SAMPLE_PAYLOAD" "$STATE/payload-many"
  mkdir -p "$STATE/payload-many/docker/many"
  (cd "$STATE/payload-many/docker/many" && seq -f 'f%05g' 20000 | xargs touch)
  new_release many || return
  export ENGINE_MB=$(($(stat -c %s "$STATE/release-many/$ENGINE") >> 20))
  serve_release many "$STATE/release-many" || return
  out=$STATE/int4.out
  rc=0
  signalled_run "$out" "$out" '^⏳ 解压 docker-' INT || rc=$?
  [ "$rc" -eq 130 ] || fail "SIGINT during [4/5]: exit status $rc, expected 130"
  local pending='⚠ 收到中断信号，当前阶段完成后停止安装'
  [ "$(grep -cxF "$pending" "$out")" -eq 1 ] || fail "no single line says the stop is pending"
  grep -vxF "$pending" "$out" >"$out.rest"
  expect_output "$out.rest" < <(
    out_through_unpack | sed 's|(0/0 MB)|(${ENGINE_MB}/${ENGINE_MB} MB)|'
    echo '✗ 已中断'
  )
  [ "$(ls "$ROOT/data/local/docker/many" | wc -l)" -eq 20000 ] || fail "[4/5] did not complete"
  expect_absent /mnt/media_rw/usb-disk/docker-data  # the deployment script never ran
  expect_listing /mnt/media_rw/usb-disk/Cache/installer "$ENGINE" "$TOOLS" version.txt

  # 3. SIGINT while the deployment script runs: SIGTERM for its group, the background supervisor
  # it started included, and the script's own end awaited.
  cp -a "$SAMPLE_PAYLOAD" "$STATE/payload-trap"
  cat >"$STATE/payload-trap/docker/deploy-in-android.sh" <<'SH'
#!/system/bin/sh
trap 'trap "" TERM; echo "部署收到 SIGTERM"; exit 5' TERM
/data/local/docker/bin/supervisord </dev/null >/dev/null 2>&1 &
echo "部署等待中"
sleep 30 </dev/null >/dev/null 2>&1 &
wait
echo "部署未被中断"
SH
  new_release trap || return
  serve_release trap "$STATE/release-trap" || return
  out=$STATE/int5.out
  rc=0
  rm -f "$ROOT/data/local/docker/run/supervisord.pid"
  device_installer </dev/null >"$out" 2>"$out.err" &
  local launched=$! pid daemon
  pid=$(installer_pid "$launched")
  wait_for_line "$out" '^部署等待中$'
  daemon=$(supervisor_pid "")
  check "the script started its supervisor" alive "${daemon:-0}"
  kill -INT "$pid"
  wait "$launched" || rc=$?
  [ "$rc" -eq 130 ] || fail "SIGINT during [5/5]: exit status $rc, expected 130"
  local i
  for i in $(seq 100); do gone "${daemon:-0}" && break; sleep 0.05; done
  check "SIGINT reached the background supervisor (pid $daemon)" gone "${daemon:-0}"
  expect_absent /data/local/docker/run/supervisord.pid  # it stopped by its own TERM trap
  expect_output "$out" < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    out_manifest
    out_fetched '${ENGINE}'
    out_reused '${TOOLS}'  # the one the run before verified
    # The interrupted run placed the supervisor, but its script never started it.
    cat <<'END'

[3.5/5] 停止现有服务...
⏳ 检测到已安装的 supervisord，正在停止服务...
⚠ supervisorctl stop all 执行警告: exit status 1
  输出: unix:///data/local/docker/run/supervisor.sock no such file
⏳ 检查并终止 supervisord 进程...
  未检测到 supervisord 进程
✓ 所有 supervisord 进程已终止

END
    out_unpacked
    printf '部署等待中\n部署收到 SIGTERM\n✗ 已中断\n'
  )
}
