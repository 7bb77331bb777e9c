# A stop request (SIGINT, SIGTERM) at each step of an upgrade and of a rollback, from [3.5/5] on,
# lets the step end and puts the previous engine back: the tree that was live is live again, its
# deployment script has run and its supervisor runs, the run ends with "✗ 已中断" and 130 or 143.
# A hang-up at the same moments stops nothing: the run completes.
DISKS=("usb-disk 40M")

live_release() { cat "$ROOT/data/local/docker/release-name" 2>/dev/null || echo none; }

# launch ARG...: starts the installer with ARGs in the background; sets LAUNCHED (its shell),
# PID (the installer) and OUT.
launch() {
  runs=$((runs + 1))
  OUT=$STATE/run$runs.out
  device_installer "$@" </dev/null >"$OUT" 2>"$STATE/run$runs.err" &
  LAUNCHED=$!
  local i
  PID=""
  for i in $(seq 500); do
    PID=$(pgrep -P "$(pgrep -P "$LAUNCHED" -x timeout | head -n 1)" 2>/dev/null | head -n 1)
    [ -n "$PID" ] && break
    sleep 0.01
  done
}

# await WHEN: waits until the console has a line matching WHEN, or until the file WHEN exists.
await() {
  if [[ "$1" == /* ]]; then
    local i
    for i in $(seq 2000); do [ -e "$ROOT$1" ] && break; sleep 0.01; done
    [ -e "$ROOT$1" ] || fail "run $runs: $1 never appeared"
  else
    wait_for_line "$OUT" "$1"
  fi
}

finish() {
  wait "$LAUNCHED"
  RC=$?
  [ -s "$STATE/run$runs.err" ] && fail "run $runs wrote to standard error: $(cat "$STATE/run$runs.err")"
}

# signalled_run SIGNAL WHEN ARG...: the installer with ARGs, sent SIGNAL once WHEN (see await).
# Sets RC and OUT.
signalled_run() {
  local sig=$1 when=$2
  shift 2
  launch "$@"
  await "$when"
  kill -"$sig" "$PID"
  finish
}

# put_back SIGNAL STATUS WANT WHAT: the last run was stopped and put release WANT back, running.
put_back() {
  local what="$4 ($1)"
  expect_rc "$2"
  [ "$(tail -n 1 "$OUT")" = "✗ 已中断" ] || fail "$what: last line $(tail -n 1 "$OUT")"
  check "$what: the previous installation was put back" grep -qxF '✓ 之前的安装已恢复' "$OUT"
  [ "$(live_release)" = "$3" ] || fail "$what: release $(live_release) is live, expected $3"
  expect_listing /data/local/.velmora-next
  local pid
  pid=$(supervisor_pid "$SUPERVISOR")
  check "$what: the supervisor of $3 runs" alive "${pid:-0}"
  SUPERVISOR=$pid
}

scenario() {
  hold_payload a 2000 && VERSION=1.0.0 new_release a || return
  hold_payload b 2000 && VERSION=2.0.0 new_release b || return
  serve_release a "$STATE/release-a" || return
  run_installer
  expect_rc 0
  SUPERVISOR=$(supervisor_pid "")
  serve_release b "$STATE/release-b" || return

  local sig status step when
  for sig in INT TERM; do
    [ "$sig" = INT ] && status=130 || status=143
    for step in 3.5 4 5; do
      case $step in
        3.5) when='^\[3\.5/5\] ' ;;
        4) when='^\[4/5\] ' ;;
        5) when=/tmp/b-started; touch "$ROOT/tmp/b-hold"; rm -f "$ROOT/tmp/b-started" ;;
      esac
      signalled_run "$sig" "$when"
      rm -f "$ROOT/tmp/b-hold"
      put_back "$sig" "$status" a "upgrade stopped in [$step/5]"
      # [4/5] only carries over what the live tree holds and flushes the stage (it was built
      # before the stop), so a request sent at its header may come once it has ended: then the
      # run stops at [5/5], before the script, with nothing pending to announce.
      local pending='⚠ 收到中断信号，当前阶段完成后停止安装'
      if [ "$step" = 3.5 ]; then
        check "[3.5/5]: the pending stop was announced" grep -qxF "$pending" "$OUT"
      elif [ "$step" = 4 ] && ! grep -qxF "$pending" "$OUT"; then
        check "[4/5]: a stop after [4/5] ends the run at [5/5]" grep -qxF '[5/5] 执行部署脚本...' "$OUT"
      fi
      expect_absent /data/local/.velmora-prev/docker
    done
  done
  # Further requests while the engine is put back only say so, once; a's script is not stopped.
  touch "$ROOT/tmp/b-hold" "$ROOT/tmp/a-hold"
  rm -f "$ROOT/tmp/b-started" "$ROOT/tmp/a-started"
  launch
  await /tmp/b-started
  kill -TERM "$PID"
  await /tmp/a-started
  kill -TERM "$PID"
  kill -INT "$PID"
  await '^⏳ 正在恢复之前的安装，请稍候\.\.\.$'
  rm -f "$ROOT/tmp/a-hold" "$ROOT/tmp/b-hold"
  finish
  put_back TERM 143 a "a stop request during the restore"
  [ "$(grep -c '^⏳ 正在恢复之前的安装，请稍候' "$OUT")" = 1 ] ||
    fail "the restore's notice is not printed once"

  # A hang-up changes nothing: the upgrade completes.
  signalled_run HUP '^\[4/5\] '
  expect_rc 0
  check "the hung-up upgrade completed" grep -qxF '安装完成！' "$OUT"
  [ "$(live_release)" = b ] || fail "after the hang-up: release $(live_release) is live"
  SUPERVISOR=$(supervisor_pid "$SUPERVISOR")

  # A rollback from b to a, stopped at each step: b comes back, a stays kept.
  for sig in INT TERM; do
    [ "$sig" = INT ] && status=130 || status=143
    for step in 3.5 switch 5; do
      case $step in
        3.5) when='^\[3\.5/5\] ' ;;
        switch) when='^⏳ 切换到上一版本' ;;
        5) when=/tmp/a-started; touch "$ROOT/tmp/a-hold"; rm -f "$ROOT/tmp/a-started" ;;
      esac
      signalled_run "$sig" "$when" --rollback
      rm -f "$ROOT/tmp/a-hold"
      put_back "$sig" "$status" b "rollback stopped at $step"
      expect_contains /data/local/.velmora-prev/docker/release-name a
    done
  done
  signalled_run HUP '^\[3\.5/5\] ' --rollback
  expect_rc 0
  check "the hung-up rollback completed" grep -qxF '回滚完成！' "$OUT"
  [ "$(live_release)" = a ] || fail "after the hung-up rollback: release $(live_release) is live"
  local pid
  pid=$(supervisor_pid "$SUPERVISOR")
  check "a's supervisor runs after the rollback" alive "${pid:-0}"
}
