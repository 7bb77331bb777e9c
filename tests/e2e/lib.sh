# shellcheck shell=bash
# Shared pieces of the end-to-end harness and the demo: the test certificates, the installer
# built to trust them, and the sandboxed device. Sourced by bash scripts; defines functions only.

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_SOURCE_DIR=$(cd "$E2E_DIR/../.." && pwd)
E2E_PYTHON=/usr/bin/python3

# Exit status that CTest counts as a skipped test (SKIP_RETURN_CODE).
E2E_SKIP=77

# The sandboxed device's profile, for e2e_setup_root and whatever else wants to know:
#   linux    the build machine's dash and coreutils as the device's shell and tools (/bin, /usr/bin)
#   android  as an Android device: /system/bin/sh is mksh and the commands are toybox's, on
#            Android's PATH with no /bin; cgroup2 at /sys/fs/cgroup with the v1 hierarchies only
#            listed in /proc/cgroups (no devices controller: device control is cgroup2's), and an
#            internal /data (nosuid, nodev) whose /data/local/tmp belongs to the shell user (2000,
#            mode 0771)
# Both have /system/bin/sh, which a release's programs name as their interpreter.
E2E_PROFILE=${E2E_PROFILE:-linux}
E2E_PROFILES="linux android"

# The host's chroot, to start a program on the device with the device's PATH (env -i PATH=...).
E2E_CHROOT=$(command -v chroot)

# e2e_device_path: the PATH an adb shell on the device has.
e2e_device_path() {
  if [ "$E2E_PROFILE" = android ]; then
    echo /product/bin:/apex/com.android.runtime/bin:/apex/com.android.art/bin:/system_ext/bin:/system/bin:/system/xbin:/odm/bin:/vendor/bin:/vendor/xbin
  else
    echo /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  fi
}

# The name server built into the test installer as its only fallback (VELMORA_FALLBACK_DNS); a
# scenario that wants answers starts dns_stub.py there (e2e_start_dns).
E2E_DNS_ADDR=127.0.0.53

# Prints why the sandbox cannot be made on this machine, or nothing when it can.
e2e_unavailable() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "needs root (namespaces, tmpfs and loop-mounted ext4 images)"
    return
  fi
  local tool
  for tool in unshare chroot mount umount losetup mkfs.ext4 ip pkill openssl tar gzip \
    sha256sum; do
    command -v "$tool" >/dev/null 2>&1 || { echo "no $tool on PATH"; return; }
  done
  if [ "$E2E_PROFILE" = android ]; then
    for tool in /usr/bin/mksh /usr/bin/toybox; do
      [ -x "$tool" ] || { echo "no $tool for the Android profile (Debian's mksh and toybox)"; return; }
    done
  fi
  [ -x "$E2E_PYTHON" ] || { echo "no $E2E_PYTHON"; return; }
  if ! unshare --mount --net --pid --fork --mount-proc true 2>/dev/null; then
    echo "cannot create mount, network and pid namespaces (unshare failed)"
    return
  fi
}

# Prints why loop-mounted ext4 disks are unavailable, or nothing when they work.
e2e_loop_unavailable() {
  local img dev
  img=$(mktemp /tmp/velmora-loopcheck.XXXXXX) || { echo "mktemp failed"; return; }
  if ! { truncate -s 8M "$img" && mkfs.ext4 -q -F "$img" >/dev/null 2>&1; }; then
    rm -f "$img"
    echo "mkfs.ext4 failed"
    return
  fi
  if ! dev=$(losetup --find --show "$img" 2>/dev/null); then
    rm -f "$img"
    echo "no free loop device (losetup failed)"
    return
  fi
  losetup -d "$dev"
  rm -f "$img"
}

# e2e_make_pki DIR HOST...: a fresh test CA (DIR/ca.pem, DIR/ca.key) and a server certificate
# for all HOSTs (DIR/server.pem, DIR/server.key). Keys never leave DIR.
e2e_make_pki() {
  local dir=$1
  shift
  local san="" h
  for h in "$@"; do san="${san:+$san,}DNS:$h"; done
  (
    set -e
    umask 077
    cd "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj "/CN=Velmora Test CA $$" -keyout ca.key -out ca.pem \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -subj "/CN=$1" -keyout server.key -out server.csr 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
      "$san" >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.pem 2>/dev/null
    rm -f server.csr server.ext ca.srl
    chmod 644 ca.pem server.pem
  )
}

