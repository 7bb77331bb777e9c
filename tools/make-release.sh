#!/usr/bin/env bash
# Builds a Velmora release directory, ready to be served under /binary/velmora on both mirrors,
# from a payload directory. Run with --help for the layouts.
set -euo pipefail

# What a container engine cannot start a container without: the namespaces, cgroups, device
# control (the v1 devices controller, or cgroup2 with CGROUP_BPF: the installer reads either name
# as that one need, met either way) and POSIX message queues (every container gets /dev/mqueue).
# The installer's own blocking list is the same.
default_features="NAMESPACES PID_NS IPC_NS UTS_NS NET_NS CGROUPS CGROUP_DEVICE CGROUP_BPF POSIX_MQUEUE"

usage() {
  cat <<EOF
Usage: tools/make-release.sh [--force] [--sign-key KEY.pem] [--kernel-features LIST]
                             PAYLOAD_DIR VERSION OUT_DIR

Builds the release VERSION from PAYLOAD_DIR into OUT_DIR (created if missing). Serve the
files of OUT_DIR as they are under /binary/velmora on both mirrors.

PAYLOAD_DIR holds:
  docker/                   the engine tree, unpacked on the device into /data/local/docker;
                            it must contain deploy-in-android.sh, a regular file (not a
                            symbolic link), which the installer runs as
                            "sh deploy-in-android.sh <storage root>" (exit 0 = installed);
                            optional, also regular files where present:
                            healthcheck-in-android.sh, run the same way right after
                            the deployment script succeeded (within 120 s); a
                            failure or time-out counts as a failed deployment, and
                            the previous installation is restored;
                            uninstall-in-android.sh, run as "sh uninstall-in-android.sh
                            <storage root>" by "velmora-installer --uninstall" before
                            the tree is removed: undoes what the deployment script set
                            up outside the tree (a boot hook, ...)
  arm64_bin/                the programs placed in /data/local/docker/bin (mode 0755), for
                            both architectures; a supervisor, if any, is bin/supervisord and
                            must answer "supervisord ctl stop all"
  arm64_bin-x86_64/         optional: used instead of arm64_bin/ for the x86_64 archive
  arm64_bin-arm64/          optional: used instead of arm64_bin/ for the arm64 archive
Only regular files, directories and symbolic links are installed from the archives. In
arm64_bin/ only plain files at the top level are moved to the bin directory; the rest stays in
/data/local/docker/tmp_bin_extract.

OUT_DIR receives:
  docker-VERSION.tar.gz                  everything under docker/
  velmora-bin-VERSION-x86_64.tar.gz      everything under arm64_bin/ (x86_64 programs)
  velmora-bin-VERSION-arm64.tar.gz       everything under arm64_bin/ (arm64 programs)
  version.txt                            VERSION, DOCKER_SHA256, BIN_X86_64_SHA256 and
                                         BIN_ARM64_SHA256 of the three archives,
                                         KERNEL_FEATURES (see --kernel-features),
                                         then the archives' sizes in bytes:
                                         DOCKER_SIZE, BIN_X86_64_SIZE, BIN_ARM64_SIZE
  version.txt.sig                        with --sign-key: the Ed25519 signature of
                                         version.txt (64 raw bytes); an installer built
                                         with release keys needs it

VERSION is one plain name segment of at most 128 letters, digits and . _ + - (for example
27.5.1); the installer refuses any other.
Hard links in the payload are packed as separate copies (the installer skips hard-link
entries); device files, FIFOs and sockets are refused.
The archives are reproducible: entries sorted by name, owner root, modification time from
SOURCE_DATE_EPOCH (default 0), no time stamp in the gzip header.

Options:
  --kernel-features LIST
              the kernel options (names without CONFIG_, separated by blanks or commas, at
              most 64 of at most 64 upper-case letters, digits and _) that the release's
              engine cannot start a container without, written to version.txt as
              KERNEL_FEATURES (signed with it). An installer stops a first installation,
              before downloading the archives, on a device whose kernel certainly lacks one
              of them. Default (what no container starts without):
                ${default_features}
              An empty LIST writes no KERNEL_FEATURES line (nothing is checked against the
              release); installers older than the key ignore it
  --sign-key KEY.pem
              sign version.txt with this Ed25519 private key (PEM). Make a key pair with
                openssl genpkey -algorithm ed25519 -out key.pem &&
                  openssl pkey -in key.pem -pubout -out key.pub.pem
              and build the installer with -DVELMORA_RELEASE_KEY=key.pub.pem. Without it
              the release is unsigned, and a version.txt.sig left in OUT_DIR is removed
  --force     build even when docker/deploy-in-android.sh is missing (for tests only: the
              installer stops at [5/5] on such a release); a script that is a symbolic
              link or not a regular file is refused all the same
  -h, --help  show this text
EOF
}

