# An installer built without a release key reads a signed release like any other: the usual
# console, and no request for the signature.
DISKS=("usb-disk 40M")
RELEASE=$RELEASE_SIGNED

scenario() {
  run_installer
  expect_rc 0
  expect_output < <(out_installed /mnt/media_rw/usb-disk)
  if grep -q 'version.txt.sig' "$STATE"/mirror-*.log; then fail "the signature was asked for"; fi
}
