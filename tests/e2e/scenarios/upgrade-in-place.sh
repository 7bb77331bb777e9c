# Upgrades on a /data/local of 16 MiB (a tmpfs of its own), where two trees of 7 MiB do not fit:
# one warning line, and the release is installed in place as before, its links replacing the old
# ones. A release that turns a file into a directory cannot be installed that way: it is refused
# before anything is stopped. An engine archive of two gzip members, whose trailer names the
# last member's small size alone, is measured by its headers and refused for want of room. A
# /data/local/docker that is a mount point of its own is installed in place too.
DISKS=("usb-disk 120M")
INSTALLER_AT=/tmp/velmora-installer  # not on the small /data/local

# payload NAME LINK: the sample payload with seven files of 1 MiB (random), docker/current
# linking to LINK and docker/swap1 a file.
payload() {
  local p=$STATE/payload-$1 i
  cp -a "$SAMPLE_PAYLOAD" "$p"
  mkdir -p "$p/docker/data" "$p/docker/engine-1" "$p/docker/engine-2"
  for i in 1 2 3 4 5 6 7; do head -c 1048576 /dev/urandom >"$p/docker/data/file$i"; done
  ln -s "$2" "$p/docker/current"
  echo "a file" >"$p/docker/swap1"
}

tree_digest() {
  (cd "$ROOT/data/local/docker" && find . -path ./run -prune -o -printf '%p %y %m %s %l\n' |
    LC_ALL=C sort) | sha256sum
}

scenario() {
  mount -t tmpfs -o size=16m,mode=0755 small-data-local "$ROOT/data/local"
  mkdir -p "$ROOT/data/local/tmp"
  payload a engine-1 && new_release a || return
  payload b engine-2 && new_release b || return
  local p=$STATE/payload-clash
  payload clash engine-2
  rm "$p/docker/swap1" && mkdir "$p/docker/swap1" && echo inner >"$p/docker/swap1/inner"
  new_release clash || return

  serve_release a "$STATE/release-a" || return
  run_installer
  expect_rc 0
  local pid
  pid=$(supervisor_pid "")

  # Room for one tree only: in place, with the release's links.
  serve_release b "$STATE/release-b" || return
  run_installer
  expect_rc 0
  check "one warning says the previous installation cannot be kept" grep -qxF \
    "⚠ 警告: /data/local 空间不足以保留之前的安装，将直接覆盖安装" "$OUT"
  check "the run completed" grep -q '^安装完成！' "$OUT"
  [ "$(readlink "$ROOT/data/local/docker/current")" = engine-2 ] || fail "current was not replaced"
  expect_same /data/local/docker/data/file7 "$STATE/payload-b/docker/data/file7"
  expect_absent /data/local/.velmora-prev/docker
  pid=$(supervisor_pid "$pid")
  local before
  before=$(tree_digest)

  # A file that becomes a directory: refused before anything is stopped.
  serve_release clash "$STATE/release-clash" || return
  run_installer
  expect_rc 1
  check "the clash is refused" grep -qxF "✗ 错误: 解压失败: /data/local/docker/swap1: the release changes its kind, which an installation in place cannot do; free room for a second copy of /data/local/docker" "$OUT"
  check "clash: nothing was stopped" sh -c "! grep -q '^\[3.5/5\]' '$OUT'"
  check "clash: the supervisor still runs" alive "${pid:-0}"
  [ "$(tree_digest)" = "$before" ] || fail "clash: the installed tree changed"

  # Two gzip members: 12 MiB of zeros in the first (a few KiB compressed), and in the second the
  # last 512 KiB of the tar, compressible text: the trailer's size alone (times eight on 4 KiB
  # blocks) would seem to fit.
  local big=$STATE/payload-big d=$STATE/release-big
  cp -a "$SAMPLE_PAYLOAD" "$big"
  head -c $((12 << 20)) /dev/zero >"$big/docker/big"
  head -c 400000 /dev/urandom | base64 >"$big/docker/zz-text"
  cp -a "$STATE/release-b" "$d"
  (cd "$big" && find docker ! -name zz-text | LC_ALL=C sort && echo docker/zz-text) |
    tar -cf "$STATE/big.tar" --owner=0 --group=0 --no-recursion -C "$big" -T -
  local size cut
  size=$(stat -c %s "$STATE/big.tar")
  cut=$((size - 524288))
  { head -c "$cut" "$STATE/big.tar" | gzip -9; tail -c +$((cut + 1)) "$STATE/big.tar" | gzip -9; } \
    >"$d/$ENGINE"
  sed -i "s/^DOCKER_SHA256=.*/DOCKER_SHA256=$(sha256sum "$d/$ENGINE" | cut -d' ' -f1)/" \
    "$d/version.txt"
  rm -f "$d/version.txt.sig"
  [ "$(stat -c %s "$d/$ENGINE")" -lt 524288 ] || fail "the two-member archive is not small enough"
  serve_release big "$d" || return
  run_installer
  expect_rc 1
  check "the two-member archive is refused for room" grep -qE \
    '^✗ 错误: 空间不足: /data/local 需要 1[2-9] MB，可用 [0-9]+ MB$' "$OUT"
  check "big: the supervisor still runs" alive "${pid:-0}"
  [ "$(tree_digest)" = "$before" ] || fail "big: the installed tree changed"

  # A docker directory mounted on its own (a bind mount of itself): in place.
  mount --bind "$ROOT/data/local/docker" "$ROOT/data/local/docker"
  serve_release a "$STATE/release-a" || return
  run_installer
  expect_rc 0
  check "one warning names the mount point" grep -qxF \
    "⚠ 警告: /data/local/docker 是单独挂载的文件系统，无法保留之前的安装，将直接覆盖安装" "$OUT"
  [ "$(readlink "$ROOT/data/local/docker/current")" = engine-1 ] || fail "current was not replaced"
  umount -l "$ROOT/data/local/docker"
}
