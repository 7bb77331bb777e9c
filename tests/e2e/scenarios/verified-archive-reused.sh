# A run that fails after the engine archive was downloaded and verified (the tools archive is
# missing at both mirrors): the next run uses the verified engine archive without a request,
# fetches only the tools archive and installs. An older version's archive left in the cache is
# removed when the downloads start.
DISKS=("usb-disk 40M")
CDN_ARGS=(--not-found "$TOOLS")
SERVER_ARGS=(--not-found "$TOOLS")

scenario() {
  run_installer
  expect_rc 1
  expect_exists "/mnt/media_rw/usb-disk/Cache/installer/$ENGINE"
  echo old >"$ROOT/mnt/media_rw/usb-disk/Cache/installer/docker-0.0.1.tar.gz"

  pkill -f 'mirror.py.*--bind 127.0.0.2' || true
  pkill -f 'mirror.py.*--bind 127.0.0.3' || true
  e2e_start_mirror "$STATE" cdn2 127.0.0.2 "$CDN_PORT" "$RELEASE" "$PKI" ||
    { fail "restarting the CDN mirror"; return; }
  e2e_start_mirror "$STATE" server2 127.0.0.3 "$SERVER_PORT" "$RELEASE" "$PKI" ||
    { fail "restarting the server mirror"; return; }
  run_installer
  expect_rc 0
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    out_manifest
    out_reused '${ENGINE}'
    out_fetched '${TOOLS}'
    out_no_supervisor
    out_unpacked
    out_deployed /mnt/media_rw/usb-disk
  )
  check "the engine archive was not requested again" \
    sh -c "! grep -q 'GET /binary/velmora/$ENGINE ' '$STATE/mirror-cdn2.log' '$STATE/mirror-server2.log'"
  expect_absent "/mnt/media_rw/usb-disk/Cache/installer/docker-0.0.1.tar.gz"
}
