# tools/adb-install.sh --all interrupted on a shelf of three sandboxed devices, each running the
# real installer, which waits on the engine archive (the CDN mirror stalls it) after both storage
# questions were answered (--answers y,y: the loops that write the answers run meanwhile):
# Ctrl-C twice (SIGINT to the PC tool's process group, as a terminal sends it): the runs on the PC
# end, each installer is asked to stop, as root, and stops; the table says so, exit status 130.
# SIGTERM to the PC tool alone with -j 2 (its sh bash): the runs on the PC end at once, the table
# says that the two started installers may still run (they do) and that the third never started,
# exit status 143. Ctrl-C once: the same after 5 s without a second one, exit status 130. Each
# time no process of the PC tool is left, nor a temporary file.
NATIVE_ONLY=1
# The fake adb's device side is Android's (mksh, toybox) on either profile: one is enough.
PROFILES=linux
source "$E2E_DIR/adb.sh"

# start_pc DIST ARG...: the PC tool in the background in a session of its own, with SIGINT at its
# default as a terminal's foreground job has it (a shell started in the background ignores it,
# which a non-interactive shell cannot undo). PC_PID: its PID, its session's and process group's.
start_pc() {
  local dist=$1
  shift
  runs=$((runs + 1))
  OUT=$STATE/run$runs.out ERR=$STATE/run$runs.err
  mkdir -p "$PC/tmp"
  (cd "$PC/cwd" && exec env -i PATH="$PC/bin:/usr/sbin:/usr/bin:/sbin:/bin" FAKE_ADB_ROOT="$ROOT" \
    LANG=C.UTF-8 TMPDIR="$PC/tmp" "$E2E_PYTHON" -c '
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execvp(sys.argv[1], sys.argv[1:])' "${ADB_SH:-sh}" "$dist/adb-install.sh" "$@" \
    </dev/null >"$OUT" 2>"$ERR") &
  PC_PID=$!
}
# wait_pc SECONDS: waits for the PC tool to end; RC its exit status (or a failure).
wait_pc() {
  local i
  for i in $(seq $(($1 * 10))); do
    kill -0 "$PC_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$PC_PID" 2>/dev/null; then
    fail "run $runs: the PC tool still runs after $1 s"
    kill -KILL -- "-$PC_PID" 2>/dev/null
  fi
  RC=0
  wait "$PC_PID" || RC=$?
}
# stalled N: waits until N installers wait on the engine archive.
stalled() {
  local i
  for i in $(seq 600); do
    [ "$(grep -c "stalling $ENGINE" "$STATE/mirror-cdn-stall.log" 2>/dev/null)" -ge "$1" ] && return 0
    sleep 0.05
  done
  fail "run $runs: not $1 installers on the stalled download"
  return 1
}
installers() { pgrep -f '^/data/local/\.velmora-installer-bin/velmora-installer' | grep -c .; }
# expect_pc_gone: no process of the PC tool's session, no temporary file.
expect_pc_gone() {
  local left
  left=$(ps -e -o sid=,pid=,args= | awk -v s="$PC_PID" '$1 == s')
  [ -z "$left" ] || fail "run $runs: processes of the PC tool left: $left"
  [ -z "$(ls -A "$PC/tmp")" ] || fail "run $runs: $PC/tmp holds $(ls -A "$PC/tmp")"
  ! ls -A "$PC/cwd" | grep -q '\.tmp\.' || fail "run $runs: a temporary file in the current directory"
}
# expect_row SERIAL PATTERN: the table's line for SERIAL matches the extended regular expression.
expect_row() {
  grep -E -q -- "^$1 .*$2" "$OUT" || fail "run $runs: the row of $1 is not /$2/: $(grep -- "^$1 " "$OUT")"
}
show_run() {
  sed "s/^/    out| /" "$OUT"
  sed "s/^/    err| /" "$ERR"
}
shelf() {
  adb_device devices= target=none
  : >"$ADB_CONF/devices"
  rm -rf "$ADB_CONF/serials"
  adb_serial R58M41ZTEST device uid=0
  adb_serial emulator-5554 device su=works
  adb_serial 192.168.1.7:5555 device uid=0
  rm -f "$PC"/cwd/*.log
}
# stop_installers: ends what a part left running on the devices.
stop_installers() {
  pkill -INT -f '^/data/local/\.velmora-installer-bin/velmora-installer'
  local i
  for i in $(seq 100); do [ "$(installers)" -eq 0 ] && return; sleep 0.1; done
  pkill -KILL -f '^/data/local/\.velmora-installer-bin/velmora-installer'
}

scenario() {
  adb_setup || return
  local dist s
  dist=$(adb_release_dir)
  serve_release stall "$RELEASE" --stall "$ENGINE" || return

  # Ctrl-C twice.
  shelf
  start_pc "$dist" --all --answers y,y
  stalled 3
  kill -INT -- "-$PC_PID"
  wait_for_line "$ERR" 'Ctrl-C again within 5 s'
  kill -INT -- "-$PC_PID"
  wait_pc 30
  expect_rc 130
  for s in R58M41ZTEST emulator-5554 192.168.1.7:5555; do
    expect_row "$s" 'interrupted: asked the installer to stop \(SIGINT\); --log -s '"$s"'$'
  done
  check "the table's header" grep -qE '^SERIAL +MODEL +ARCH +TIME +TRANSCRIPT +RESULT$' "$OUT"
  expect_pc_gone
  local i
  for i in $(seq 100); do [ "$(installers)" -eq 0 ] && break; sleep 0.1; done
  check "every installer stopped" test "$(installers)" -eq 0
  for s in R58M41ZTEST emulator-5554 192.168.1.7:5555; do
    check "$s: the installer ended interrupted" \
      grep -q '已中断' "$ADB_CONF/serials/$s/data-local/tmp/velmora-installer.log"
  done
  [ "$failures" -eq 0 ] || show_run
  stop_installers

  # SIGTERM, -j 2, the PC's sh bash.
  local before=$failures
  shelf
  ADB_SH=bash start_pc "$dist" --all -j 2 --answers y,y
  stalled 5
  kill -TERM "$PC_PID"
  wait_pc 30
  expect_rc 143
  expect_row R58M41ZTEST 'interrupted: the installer may still run on the device; --log -s R58M41ZTEST$'
  expect_row emulator-5554 'interrupted: the installer may still run on the device; --log -s emulator-5554$'
  expect_row 192.168.1.7:5555 ' - +adb-install-192\.168\.1\.7_5555-[0-9-]+\.log +not started: interrupted$'
  expect_pc_gone
  check "the two started installers run on" test "$(installers)" -eq 2
  [ "$failures" -eq "$before" ] || show_run
  stop_installers

  # Ctrl-C once.
  before=$failures
  shelf
  start_pc "$dist" --all --answers y,y
  stalled 8
  kill -INT -- "-$PC_PID"
  wait_pc 30
  expect_rc 130
  for s in R58M41ZTEST emulator-5554 192.168.1.7:5555; do
    expect_row "$s" 'interrupted: the installer may still run on the device; --log -s '"$s"'$'
  done
  expect_pc_gone
  check "the installers run on" test "$(installers)" -eq 3
  [ "$failures" -eq "$before" ] || show_run
  stop_installers
}
