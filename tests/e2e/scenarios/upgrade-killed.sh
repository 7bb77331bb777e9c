# An upgrade killed (SIGKILL, as a power cut would end it) in [4/5], while the new release's
# deployment script runs (the new tree switched in), and during a restore (the previous tree
# switched back and its script running): after each, /data/local/docker holds one whole release,
# and the next run removes what the killed one left in the stage and installs.
DISKS=("usb-disk 40M")

# killed_payload NAME: a held release (hold_payload) whose dockerd says NAME.
killed_payload() {
  hold_payload "$1" 3000 || return
  printf '#!/system/bin/sh\necho dockerd %s\n' "$1" >"$STATE/payload-$1/arm64_bin/dockerd"
  new_release "$1"
}

# expect_whole WHEN: the live tree is all release a or all release b.
expect_whole() {
  local d=$ROOT/data/local/docker name
  name=$(cat "$d/release-name" 2>/dev/null) || { fail "$1: no release at /data/local/docker"; return; }
  cmp -s "$d/deploy-in-android.sh" "$STATE/payload-$name/docker/deploy-in-android.sh" &&
    cmp -s "$d/bin/dockerd" "$STATE/payload-$name/arm64_bin/dockerd" &&
    cmp -s "$d/bin/supervisord" "$STATE/payload-$name/arm64_bin/supervisord" ||
    fail "$1: /data/local/docker is not release $name as a whole"
  echo "$name"
}

# killed_run PATTERN|FILE: starts the installer and kills it (SIGKILL) once its console has a line
# matching PATTERN, or once FILE exists.
killed_run() {
  runs=$((runs + 1))
  OUT=$STATE/run$runs.out
  device_installer </dev/null >"$OUT" 2>/dev/null &
  local launched=$! pid="" i
  # The installer: timeout's child, under the shell that runs device_installer.
  for i in $(seq 500); do
    pid=$(pgrep -P "$(pgrep -P "$launched" -x timeout | head -n 1)" 2>/dev/null | head -n 1)
    [ -n "$pid" ] && break
    sleep 0.01
  done
  if [[ "$1" == /* ]]; then
    for i in $(seq 1000); do [ -e "$ROOT$1" ] && break; sleep 0.01; done
    [ -e "$ROOT$1" ] || fail "run $runs: $1 never appeared"
  else
    wait_for_line "$OUT" "$1"
  fi
  kill -KILL "$pid"
  wait "$launched"
}

scenario() {
  killed_payload a || return
  killed_payload b || return
  serve_release a "$STATE/release-a" || return
  run_installer
  expect_rc 0
  [ "$(expect_whole "first install")" = a ] || fail "release a is not installed"

  serve_release b "$STATE/release-b" || return
  # 1. In [4/5], while the stage is built.
  killed_run /data/local/.velmora-next/docker/many
  [ "$(expect_whole "killed in [4/5]")" = a ] || fail "killed in [4/5]: release a is not live"

  # 2. During a restore: b's script fails, a's script (switched back) is held, then killed.
  touch "$ROOT/tmp/b-fail" "$ROOT/tmp/a-hold"
  rm -f "$ROOT/tmp/a-started"
  killed_run /tmp/a-started
  rm -f "$ROOT/tmp/a-hold" "$ROOT/tmp/b-fail"
  check "the restore had begun" grep -q '^⏳ 正在恢复之前的安装' "$OUT"
  [ "$(expect_whole "killed during the restore")" = a ] ||
    fail "killed during the restore: release a is not back"
  expect_listing /data/local/.velmora-next

  # 3. While b's script runs, switched in.
  touch "$ROOT/tmp/b-hold"
  rm -f "$ROOT/tmp/b-started"
  killed_run /tmp/b-started
  rm -f "$ROOT/tmp/b-hold"
  [ "$(expect_whole "killed in [5/5]")" = b ] || fail "killed in [5/5]: release b is not live"
  check "release a is kept as the previous tree" \
    grep -qx a "$ROOT/data/local/.velmora-prev/docker/release-name"

  # Then a run to the end.
  run_installer
  expect_rc 0
  check "the last run completed" grep -q '^安装完成！' "$OUT"
  [ "$(expect_whole "after the last run")" = b ] || fail "release b is not installed"
  expect_listing /data/local/.velmora-next
  local pid
  pid=$(supervisor_pid "")
  check "a supervisor runs" alive "${pid:-0}"
}
