# Upgrades that change the tree's shape: release A, then release B, then A again on a kernel
# without renameat2 and copy_file_range (the two-rename switch and plain copies). Each upgrade
# installs the release exactly as shipped (a file becoming a directory and the reverse, in the
# tree and in bin; links changed, a link becoming a file and the reverse), entries of the same
# kind keep the installed tree's mode and owner, and what the installed tree holds that the
# release does not ship is carried over as copies (owner, mode, times, security attributes),
# never sharing an inode with the previous tree, which stays as it was.
DISKS=("usb-disk 40M")

# payload_a, payload_b: the sample payload with the two shapes.
payload_a() {
  local p=$STATE/payload-a
  cp -a "$SAMPLE_PAYLOAD" "$p"
  echo "swap1 is a file" >"$p/docker/swap1"
  mkdir -p "$p/docker/swap2" "$p/docker/engine-1" "$p/docker/engine-2" "$p/docker/conf" \
    "$p/docker/bin/bindir"
  echo inner >"$p/docker/swap2/inner.txt"
  echo "engine 1" >"$p/docker/engine-1/version"
  echo "engine 2" >"$p/docker/engine-2/version"
  ln -s engine-1 "$p/docker/current"
  echo lib >"$p/docker/libfoo.so.1"
  ln -s libfoo.so.1 "$p/docker/libfoo.so"
  echo '{"a": 1}' >"$p/docker/daemon.json"
  echo "setting=a" >"$p/docker/conf/engine.conf"
  echo "in a directory" >"$p/docker/bin/bindir/file"
  printf '#!/system/bin/sh\necho A uninstall\n' >"$p/docker/uninstall-in-android.sh"
  printf '#!/system/bin/sh\necho binswap A\n' >"$p/arm64_bin/binswap"
  printf '#!/system/bin/sh\necho oldtool\n' >"$p/arm64_bin/oldtool"
  chmod 755 "$p/arm64_bin/binswap" "$p/arm64_bin/oldtool"
  new_release a
}
payload_b() {
  local p=$STATE/payload-b
  cp -a "$SAMPLE_PAYLOAD" "$p"
  mkdir -p "$p/docker/swap1" "$p/docker/engine-1" "$p/docker/engine-2" "$p/docker/conf" \
    "$p/docker/bin/binswap"
  echo "now inside a directory" >"$p/docker/swap1/inner.txt"
  echo "swap2 is a file" >"$p/docker/swap2"
  echo "engine 1" >"$p/docker/engine-1/version"
  echo "engine 2" >"$p/docker/engine-2/version"
  ln -s engine-2 "$p/docker/current"
  echo "lib, a file now" >"$p/docker/libfoo.so"
  ln -s /etc/velmora.json "$p/docker/daemon.json"
  echo "setting=b" >"$p/docker/conf/engine.conf"
  echo "binswap is a directory" >"$p/docker/bin/binswap/file"
  printf '#!/system/bin/sh\necho bindir B\n' >"$p/arm64_bin/bindir"
  chmod 755 "$p/arm64_bin/bindir"
  new_release b
}

# What the user and the engine left in the installed tree.
local_changes() {
  local d=$ROOT/data/local/docker
  chown 1000:1000 "$d/conf/engine.conf"
  chmod 600 "$d/conf/engine.conf"
  mkdir -p "$d/notes"
  echo "written by the engine" >"$d/notes/state"
  chown 2000:2000 "$d/notes/state"
  chmod 640 "$d/notes/state"
  touch -d '2020-02-02 02:02:02' "$d/notes/state"
  "$E2E_PYTHON" -c 'import os, sys; os.setxattr(sys.argv[1], "security.velmora-test", b"label")' \
    "$d/notes/state"
  ln -s state "$d/notes/state-link"
  mkfifo "$d/run/ctl.fifo"
  echo stale >"$d/tmp_bin_extract/stale"
}

# expect_carried PATH: the file came over with its owner, mode, time and security attribute, as
# a copy of the previous tree's.
expect_carried() {
  local live=$ROOT/data/local/docker/$1 prev=$ROOT/data/local/.velmora-prev/docker/$1
  cmp -s "$live" "$prev" || fail "$1 differs from the previous tree's"
  [ "$(stat -c '%u:%g %a %Y' "$live")" = "$(stat -c '%u:%g %a %Y' "$prev")" ] ||
    fail "$1: $(stat -c '%u:%g %a %Y' "$live"), the previous tree's $(stat -c '%u:%g %a %Y' "$prev")"
  [ "$(stat -c %i "$live")" != "$(stat -c %i "$prev")" ] || fail "$1 shares its inode"
  "$E2E_PYTHON" -c 'import os, sys; sys.exit(os.getxattr(sys.argv[1], "security.velmora-test") != b"label")' \
    "$live" 2>/dev/null || fail "$1 lost its security attribute"
}

