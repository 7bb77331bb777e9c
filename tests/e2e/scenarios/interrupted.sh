# Ctrl-C and kill as a user stops a run. SIGTERM while an archive downloads ends the run at once
# (nothing on the device has changed yet; the partial download stays for the next run). SIGINT
# while [4/5] unpacks lets the stage finish, then ends the run before the deployment script.
# SIGINT while the deployment script runs reaches its whole process group as SIGTERM, the daemon
# it left in the background too (sh ignores SIGINT there); once the script has exited the previous
# installation is put back (switched back in, its deployment script run again). Each ends with
# "✗ 已中断" and 128 + the signal.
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

# signalled_run OUT FILE PATTERN SIGNAL [PATH]: starts the installer with its console in OUT,
# sends it SIGNAL once FILE has a line matching PATTERN (and PATH of the device exists, when
# given), and returns its exit status.
signalled_run() {
  local out=$1 launched pid i
  device_installer </dev/null >"$out" 2>"$out.err" &
  launched=$!
  pid=$(installer_pid "$launched")
  wait_for_line "$2" "$3"
  if [ -n "${5:-}" ]; then
    for i in $(seq 2000); do
      [ -e "$ROOT$5" ] && break
      sleep 0.01
    done
  fi
  kill "-$4" "$pid"
  wait "$launched"
}

scenario() {
  local out rc partial=/mnt/media_rw/usb-disk/Cache/installer/$ENGINE.part

  # 1. SIGTERM during the engine archive's download: at once.
  serve_release stall "$RELEASE" --stall "$ENGINE" || return
  out=$STATE/term.out
  rc=0
  # The mirror stalls once it has written half the file, which a busy machine's installer may
  # not have read the answer's headers of yet: the signal waits for its partial file too.
  signalled_run "$out" "$STATE/mirror-cdn-stall.log" "stalling $ENGINE" TERM "$partial" || rc=$?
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

  # 2. SIGINT while [3/5] unpacks an engine archive of 20,000 files into the stage as it arrives
  # (its verdict, and the line after it, wait for that pass): nothing is stopped or put in place
  # yet, so the run ends at once, and the stage, whose archives are not verified, is never put
  # in place.
  cp -a "$SAMPLE_PAYLOAD" "$STATE/payload-many"
  mkdir -p "$STATE/payload-many/docker/many"
  (cd "$STATE/payload-many/docker/many" && seq -f 'f%05g' 20000 | xargs touch)
  new_release many || return
  serve_release many "$STATE/release-many" || return
  out=$STATE/int4.out
  rc=0
  signalled_run "$out" "$out" '^⏳ 下载 docker-' INT || rc=$?
  [ "$rc" -eq 130 ] || fail "SIGINT during [3/5]: exit status $rc, expected 130"
  [ "$(tail -n 1 "$out")" = '✗ 已中断' ] || fail "SIGINT during [3/5]: the last line is not ✗ 已中断"
  grep -q '^\[3.5/5\]' "$out" && fail "SIGINT during [3/5]: the run went on to [3.5/5]"
  expect_absent /data/local/docker                   # nothing unverified is put in place
  expect_absent /mnt/media_rw/usb-disk/docker-data  # the deployment script never ran
  [ -e "$ROOT/data/local/.velmora-next/verified" ] && fail "an unverified stage is marked verified"
  # The next run removes what was left of the stage and installs the release whole.
  run_installer
  expect_rc 0
  [ "$(ls "$ROOT/data/local/docker/many" | wc -l)" -eq 20000 ] || fail "the next run did not install"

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
  # The tree put back runs its own supervisor again.
  local restored
  restored=$(supervisor_pid "$daemon")
  check "the previous installation's supervisor runs (pid $restored)" alive "${restored:-0}"
  expect_output "$out" < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    out_manifest
    out_fetched '${ENGINE}'
    out_fetched '${TOOLS}'
    # The complete run before started its supervisor: its ctl stop fails here, pkill ends it.
    cat <<'END'

[3.5/5] 停止现有服务...
⏳ 检测到已安装的 supervisord，正在停止服务...
⚠ supervisorctl stop all 执行警告: exit status 1
  输出: unix:///data/local/docker/run/supervisor.sock no such file
⏳ 检查并终止 supervisord 进程...
  已终止所有 supervisord 进程
✓ 所有 supervisord 进程已终止

END
    out_unpacked
    printf '部署等待中\n部署收到 SIGTERM\n⏳ 正在恢复之前的安装...\n'
    out_deployed /mnt/media_rw/usb-disk | sed -n '/^{{unordered}}/,/^{{end}}/p'
    printf '✓ 之前的安装已恢复\n⚠ 警告: 存储目录 /mnt/media_rw/usb-disk 中的引擎数据不会回滚\n✗ 已中断\n'
  )
}
