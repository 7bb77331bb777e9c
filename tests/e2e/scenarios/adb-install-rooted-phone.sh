# tools/adb-install.sh onto a retail phone rooted with su: adbd is not root and refuses
# `adb root`, the device's su gives root. The script checks, pushes and runs the installer for
# the device's architecture through su; the PC shows the installer's whole console as it would
# be on the device, and exits with its status.
NATIVE_ONLY=1
# The fake adb's device side is Android's (mksh, toybox) on either profile: one is enough.
PROFILES=linux
DISKS=("usb-disk 40M")
source "$E2E_DIR/adb.sh"

scenario() {
  adb_setup || return
  adb_device su=works
  local dist
  dist=$(adb_release_dir)
  run_adb_install "$dist"
  expect_rc 0
  expect_output < <(
    out_installed /mnt/media_rw/usb-disk
    echo 'velmora-installer exit status: 0'
  )
  check "the script says how it got root" grep -q "root through su" "$ERR"
  # The pushed file, made executable by the script (adbd pushed it 0644); it runs a root-only copy.
  expect_same /data/local/tmp/velmora-installer "$dist/velmora-installer-$ARCH"
  expect_mode /data/local/tmp/velmora-installer 755
  # It ran as root: what it made belongs to root.
  expect_root_owned /data/local/docker /data/local/docker/bin/dockerd \
    /mnt/media_rw/usb-disk/docker-data
  expect_listing /data/local/docker/bin containerd docker dockerd supervisord
  expect_listing /mnt/media_rw/usb-disk/Cache
}
