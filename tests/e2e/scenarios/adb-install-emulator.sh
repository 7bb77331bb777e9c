# tools/adb-install.sh onto an emulator-like device without adb's shell protocol (older adbd):
# `adb root` restarts adbd as root, every command runs on the device's pseudo-terminal, and the
# installer's exit status comes from the line the script's remote command prints. With no ext4
# disk, the answers given to the script reach the installer's questions. A declined run then
# fails with the installer's status, and the device's installer log (root's only) is fetched
# into the PC's current directory.
NATIVE_ONLY=1
# The fake adb's device side is Android's (mksh, toybox) on either profile: one is enough.
PROFILES=linux
DISKS=("usb-ext2 16M ext2")
source "$E2E_DIR/adb.sh"

scenario() {
  adb_setup || return
  adb_device adb-root=restart shell-v2=no
  local dist
  dist=$(adb_release_dir)
  printf 'y\nyes\n' >"$STATE/answers"
  ADB_STDIN=$STATE/answers run_adb_install "$dist"
  expect_rc 0
  expect_output < <(
    out_banner
    out_internal_accepted
    out_installed_from_root /data/local/docker-storage
    echo 'velmora-installer exit status: 0'
  )
  check "the script says how it got root" grep -q "root through adbd" "$ERR"
  expect_root_owned /data/local/docker-storage/docker-data /data/local/docker/bin/dockerd

  # Declined: the installer's status 1. Its log is root's, as the installer leaves it.
  printf 'log of the declined run\n' >"$ROOT/data/local/tmp/velmora-installer.log"
  chmod 600 "$ROOT/data/local/tmp/velmora-installer.log"
  printf 'n\n' >"$STATE/answers"
  ADB_STDIN=$STATE/answers run_adb_install "$dist"
  expect_rc 1
  check "the installer's refusal is shown" grep -q '✗ 错误: 未检测到硬盘挂载点' "$OUT"
  local logs=("$PC"/cwd/velmora-installer-*.log)
  if [ ${#logs[@]} -ne 1 ] || [ ! -f "${logs[0]}" ]; then
    fail "no single fetched log in the PC's directory: ${logs[*]}"
  else
    expect_same /data/local/tmp/velmora-installer.log "${logs[0]}"
    check "the script says where the log is" grep -qF "is in ${logs[0]}" "$ERR"
  fi
}
