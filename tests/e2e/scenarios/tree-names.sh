# Odd entries at the installation's names. A link at /data/local/.velmora-prev to a directory
# outside the installation (with a docker/ of its own): --rollback and an install refuse it before
# anything is stopped, naming it; --status reports it; --uninstall removes the link itself and
# nothing it points to. The same for a link at .velmora-next and a file at /data/local/docker.
# An --uninstall cut off after its removals (the empty roots left) is finished by the next one;
# an --uninstall with no live tree but a kept one stops every supervisor.
DISKS=("usb-disk 40M")

# run_command ANSWERS ARG...: the installer with ARGs and ANSWERS (a line) on its input.
run_command() {
  local answers=$1
  shift
  runs=$((runs + 1))
  OUT=$STATE/run$runs.out
  printf '%s\n' "$answers" | device_installer "$@" >"$OUT" 2>"$STATE/run$runs.err"
  RC=$?
  [ -s "$STATE/run$runs.err" ] && fail "run $runs wrote to standard error: $(cat "$STATE/run$runs.err")"
}

victim() {
  mkdir -p "$ROOT/data/victim/docker/bin"
  printf '#!/bin/sh\necho ran >/data/victim/ran\n' >"$ROOT/data/victim/docker/deploy-in-android.sh"
  echo keep >"$ROOT/data/victim/other"
  echo keep >"$ROOT/data/victim/docker/bin/supervisord"
}

victim_intact() {
  expect_contains /data/victim/other keep
  expect_contains /data/victim/docker/bin/supervisord keep
  expect_exists /data/victim/docker/deploy-in-android.sh
  expect_absent /data/victim/ran
}

# refused WHAT LINE: the last run refused with LINE, the engine still running.
refused() {
  expect_rc 1
  [ "$(tail -n 1 "$OUT")" = "$2" ] || fail "$1: last line $(tail -n 1 "$OUT")"
  check "$1: nothing was stopped" alive "${SUPERVISOR:-0}"
  victim_intact
}

scenario() {
  run_installer
  expect_rc 0
  SUPERVISOR=$(supervisor_pid "")
  victim
  local line

  # A link at .velmora-prev.
  rmdir "$ROOT/data/local/.velmora-prev"  # empty: nothing kept after a first install
  ln -s /data/victim "$ROOT/data/local/.velmora-prev"
  line='✗ 错误: 安装目录无法使用: /data/local/.velmora-prev: is a symbolic link'
  run_command "" --rollback
  refused "--rollback, link at .velmora-prev" "$line"
  run_installer
  refused "install, link at .velmora-prev" "$line"
  run_command "" --status
  expect_rc 0
  check "--status names the link" grep -qxF \
    '⚠ 没有保留的上一版本: /data/local/.velmora-prev: is a symbolic link' "$OUT"
  run_command y --uninstall
  expect_rc 0
  check "the link itself is removed" grep -qxF '✓ 已删除 /data/local/.velmora-prev' "$OUT"
  check "the uninstall completed" grep -qxF '卸载完成！' "$OUT"
  check "the engine was stopped" gone "${SUPERVISOR:-0}"
  victim_intact
  expect_listing /data/local tmp .velmora-installer.lock

  # A link at .velmora-next, and a file at the live name.
  run_installer
  expect_rc 0
  SUPERVISOR=$(supervisor_pid "$SUPERVISOR")
  rmdir "$ROOT/data/local/.velmora-next"
  ln -s /data/victim "$ROOT/data/local/.velmora-next"
  run_installer
  refused "install, link at .velmora-next" \
    '✗ 错误: 安装目录无法使用: /data/local/.velmora-next: is a symbolic link'
  run_command y --uninstall
  expect_rc 0
  check "the link at .velmora-next is removed" grep -qxF '✓ 已删除 /data/local/.velmora-next' "$OUT"
  victim_intact
  expect_listing /data/local tmp .velmora-installer.lock
  echo junk >"$ROOT/data/local/docker"
  run_installer
  expect_rc 1
  [ "$(tail -n 1 "$OUT")" = '✗ 错误: 安装目录无法使用: /data/local/docker: is a regular file' ] ||
    fail "install over a file at /data/local/docker: $(tail -n 1 "$OUT")"
  run_command y --uninstall
  expect_rc 0
  expect_listing /data/local tmp .velmora-installer.lock

  # What a cut-off --uninstall leaves: the next one finishes the job.
  mkdir -m 0700 "$ROOT/data/local/.velmora-next" "$ROOT/data/local/.velmora-prev"
  run_command y --uninstall
  expect_rc 0
  check "the second uninstall completed" grep -qxF '卸载完成！' "$OUT"
  expect_listing /data/local tmp .velmora-installer.lock

  # No live tree, a kept one with its supervisor running elsewhere: every supervisor is stopped.
  run_installer
  expect_rc 0
  local two=$STATE/payload-two
  cp -a "$SAMPLE_PAYLOAD" "$two"
  VERSION=2.0.0 new_release two || return
  serve_release two "$STATE/release-two" || return
  run_installer
  expect_rc 0
  SUPERVISOR=$(supervisor_pid "")
  mv "$ROOT/data/local/docker" "$ROOT/data/moved"
  run_command y --uninstall
  expect_rc 0
  check "--uninstall stopped the supervisor running from elsewhere" gone "${SUPERVISOR:-0}"
  expect_listing /data/local tmp .velmora-installer.lock
  expect_exists /data/moved/deploy-in-android.sh
}
