# A shelf with no network, installed from one download: fetch-release.sh fills a directory of the
# PC once from the mirrors that BUILDINFO names (curl over the PC's trust store: here the test CA
# as CURL_CA_BUNDLE), then tools/adb-install.sh --from DIR --all installs the real installer on
# three sandboxed devices (each with its own /data/local, one through su) while both mirrors
# close every connection, logging each: none reaches them. The copies on the devices are removed
# afterwards. Refused: a DIR whose archive does not match its version.txt (before anything is
# pushed anywhere), and a device whose /data has no room for the release (before anything is
# pushed to it).
NATIVE_ONLY=1
# The real installer on the devices: Android's /data and layout around it.
PROFILES=android
source "$E2E_DIR/adb.sh"

not_in() { ! grep -q -- "$1" "$2"; }

scenario() {
  adb_setup || return
  local dist rel=$PC/release s dl
  dist=$(adb_release_dir)
  # The PC looks the mirrors up as the sandbox names them.
  mount --bind "$STATE/hosts" /etc/hosts
  (cd "$PC/cwd" && env -i PATH=/usr/bin:/bin CURL_CA_BUNDLE="$PKI/ca.pem" \
    sh "$dist/fetch-release.sh" "$rel" >"$STATE/fetch.out" 2>"$STATE/fetch.err")
  check "fetch-release.sh succeeded" test $? -eq 0
  for f in version.txt "$ENGINE" velmora-bin-$VERSION-arm64.tar.gz velmora-bin-$VERSION-x86_64.tar.gz; do
    check "fetched $f as published" cmp -s "$RELEASE/$f" "$rel/$f"
  done
  check "no signature in an unkeyed release directory" test ! -e "$rel/version.txt.sig"
  check "the command to use it" grep -q -- "adb-install.sh --from $rel" "$STATE/fetch.err"
  # Again, under mksh: what is there and matches is kept, nothing fetched.
  : >"$STATE/mirror-cdn.log"
  (cd "$PC/cwd" && env -i PATH=/usr/bin:/bin CURL_CA_BUNDLE="$PKI/ca.pem" \
    mksh "$dist/fetch-release.sh" "$rel" >/dev/null 2>"$STATE/fetch2.err")
  check "a second fill succeeded" test $? -eq 0
  check "a second fill fetches only the manifest" \
    test "$(grep -c 'sending ' "$STATE/mirror-cdn.log")" = 1

  # From here on the mirrors close every connection.
  pkill -f "$E2E_DIR/mirror.py" || true
  local i
  for i in $(seq 200); do pgrep -f "$E2E_DIR/mirror.py" >/dev/null || break; sleep 0.02; done
  e2e_start_mirror "$STATE" cdn-refusing 127.0.0.2 "$CDN_PORT" "$RELEASE" "$PKI" --refuse
  e2e_start_mirror "$STATE" server-refusing 127.0.0.3 "$SERVER_PORT" "$RELEASE" "$PKI" --refuse

  # Three devices without an ext4 disk: the internal storage accepted with --answers.
  adb_device devices= target=none
  : >"$ADB_CONF/devices"
  adb_serial SHELF01 device uid=0 "arch=$(uname -m)"
  adb_serial SHELF02 device su=works "arch=$(uname -m)"
  adb_serial SHELF03 device uid=0 "arch=$(uname -m)"
  run_adb_install "$dist" --from "$rel" --all -j 1 --answers y,y
  expect_rc 0
  for s in SHELF01 SHELF02 SHELF03; do
    grep -qE "^$s .* installed$" "$OUT" || fail "$s: no row saying installed"
    dl=$ADB_CONF/serials/$s/data-local
    check "$s: installed" cmp -s "$dl/docker/deploy-in-android.sh" \
      "$SAMPLE_PAYLOAD/docker/deploy-in-android.sh"
    check "$s: the release's copies removed" test ! -e "$dl/.velmora-release"
    check "$s: the pushed file removed" test ! -e "$dl/tmp/velmora-release.push"
    check "$s: read from the copies" grep -q "⏳ 读取本地文件 /data/local/.velmora-release/$ENGINE..." \
      "$PC"/cwd/adb-install-$s-*.log
  done
  check "the release checked on the PC first" grep -q "checked the release $VERSION in $rel" "$ERR"
  check "no connection reached a mirror" not_in . "$STATE/mirror-cdn-refusing.log"
  check "no connection reached a mirror" not_in . "$STATE/mirror-server-refusing.log"
  [ "$failures" -eq 0 ] || { sed 's/^/    err| /' "$ERR"; sed 's/^/    out| /' "$OUT"; }

  # An archive that does not match version.txt (the PC's shell mksh): refused before anything is
  # pushed anywhere.
  cp -a "$rel" "$PC/release-bad"
  printf 'X' >>"$PC/release-bad/velmora-bin-$VERSION-$ARCH.tar.gz"
  rm -f "$ADB_CONF/commands"
  ADB_SH=mksh run_adb_install "$dist" --from "$PC/release-bad" --all
  expect_rc 1
  check "the refusal names the archive" \
    grep -q "release-bad/velmora-bin-$VERSION-$ARCH.tar.gz does not match version.txt" "$ERR"
  check "nothing asked of any device" test ! -s "$ADB_CONF/commands"

  # A device whose /data has 40 KB free (the PC's shell bash): refused before anything is pushed
  # to it.
  adb_device devices= target=none
  : >"$ADB_CONF/devices"
  adb_serial FULL01 device uid=0 "arch=$(uname -m)" 'data-statfs=4096 262144 10'
  ADB_SH=bash run_adb_install "$dist" --from "$rel" -s FULL01
  expect_rc 1
  check "the refusal says how much room there is" \
    grep -q 'FULL01 has 0 MB free on /data, and the release needs [0-9]* MB there' "$ERR"
  dl=$ADB_CONF/serials/FULL01/data-local
  check "nothing pushed to it" test -z "$(ls -A "$dl/tmp")"
  check "no connection reached a mirror" not_in . "$STATE/mirror-cdn-refusing.log"
  [ "$failures" -eq 0 ] || sed 's/^/    err| /' "$ERR"
}
