#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages: the native toolchain and
# libraries, the arm64 cross toolchain with the :arm64 libraries and qemu to run what it builds,
# clang for the sanitizer and fuzzing builds. Idempotent: does nothing when everything is already
# there. Needs root (or sudo) only when something is missing.
#
# Usage: bash scripts/install-deps.sh [--bench]   (--bench adds nginx, curl, aria2, GNU time, igzip)
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config file binutils
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev zlib1g-dev libarchive-dev libc-ares-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  nasm dpkg-dev
  ca-certificates openssl
  e2fsprogs util-linux mount iproute2 procps tar gzip python3 mksh toybox
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static
  libc6-dev:arm64 libstdc++-12-dev:arm64
  libboost1.81-dev:arm64 libboost-url1.81-dev:arm64
  libssl-dev:arm64 zlib1g-dev:arm64 libarchive-dev:arm64 libc-ares-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
)
if [ "${1:-}" = "--bench" ]; then
  packages+=(nginx-light curl aria2 time isal)
fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
# ISA-L is built from Debian's source package (scripts/build-isal.sh): apt needs a deb-src entry.
src_list=/etc/apt/sources.list.d/velmora-deb-src.sources
need_src=no
[ -f "$src_list" ] || need_src=yes
[ ${#missing[@]} -eq 0 ] && [ $need_src = no ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
    echo "missing packages (${missing[*]}) and not root: install them as root" >&2
    exit 1
  fi
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
if [ $need_src = yes ]; then
  # The same archive and suite as the binary packages, for source packages only.
  $sudo tee "$src_list" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
