# Reinstalls onto a /data/local of 16 MiB (a tmpfs of its own). A release of 11 MiB over one of
# 10 MiB fits only because the files it replaces give their room back: it installs. A release of
# 20 MiB does not fit: the run stops after the downloads with the room it needs and the room there
# is, before anything is stopped or unpacked; the old files and the running supervisor stay.
DISKS=("usb-disk 120M")
INSTALLER_AT=/tmp/velmora-installer  # not on the small /data/local

# payload_with NAME MIB...: the sample payload plus docker/data/file1... of these sizes (random).
payload_with() {
  local name=$1 i=0 mib
  shift
  cp -a "$SAMPLE_PAYLOAD" "$STATE/payload-$name"
  mkdir -p "$STATE/payload-$name/docker/data"
  for mib in "$@"; do
    i=$((i + 1))
    head -c "$((mib << 20))" /dev/urandom >"$STATE/payload-$name/docker/data/file$i"
  done
  new_release "$name"
}

# tree_digest: the names, modes and contents below /data/local/docker.
tree_digest() {
  (cd "$ROOT/data/local/docker" && find . -printf '%p %m %s\n' | LC_ALL=C sort &&
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum) | sha256sum
}

scenario() {
  mount -t tmpfs -o size=16m,mode=0755 small-data-local "$ROOT/data/local"
  mkdir -p "$ROOT/data/local/tmp"
  payload_with ten 1 1 1 1 1 1 1 1 1 1 || return
  payload_with eleven 1 1 1 1 1 1 1 1 1 1 1 || return
  payload_with big 20 || return

  serve_release ten "$STATE/release-ten" || return
  run_installer
  expect_rc 0
  local old pid before
  old=$(supervisor_pid "")
  serve_release eleven "$STATE/release-eleven" || return
  run_installer
  expect_rc 0
  check "the eleven-file release installed" grep -q '^安装完成！' "$OUT"
  expect_same /data/local/docker/data/file11 "$STATE/payload-eleven/docker/data/file11"
  expect_same /data/local/docker/data/file1 "$STATE/payload-eleven/docker/data/file1"
  pid=$(supervisor_pid "$old")
  check "a supervisor runs" alive "${pid:-0}"
  before=$(tree_digest)

  serve_release big "$STATE/release-big" || return
  run_installer
  expect_rc 1
  local line
  line=$(tail -n 1 "$OUT")
  if [[ "$line" =~ ^✗\ 错误:\ 空间不足:\ /data/local\ 需要\ ([0-9]+)\ MB，可用\ ([0-9]+)\ MB$ ]]; then
    local need=${BASH_REMATCH[1]} free=${BASH_REMATCH[2]} df_free
    df_free=$(($(stat -f -c '%a * %S' "$ROOT/data/local") >> 20))
    [ "$need" -ge 20 ] && [ "$need" -le 24 ] || fail "needed $need MB for a 20 MiB release"
    [ "$free" -eq "$df_free" ] || fail "free $free MB, but the file system has $df_free MB"
    export NEED_MB=$need FREE_MB=$free
  else
    fail "the last line is not the room failure: $line"
  fi
  # A download that takes more than a second (under the emulator) shows more progress lines.
  grep -v '^   进度: ' "$OUT" >"$OUT.rest"
  expect_output "$OUT.rest" < <(
    {
      out_banner
      out_root /mnt/media_rw/usb-disk
      out_manifest
      out_fetched '${ENGINE}'
      out_fetched '${TOOLS}'
      echo '✗ 错误: 空间不足: /data/local 需要 ${NEED_MB} MB，可用 ${FREE_MB} MB'
    } | grep -v '^   进度: '
  )
  check "the supervisor (pid $pid) still runs" alive "${pid:-0}"
  [ "$(tree_digest)" = "$before" ] || fail "the installed tree changed"
  expect_listing /mnt/media_rw/usb-disk/Cache/installer "$ENGINE" "$TOOLS" version.txt
}