die() {
  echo "make-release: $*" >&2
  exit 1
}

force=0
sign_key=""
features=$default_features
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --force) force=1 ;;
    --kernel-features)
      [ $# -ge 2 ] || die "--kernel-features needs a list (empty for none)"
      features=$2
      shift
      ;;
    --sign-key)
      [ $# -ge 2 ] || die "--sign-key needs a key file"
      sign_key=$2
      shift
      ;;
    --) shift; args+=("$@"); break ;;
    -*) usage >&2; die "unknown option: $1" ;;
    *) args+=("$1") ;;
  esac
  shift
done
[ ${#args[@]} -eq 3 ] || { usage >&2; exit 2; }
payload=${args[0]}
version=${args[1]}
out=${args[2]}

for tool in tar gzip sha256sum; do
  command -v "$tool" >/dev/null || die "$tool is needed"
done
if [ -n "$sign_key" ]; then
  command -v openssl >/dev/null || die "openssl is needed to sign"
  { [ -f "$sign_key" ] && [ -r "$sign_key" ]; } || die "$sign_key: no such readable file"
  key_text=$(openssl pkey -in "$sign_key" -noout -text 2>/dev/null) || key_text=""
  [[ "$key_text" == "ED25519 Private-Key:"* ]] ||
    die "$sign_key is not an Ed25519 private key in PEM form"
fi
[[ "$version" =~ ^[A-Za-z0-9._+-]+$ && "$version" != "." && "$version" != ".." ]] ||
  die "VERSION must be letters, digits and . _ + - only: got '$version'"
[ ${#version} -le 128 ] || die "VERSION is longer than 128 characters"
# The installer refuses a manifest whose list it cannot read: refuse it here first.
feature_list=()
IFS=$', \t\n' read -r -a names <<<"$features" || true
for name in ${names[@]+"${names[@]}"}; do
  [ -n "$name" ] || continue
  [[ "$name" =~ ^[A-Z0-9_]{1,64}$ && "$name" != CONFIG_* ]] ||
    die "--kernel-features: '$name' is not a kernel option name without CONFIG_ (upper-case letters, digits and _, at most 64)"
  printf '%s\n' "${feature_list[@]}" | grep -qx -- "$name" || feature_list+=("$name")
done
[ ${#feature_list[@]} -le 64 ] || die "--kernel-features: more than 64 names"
[ -d "$payload/docker" ] || die "$payload/docker: no such directory"
# The installer runs the script only as a regular file reached without a link: refuse anything
# else here, also with --force, which only tolerates a missing script.
script="$payload/docker/deploy-in-android.sh"
if [ -L "$script" ]; then
  die "$script is a symbolic link: the installer refuses it; put the script itself there"
elif [ -e "$script" ] && [ ! -f "$script" ]; then
  die "$script is not a regular file: the installer refuses it; put the script itself there"
elif [ ! -e "$script" ] && [ "$force" -eq 0 ]; then
  die "$script is missing (the installer needs it; --force to build anyway)"
fi
# The optional scripts the installer runs from the tree, when a release ships them: the same.
for optional in healthcheck-in-android.sh uninstall-in-android.sh; do
  script="$payload/docker/$optional"
  if [ -L "$script" ]; then
    die "$script is a symbolic link: the installer refuses it; put the script itself there"
  elif [ -e "$script" ] && [ ! -f "$script" ]; then
    die "$script is not a regular file: the installer refuses it; put the script itself there"
  fi
done
bin_dir() {  # the payload directory packed as arm64_bin/ for architecture tag $1
  if [ -d "$payload/arm64_bin-$1" ]; then
    echo "$payload/arm64_bin-$1"
  elif [ -d "$payload/arm64_bin" ]; then
    echo "$payload/arm64_bin"
  else
    die "$payload/arm64_bin (or arm64_bin-$1): no such directory"
  fi
}
x86_bin=$(bin_dir x86_64)
arm_bin=$(bin_dir arm64)

# Only regular files, directories and symbolic links reach the device.
for dir in "$payload/docker" "$x86_bin" "$arm_bin"; do
  special=$(find "$dir" \( -type b -o -type c -o -type p -o -type s \) -print -quit)
  [ -z "$special" ] ||
    die "$special: device files, FIFOs and sockets cannot be installed; remove it from the payload"
done
for tag in x86_64 arm64; do
  dir=$(bin_dir "$tag")
  if [ -z "$(find "$dir" -mindepth 1 -maxdepth 1 ! -type d ! -name '.*' -print -quit)" ]; then
    echo "make-release: warning: $dir holds no programs: the $tag archive installs nothing into bin" >&2
  fi
done

mkdir -p "$out"
tmp=$(mktemp -d "$out/.make-release.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# pack DIR NAME ARCHIVE: DIR's contents as the top directory NAME of a gzip-compressed tar.
pack() {
  local dir=$1 name=$2 archive=$3
  tar --create --format=gnu --sort=name --numeric-owner --owner=0 --group=0 --hard-dereference \
    --mtime="@${SOURCE_DATE_EPOCH:-0}" --mode='go-w' \
    --directory="$dir" --transform="s,^\.,$name,S" . | gzip -9 -n >"$archive"
}

engine="docker-$version.tar.gz"
pack "$payload/docker" docker "$tmp/$engine"
pack "$x86_bin" arm64_bin "$tmp/velmora-bin-$version-x86_64.tar.gz"
pack "$arm_bin" arm64_bin "$tmp/velmora-bin-$version-arm64.tar.gz"

digest() { sha256sum "$1" | cut -d' ' -f1; }
# The sizes bound each download (installers that do not know the keys ignore them).
size() { local n; n=$(wc -c <"$1") && echo $((n)); }
{
  echo "VERSION=$version"
  echo "DOCKER_SHA256=$(digest "$tmp/$engine")"
  echo "BIN_X86_64_SHA256=$(digest "$tmp/velmora-bin-$version-x86_64.tar.gz")"
  echo "BIN_ARM64_SHA256=$(digest "$tmp/velmora-bin-$version-arm64.tar.gz")"
  [ ${#feature_list[@]} -eq 0 ] || echo "KERNEL_FEATURES=${feature_list[*]}"
  echo "DOCKER_SIZE=$(size "$tmp/$engine")"
  echo "BIN_X86_64_SIZE=$(size "$tmp/velmora-bin-$version-x86_64.tar.gz")"
  echo "BIN_ARM64_SIZE=$(size "$tmp/velmora-bin-$version-arm64.tar.gz")"
} >"$tmp/version.txt"

# The signature over the manifest's exact bytes, made before anything is published.
if [ -n "$sign_key" ]; then
  openssl pkeyutl -sign -rawin -inkey "$sign_key" -in "$tmp/version.txt" -out "$tmp/version.txt.sig" ||
    die "signing version.txt failed"
fi

# The manifest goes last, so a mirror syncing OUT_DIR never names archives it does not have yet.
for f in "$engine" "velmora-bin-$version-x86_64.tar.gz" "velmora-bin-$version-arm64.tar.gz" \
  version.txt; do
  chmod 644 "$tmp/$f"
  mv -f "$tmp/$f" "$out/$f"
done
if [ -n "$sign_key" ]; then
  chmod 644 "$tmp/version.txt.sig"
  mv -f "$tmp/version.txt.sig" "$out/version.txt.sig"
else
  rm -f "$out/version.txt.sig"
fi
echo "release $version in $out:"
(cd "$out" && ls -l "$engine" "velmora-bin-$version-x86_64.tar.gz" \
  "velmora-bin-$version-arm64.tar.gz" version.txt)