expect_link() { [ "$(readlink "$ROOT$1")" = "$2" ] || fail "$1 links to '$(readlink "$ROOT$1")', expected '$2'"; }
expect_file() { [ -f "$ROOT$1" ] && [ ! -L "$ROOT$1" ] || fail "$1 is not a regular file"; }

scenario() {
  payload_a || return
  payload_b || return
  serve_release a "$STATE/release-a" || return
  run_installer
  expect_rc 0
  local pid_a
  pid_a=$(supervisor_pid "")
  local_changes

  serve_release b "$STATE/release-b" || return
  run_installer
  expect_rc 0
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    out_manifest
    out_fetched '${ENGINE}'
    out_fetched '${TOOLS}'
    out_supervisor_stopped
    out_unpacked
    out_deployed /mnt/media_rw/usb-disk
  )
  local d=/data/local/docker
  expect_same $d/swap1/inner.txt "$STATE/payload-b/docker/swap1/inner.txt"
  expect_same $d/swap2 "$STATE/payload-b/docker/swap2"
  expect_same $d/bin/binswap/file "$STATE/payload-b/docker/bin/binswap/file"
  expect_same $d/bin/bindir "$STATE/payload-b/arm64_bin/bindir"
  expect_mode $d/bin/bindir 755
  expect_link $d/current engine-2
  expect_file $d/libfoo.so
  expect_same $d/libfoo.so "$STATE/payload-b/docker/libfoo.so"
  expect_link $d/daemon.json /etc/velmora.json
  expect_same $d/conf/engine.conf "$STATE/payload-b/docker/conf/engine.conf"
  [ "$(stat -c '%u:%g %a' "$ROOT$d/conf/engine.conf")" = "1000:1000 600" ] ||
    fail "engine.conf did not keep its owner and mode: $(stat -c '%u:%g %a' "$ROOT$d/conf/engine.conf")"
  expect_carried notes/state
  expect_link $d/notes/state-link state
  expect_same $d/bin/oldtool "$STATE/payload-a/arm64_bin/oldtool"
  expect_absent $d/uninstall-in-android.sh
  expect_absent $d/run/ctl.fifo
  expect_listing $d/tmp_bin_extract arm64_bin
  expect_contains $d/.velmora-release "DOCKER_SHA256=$(sed -n 's/^DOCKER_SHA256=//p' "$STATE/release-b/version.txt")"
  expect_contains $d/.velmora-release "STORAGE_ROOT=/mnt/media_rw/usb-disk"
  # The previous tree is release A as it was left, the FIFO included.
  local p=/data/local/.velmora-prev/docker
  expect_same $p/swap1 "$STATE/payload-a/docker/swap1"
  expect_link $p/current engine-1
  expect_link $p/libfoo.so libfoo.so.1
  expect_same $p/uninstall-in-android.sh "$STATE/payload-a/docker/uninstall-in-android.sh"
  [ -p "$ROOT$p/run/ctl.fifo" ] || fail "the previous tree lost its FIFO"
  expect_listing /data/local/.velmora-next
  local pid_b
  pid_b=$(supervisor_pid "$pid_a")
  check "release B's supervisor runs" alive "${pid_b:-0}"
  check "release A's supervisor was stopped" gone "${pid_a:-0}"

  # Back to A where the exchange and copy_file_range are missing.
  old_kernel
  serve_release a "$STATE/release-a" || return
  run_installer
  new_kernel
  expect_rc 0
  check "the run completed" grep -q '^安装完成！' "$OUT"
  expect_same $d/swap1 "$STATE/payload-a/docker/swap1"
  expect_same $d/swap2/inner.txt "$STATE/payload-a/docker/swap2/inner.txt"
  expect_same $d/bin/binswap "$STATE/payload-a/arm64_bin/binswap"
  expect_same $d/bin/bindir/file "$STATE/payload-a/docker/bin/bindir/file"
  expect_link $d/current engine-1
  expect_link $d/libfoo.so libfoo.so.1
  expect_file $d/daemon.json
  expect_carried notes/state
  expect_same $p/swap1/inner.txt "$STATE/payload-b/docker/swap1/inner.txt"
  expect_listing /data/local/.velmora-next
  local pid_a2
  pid_a2=$(supervisor_pid "$pid_b")
  check "release A's supervisor runs again" alive "${pid_a2:-0}"
}
