# tools/adb-install.sh while another process of the shell user renames a program of its own over
# the pushed /data/local/tmp/velmora-installer the moment each SHA-256 check has its answer, in
# both root modes: through su on a retail phone, then with adbd as root (over that installation).
# What it swaps in never runs, as root or at all: the real installer runs from its copy in the
# root-only directory and installs both times.
NATIVE_ONLY=1
# The fake adb's device side is Android's (mksh, toybox) on either profile: one is enough.
PROFILES=linux
DISKS=("usb-disk 40M")
source "$E2E_DIR/adb.sh"

scenario() {
  adb_setup || return
  local dist copy=/data/local/.velmora-installer-bin
  dist=$(adb_release_dir)
  adb_device su=works swap-after-check=1
  run_adb_install "$dist"
  expect_rc 0
  expect_output < <(
    out_installed /mnt/media_rw/usb-disk
    echo 'velmora-installer exit status: 0'
  )
  check "the script says how it got root" grep -q "root through su" "$ERR"
  # Checked once after the copy, once more just before the run: swapped after each.
  expect_swap_never_ran 2
  expect_root_owned "$copy" "$copy/velmora-installer" /data/local/docker/bin/dockerd \
    /mnt/media_rw/usb-disk/docker-data
  expect_mode "$copy" 700
  expect_same "$copy/velmora-installer" "$dist/velmora-installer-$ARCH"

  adb_device uid=0 swap-after-check=1
  run_adb_install "$dist"
  expect_rc 0
  check "the installer installed again" grep -q '安装完成！' "$OUT"
  check "the script says how it got root" grep -q "root through adbd" "$ERR"
  expect_swap_never_ran 2
  expect_same "$copy/velmora-installer" "$dist/velmora-installer-$ARCH"
}