# e2e_build_installer BUILD_DIR CA_PEM [RELEASE_KEY_PEM]: builds velmora-installer-e2e, the
# installer with CA_PEM as its only trust anchor, in the build tree BUILD_DIR (configured here
# without tests if it is not one yet); given RELEASE_KEY_PEM, velmora-installer-e2e-signed, which
# also requires releases signed with that key. The CA and key are copied to BUILD_DIR/e2e/, so a
# new one only relinks. Prints the binary's path; build output goes to stderr.
e2e_build_installer() {
  local build=$1 ca=$2 key=${3:-} target=velmora-installer-e2e
  mkdir -p "$build/e2e"
  if ! cmp -s "$ca" "$build/e2e/test-ca.pem"; then cp "$ca" "$build/e2e/test-ca.pem"; fi
  if [ -n "$key" ]; then
    if ! cmp -s "$key" "$build/e2e/test-release-key.pem"; then
      cp "$key" "$build/e2e/test-release-key.pem"
    fi
    target=velmora-installer-e2e-signed
  fi
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$E2E_SOURCE_DIR" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVELMORA_BUILD_TESTS=OFF -DVELMORA_FALLBACK_DNS="$E2E_DNS_ADDR" >&2 || return 1
  fi
  cmake --build "$build" --target "$target" >&2 || return 1
  echo "$build/e2e/$target"
}

# e2e_make_release_keys DIR: Ed25519 key pairs for signed releases: DIR/release-key.pem (and
# .pub.pem), the distributor's, and DIR/other-key.pem, someone else's.
e2e_make_release_keys() {
  (
    set -e
    umask 077
    cd "$1"
    openssl genpkey -algorithm ed25519 -out release-key.pem
    openssl pkey -in release-key.pem -pubout -out release-key.pub.pem
    openssl genpkey -algorithm ed25519 -out other-key.pem
  )
}

# e2e_binary_arch FILE: the architecture tag (x86_64 or arm64) of the ELF program FILE, or
# nothing for another machine.
e2e_binary_arch() {
  case "$(LC_ALL=C readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p')" in
    *X86-64*) echo x86_64 ;;
    *AArch64*) echo arm64 ;;
  esac
}

# e2e_host_arch: the architecture tag of this machine.
e2e_host_arch() {
  case "$(uname -m)" in
    x86_64 | amd64) echo x86_64 ;;
    aarch64 | arm64) echo arm64 ;;
  esac
}

# The emulator for arm64 programs on another machine (binfmt_misc is not needed: it is named
# explicitly). The sandbox sees the host's /usr, so the same path works inside it.
E2E_QEMU_ARM64=/usr/bin/qemu-aarch64-static

# e2e_mirror_origin BUILD_DIR NAME: the origin (host or host:port) that the installer in
# BUILD_DIR was built with for VELMORA_MIRROR_CDN or VELMORA_MIRROR_SERVER.
e2e_mirror_origin() {
  sed -n "s|^$2:[A-Z]*=https://||p" "$1/CMakeCache.txt"
}

# e2e_enter_sandbox SCRIPT ARGS...: runs bash SCRIPT ARGS as pid 1 of new namespaces and
# returns its status. Runs in the background and waits, so that a trapped signal gets through at
# once; e2e_kill_sandbox (for the caller's exit trap) then ends everything in the namespaces.
E2E_SANDBOX_PID=
e2e_enter_sandbox() {
  unshare --mount --net --pid --fork --mount-proc --propagation private --kill-child \
    bash "$@" &
  E2E_SANDBOX_PID=$!
  local rc=0
  wait "$E2E_SANDBOX_PID" || rc=$?
  E2E_SANDBOX_PID=
  return "$rc"
}
e2e_kill_sandbox() {
  [ -n "$E2E_SANDBOX_PID" ] || return 0
  kill -KILL "$E2E_SANDBOX_PID" 2>/dev/null
  wait "$E2E_SANDBOX_PID" 2>/dev/null
  E2E_SANDBOX_PID=
}

# e2e_detach_loops FILE...: detaches whatever loop devices are still backed by these images.
e2e_detach_loops() {
  local img dev
  for img in "$@"; do
    [ -e "$img" ] || continue
    for dev in $(losetup -j "$img" -O NAME -n 2>/dev/null); do losetup -d "$dev" 2>/dev/null; done
  done
}

# --- Inside the sandbox ------------------------------------------------------------------------
# The functions below run as pid 1 of fresh mount, network and pid namespaces (see
# e2e_enter_sandbox); whatever they mount disappears with those namespaces.

