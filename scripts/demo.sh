#!/usr/bin/env bash
# The main job in one command: installs what is missing, builds the installer (trusting a test CA
# made for this run), builds the sample release with tools/make-release.sh and runs the whole
# installer against it on a sandboxed device: mount, network and pid namespaces with two
# loop-mounted ext4 disks under /mnt/media_rw, a private /data/local and two local HTTPS mirrors
# under the installer's own mirror names. Its console output is shown as a user sees it on a
# device. Where loop devices are missing, the device has no ext4 disk and the demo answers the
# installer's two questions with "y"; --no-disks shows that path anywhere.
# Needs root; leaves nothing behind but the build directory build/e2e.
#
# Usage: bash scripts/demo.sh [--no-disks]
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/e2e/lib.sh

# --- Inside the sandbox: the device ---------------------------------------------------------------
if [ "${1:-}" = "--inside" ]; then
  work=$2 disks=$3
  state=$work/device root=$work/device/root
  mkdir -p "$state"
  e2e_setup_root "$state"
  mkdir -p "$root/data/local/tmp"
  install -m 0755 "$work/velmora-installer" "$root/data/local/tmp/velmora-installer"
  if [ "$disks" = yes ]; then
    e2e_add_disk "$state" 6A3F-1C20 64M
    e2e_add_disk "$state" 9D41-77E8 128M
  fi
  read -r cdn_host server_host <"$work/hosts"
  e2e_set_hosts "$state" "${cdn_host%:*}" 127.0.0.2 "${server_host%:*}" 127.0.0.3
  port() { [[ "$1" == *:* ]] && echo "${1##*:}" || echo 443; }
  e2e_start_mirror "$state" cdn 127.0.0.2 "$(port "$cdn_host")" "$work/release" "$work/pki"
  e2e_start_mirror "$state" server 127.0.0.3 "$(port "$server_host")" "$work/release" "$work/pki"

  echo "demo: the device's disks (mount | grep /mnt/media_rw):"
  chroot "$root" mount | grep ' on /mnt/media_rw/' | sed 's/^/demo:   /' || echo "demo:   (none)"
  echo "demo: running /data/local/tmp/velmora-installer as root on the device:"
  echo
  run=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
    chroot "$root" /data/local/tmp/velmora-installer)
  if [ "$disks" = yes ]; then
    set +e
    "${run[@]}" </dev/null
    rc=$?
    set -e
  else
    # Answer each "(y/N): " question with "y" once it is shown, as a user would type it.
    mkfifo "$state/stdin"
    { "${run[@]}" <"$state/stdin"; echo $? >"$state/rc"; } | tee "$state/console" &
    pid=$!
    exec 7>"$state/stdin"
    for n in 1 2; do
      until [ "$(grep -o '(y/N): ' "$state/console" 2>/dev/null | wc -l)" -ge "$n" ]; do
        kill -0 "$pid" 2>/dev/null || break 2
        sleep 0.1
      done
      echo "y"
      (echo "y" >&7) 2>/dev/null
    done
    exec 7>&-
    wait "$pid" || true
    rc=$(cat "$state/rc")
  fi
  echo
  echo "demo: the installer exited with status $rc. On the device now:"
  (cd "$root" && ls -l data/local/docker/bin | sed 's/^/demo:   /')
  for f in "$root"/mnt/media_rw/*/docker-data/deployed "$root"/data/local/docker-storage/docker-data/deployed; do
    [ -f "$f" ] || continue
    echo "demo:   ${f#"$root"}:"
    sed 's/^/demo:     /' "$f"
  done
  exit "$rc"
fi

# --- On the host --------------------------------------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: needs root: the sandboxed device is made of Linux namespaces, a tmpfs and" >&2
  echo "loop-mounted ext4 images, and missing packages are installed with apt-get." >&2
  echo "Run it as root: sudo bash scripts/demo.sh" >&2
  exit 1
fi
no_disks=0
case "${1:-}" in
  "") ;;
  --no-disks) no_disks=1 ;;
  *) echo "usage: bash scripts/demo.sh [--no-disks]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
reason=$(e2e_unavailable)
if [ -n "$reason" ]; then
  echo "demo.sh: cannot make the sandboxed device here: $reason" >&2
  exit 1
fi
disks=yes
loop=$(e2e_loop_unavailable)
if [ "$no_disks" -eq 1 ]; then
  echo "demo: --no-disks: the device gets no ext4 disk, and the demo answers the two questions with y"
  disks=no
elif [ -n "$loop" ]; then
  echo "demo: $loop: the device gets no ext4 disk, and the demo answers the two questions with y"
  disks=no
fi

work=$(mktemp -d /tmp/velmora-demo.XXXXXX)
cleanup() {
  e2e_kill_sandbox
  e2e_detach_loops "$work"/device/disk-*.img
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

build=build/e2e
mkdir -p "$work/pki" "$build"
if [ -f "$build/CMakeCache.txt" ]; then
  cdn_host=$(e2e_mirror_origin "$build" VELMORA_MIRROR_CDN)
  server_host=$(e2e_mirror_origin "$build" VELMORA_MIRROR_SERVER)
else
  cdn_host=cdn.velmora.example server_host=dl.velmora.example
fi
e2e_make_pki "$work/pki" "${cdn_host%:*}" "${server_host%:*}"
echo "demo: building the installer (trusting this run's test CA) in $build; the first build takes a minute or two"
if ! installer=$(e2e_build_installer "$build" "$work/pki/ca.pem" 2>"$work/build.log"); then
  cat "$work/build.log" >&2
  echo "demo.sh: building the installer failed" >&2
  exit 1
fi
cp "$installer" "$work/velmora-installer"
echo "$(e2e_mirror_origin "$build" VELMORA_MIRROR_CDN) $(e2e_mirror_origin "$build" VELMORA_MIRROR_SERVER)" \
  >"$work/hosts"
echo "demo: building the sample release"
tools/make-release.sh tools/sample-payload 1.0.0 "$work/release" | sed 's/^/demo:   /'
echo "demo: mirrors https://$(cut -d' ' -f1 "$work/hosts")/binary/velmora and" \
  "https://$(cut -d' ' -f2 "$work/hosts")/binary/velmora serve it inside the sandbox"
echo
set +e
e2e_enter_sandbox "$PWD/scripts/demo.sh" --inside "$work" "$disks"
rc=$?
set -e
exit "$rc"
