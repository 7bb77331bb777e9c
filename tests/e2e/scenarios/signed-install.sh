# An installer built with the release key installs a release signed with it: the usual console,
# line for line, with the signature fetched from the mirror that served version.txt.
DISKS=("usb-disk 40M")
RELEASE=$RELEASE_SIGNED
INSTALLER=$SIGNED_INSTALLER

scenario() {
  run_installer
  expect_rc 0
  expect_output < <(out_installed /mnt/media_rw/usb-disk)
  check "the CDN mirror served the signature" \
    grep -q 'GET /binary/velmora/version.txt.sig HTTP/1.1" 200' "$STATE/mirror-cdn.log"
  if grep -q 'GET ' "$STATE/mirror-server.log"; then fail "the file server mirror was asked"; fi
  expect_same /data/local/docker/deploy-in-android.sh "$SAMPLE_PAYLOAD/docker/deploy-in-android.sh"
  expect_listing /mnt/media_rw/usb-disk/Cache
}