# e2e_setup_root STATE_DIR: makes the device's file system at STATE_DIR/root and prints nothing.
# Read-only: /usr (and the /bin, /sbin, /lib* links), /etc, /system/bin (the device's sh and, in
# the Android profile, toybox's commands); kernel: /dev, /proc; writable tmpfs: /tmp,
# /mnt/media_rw, /data/local (a directory on a private tmpfs, so /data/local-based storage is not
# ext4, as on many devices' emulated storage). The Android profile has no /bin or /sbin, its own
# /data, cgroups and kernel files (e2e_android_device).
e2e_setup_root() {
  local state=$1 root=$1/root d
  mount --make-rprivate /
  mkdir -p "$root"
  mount -t tmpfs -o mode=0755 sandbox-root "$root"
  for d in bin sbin lib lib32 lib64 libx32; do
    if [ "$E2E_PROFILE" = android ] && { [ "$d" = bin ] || [ "$d" = sbin ]; }; then continue; fi
    if [ -L "/$d" ]; then
      ln -s "$(readlink "/$d")" "$root/$d"
    elif [ -d "/$d" ]; then
      e2e_bind_ro "/$d" "$root/$d"
    fi
  done
  e2e_bind_ro /usr "$root/usr"
  e2e_bind_ro /etc "$root/etc"
  mkdir -p "$root/dev" "$root/proc" "$root/tmp" "$root/mnt/media_rw" "$root/data/local"
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  mount -t tmpfs -o mode=1777 sandbox-tmp "$root/tmp"
  mount -t tmpfs -o mode=0755 media_rw "$root/mnt/media_rw"
  e2e_system_bin "$root"
  if [ "$E2E_PROFILE" = android ]; then
    e2e_android_device "$state"
  else
    mkdir -p "$state/private"
    mount -t tmpfs -o mode=0755 sandbox-data "$state/private"
    mkdir -p "$state/private/data-local"
    mount --bind "$state/private/data-local" "$root/data/local"
  fi
  ip link set lo up
}

# e2e_system_bin ROOT: ROOT/system/bin, read-only: sh (dash, or mksh for Android) and, for
# Android, toybox and a link to it for each of its commands, as Android's /system/bin has them.
e2e_system_bin() {
  local bin=$1/system/bin cmd
  mkdir -p "$bin"
  if [ "$E2E_PROFILE" = android ]; then
    ln -s /usr/bin/mksh "$bin/sh"
    ln -s /usr/bin/toybox "$bin/toybox"
    for cmd in $(/usr/bin/toybox); do
      [ -e "$bin/$cmd" ] || [ "$cmd" = "[" ] || ln -s toybox "$bin/$cmd"
    done
  else
    ln -s /bin/sh "$bin/sh"
  fi
  mount --bind "$bin" "$bin"
  mount -o remount,bind,ro "$bin"
}

# e2e_android_device STATE_DIR: what the Android profile's device has beside its shell and tools:
# an internal /data (tmpfs, nosuid and nodev as Android mounts it; /data/local root's, mode 0751;
# /data/local/tmp the shell user's, 0771); cgroup2 at /sys/fs/cgroup as Android 12 on mounts it,
# mounted in this namespace, with the v1 hierarchies only listed in /proc/cgroups; a kernel
# without the devices controller, as Android's GKI kernels are (the configuration and
# /proc/cgroups bound over /proc's), so that device control is cgroup2's.
e2e_android_device() {
  local state=$1 root=$1/root
  mount -t tmpfs -o mode=0771,nosuid,nodev android-data "$root/data"
  mkdir -m 0751 "$root/data/local"
  mkdir -m 0771 "$root/data/local/tmp"
  chown 2000:2000 "$root/data/local/tmp"
  mkdir -p "$root/sys/fs/cgroup"
  mount -t cgroup2 -o nosuid,nodev,noexec none "$root/sys/fs/cgroup"
  grep -v '^devices[[:space:]]' /proc/cgroups >"$state/android-cgroups"
  mount --bind "$state/android-cgroups" "$root/proc/cgroups"
  if [ -e /proc/config.gz ]; then
    zcat /proc/config.gz |
      sed 's/^CONFIG_CGROUP_DEVICE=y$/# CONFIG_CGROUP_DEVICE is not set/' |
      gzip -n >"$state/android-config.gz"
    mount --bind "$state/android-config.gz" "$root/proc/config.gz"
  fi
}

