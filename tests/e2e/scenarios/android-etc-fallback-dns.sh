# A device with /etc as on stock Android: a hosts file without the mirrors, no resolv.conf, no
# nsswitch.conf. The installer finds both mirrors through its built-in fallback name server
# and installs as on any other device.
DISKS=("usb-disk 40M")
ANDROID_ETC=1

scenario() {
  e2e_start_dns "$STATE" "$E2E_DNS_ADDR" "${CDN_HOST%:*}=127.0.0.2" "${SERVER_HOST%:*}=127.0.0.3" ||
    { fail "the name server stub did not start"; return; }
  run_installer
  expect_rc 0
  expect_output < <(out_installed /mnt/media_rw/usb-disk)
  expect_absent /etc/resolv.conf
  expect_absent /etc/nsswitch.conf
  expect_listing /data/local/docker/bin containerd docker dockerd supervisord
  check "the CDN mirror's name was asked of the fallback server" \
    grep -qx "A ${CDN_HOST%:*} NOERROR" "$STATE/dns.log"
}
