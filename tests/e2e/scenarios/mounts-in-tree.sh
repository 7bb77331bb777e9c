# A release whose deployment script leaves mounts inside its tree: a tmpfs at docker/scratch and
# a bind mount of a directory of the same disk at docker/shared. Three upgrades, a rollback and an
# uninstall all complete: the mounts are never copied through into a stage (the bound directory's
# big file is not copied, nor counted), never removed through (the bound directory keeps its
# files), and detached before a tree is removed. The last upgrade, the rollback and the uninstall
# run as on a kernel without openat2 and without statx's mount id.
DISKS=("usb-disk 40M")

mount_payload() {
  local p=$STATE/payload-$1
  cp -a "$SAMPLE_PAYLOAD" "$p"
  mv "$p/docker/deploy-in-android.sh" "$p/docker/deploy-sample.sh"
  cat >"$p/docker/deploy-in-android.sh" <<'END'
#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$here/scratch" "$here/shared" /data/local/tmp/shared-src
mounted() { grep -q " $1 " /proc/self/mountinfo; }
mounted "$here/scratch" || mount -t tmpfs scratch "$here/scratch" || exit 1
mounted "$here/shared" || mount --bind /data/local/tmp/shared-src "$here/shared" || exit 1
echo "$0" >"$here/scratch/by"
exec sh "$here/deploy-sample.sh" "$1"
END
  echo "$1" >"$p/docker/release-name"
  VERSION=$2 new_release "$1"
}

mounts_below() { grep -c " $ROOT/data/local/$1" /proc/self/mountinfo; }

# beneath DIR: what the directory DIR below /data/local holds itself, under whatever is mounted on
# it (seen through a bind mount of /data/local without its submounts).
beneath() {
  mkdir -p "$STATE/peek"
  mount --bind "$ROOT/data/local" "$STATE/peek" || return
  ls -A "$STATE/peek/$1" 2>&1
  umount "$STATE/peek"
}

scenario() {
  mkdir -p "$ROOT/data/local/tmp/shared-src"
  echo keep >"$ROOT/data/local/tmp/shared-src/keep"
  head -c $((8 << 20)) /dev/urandom >"$ROOT/data/local/tmp/shared-src/big"
  local v=1 name
  for name in m1 m2 m3 m4; do
    mount_payload "$name" "$v.0.0" || return
    v=$((v + 1))
  done
  for name in m1 m2 m3 m4; do
    [ "$name" = m4 ] && old_kernel_without_mount_id
    serve_release "$name" "$STATE/release-$name" || return
    run_installer
    expect_rc 0
    [ "$(cat "$ROOT/data/local/docker/release-name")" = "$name" ] || fail "$name is not live"
    check "$name: the bound directory keeps its files" test -s "$ROOT/data/local/tmp/shared-src/big"
    [ "$(stat -c %i "$ROOT/data/local/docker/shared/big")" = \
      "$(stat -c %i "$ROOT/data/local/tmp/shared-src/big")" ] ||
      fail "$name: docker/shared is not the bound directory"
    # Under the mounts the new tree has empty directories: nothing was copied through them.
    [ -z "$(beneath docker/shared)$(beneath docker/scratch)" ] ||
      fail "$name: copied through a mount: $(beneath docker/shared) $(beneath docker/scratch)"
    check "$name: no tree set aside" test -z "$(ls -d "$ROOT"/data/local/.velmora-stuck-* 2>/dev/null)"
    grep -q '⚠ 警告' "$OUT" && fail "$name: a warning: $(grep '⚠ 警告' "$OUT")"
  done
  INSTALLER_ARGS=(--rollback)
  run_installer
  expect_rc 0
  [ "$(cat "$ROOT/data/local/docker/release-name")" = m3 ] || fail "the rollback did not bring m3"
  INSTALLER_ARGS=(--uninstall)
  run_installer y
  expect_rc 0
  check "the uninstall completed" grep -qxF '卸载完成！' "$OUT"
  expect_contains /data/local/tmp/shared-src/keep keep
  check "the bound directory's big file is intact" test -s "$ROOT/data/local/tmp/shared-src/big"
  [ "$(mounts_below docker)" = 0 ] || fail "mounts left below /data/local/docker"
  [ "$(mounts_below .velmora)" = 0 ] || fail "mounts left below /data/local/.velmora-*"
  expect_listing /data/local tmp .velmora-installer.lock
}