# e2e_bind_ro DIR TARGET: DIR bound read-only at TARGET (created).
e2e_bind_ro() {
  mkdir -p "$2"
  mount --rbind "$1" "$2"
  mount -o remount,bind,ro "$2"
}

# e2e_add_disk STATE_DIR NAME SIZE [FSTYPE [MOUNT_POINT]]: a new SIZE image formatted FSTYPE
# (ext4) mounted at MOUNT_POINT (/mnt/media_rw/NAME) of the sandbox root. Disks appear in `mount`
# in the order they are added.
e2e_add_disk() {
  local state=$1 name=$2 size=$3 fstype=${4:-ext4} at=${5:-/mnt/media_rw/$2}
  local img=$state/disk-$name.img
  truncate -s "$size" "$img"
  "mkfs.$fstype" -q -F "$img" >/dev/null
  mkdir -p "$state/root$at"
  mount -o loop -t "$fstype" "$img" "$state/root$at"
}

# e2e_set_hosts STATE_DIR HOST ADDRESS...: the sandbox's /etc/hosts maps each HOST to ADDRESS.
e2e_set_hosts() {
  local state=$1
  shift
  {
    echo "127.0.0.1 localhost"
    while [ $# -ge 2 ]; do
      echo "$2 $1"
      shift 2
    done
  } >"$state/hosts"
  mount --bind "$state/hosts" "$state/root/etc/hosts"
}

# e2e_android_etc STATE_DIR: the sandbox's /etc as on a stock Android device: a hosts file that
# names localhost only, no resolv.conf, no nsswitch.conf (instead of e2e_set_hosts).
e2e_android_etc() {
  local etc=$1/root/etc
  mount -t tmpfs -o mode=0755 android-etc "$etc"
  printf '127.0.0.1 localhost\n::1 ip6-localhost\n' >"$etc/hosts"
  mount -o remount,ro "$etc"
}

# e2e_start_dns STATE_DIR ADDRESS NAME=IPV4...: starts dns_stub.py on ADDRESS port 53 in the
# background, answering for these names (log: STATE_DIR/dns.log), and waits until it listens.
e2e_start_dns() {
  local state=$1 addr=$2
  shift 2
  rm -f "$state/dns.ready"
  "$E2E_PYTHON" "$E2E_DIR/dns_stub.py" --bind "$addr" --ready-file "$state/dns.ready" \
    --log "$state/dns.log" "$@" 2>>"$state/dns.log" &
  e2e_wait_ready $! "$state/dns.ready" "$state/dns.log" "name server stub"
}

# e2e_emulate_arm64 STATE_DIR: the sandbox's `uname -m` answers aarch64, as on an arm64 device
# where the installer runs under the emulator; every other use of uname is the real one (the
# profile's). Prints the directory to put first on the installer's PATH.
e2e_emulate_arm64() {
  local dir=$1/root/velmora-e2e/bin real=/usr/bin/uname
  [ "$E2E_PROFILE" = android ] && real=/system/bin/uname
  mkdir -p "$dir"
  cat >"$dir/uname" <<UNAME
#!/system/bin/sh
# The emulated arm64 device's uname.
[ "\$*" = "-m" ] && { echo aarch64; exit 0; }
exec $real "\$@"
UNAME
  chmod 755 "$dir/uname"
  echo /velmora-e2e/bin
}

# e2e_wait_ready PID READY_FILE LOG WHAT: waits up to 5 s for the server PID to write READY_FILE;
# when it does not (or dies first), says that WHAT did not start and shows LOG.
e2e_wait_ready() {
  local pid=$1 ready=$2 log=$3 what=$4 i
  for i in $(seq 100); do
    [ -f "$ready" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "$what did not start:" >&2
  cat "$log" >&2
  return 1
}

# e2e_start_mirror STATE_DIR LABEL ADDRESS PORT RELEASE_DIR PKI_DIR [mirror.py options...]:
# starts a mirror in the background and waits until it listens.
e2e_start_mirror() {
  local state=$1 label=$2 addr=$3 port=$4 release=$5 pki=$6
  shift 6
  rm -f "$state/mirror-$label.ready"
  "$E2E_PYTHON" "$E2E_DIR/mirror.py" --root "$release" --cert "$pki/server.pem" \
    --key "$pki/server.key" --bind "$addr" --port "$port" --ready-file "$state/mirror-$label.ready" \
    --log "$state/mirror-$label.log" "$@" 2>>"$state/mirror-$label.log" &
  e2e_wait_ready $! "$state/mirror-$label.ready" "$state/mirror-$label.log" "mirror $label"
}
