#!/usr/bin/env bash
# Builds ISA-L's static library (igzip and the rest of isa-l.a) for one architecture from Debian's
# libisal source package, so that no third-party source lives in this repository.
#
# Usage: bash scripts/build-isal.sh ARCH OUTDIR [CC] [AR]
#   ARCH    x86_64 or aarch64
#   OUTDIR  receives lib/libisal.a and include/ (igzip_lib.h and the other public headers)
#   CC, AR  the C compiler and archiver for ARCH (default: gcc/ar on x86_64,
#           aarch64-linux-gnu-gcc/-ar on aarch64)
#
# The source package is downloaded once into build/isal-src/ (needs a deb-src entry, see
# scripts/install-deps.sh) and unpacked per architecture under OUTDIR. Idempotent: does nothing
# when OUTDIR/lib/libisal.a exists and was built by this recipe (OUTDIR/lib/libisal.recipe).
#
# The library is reproducible: no path of this machine is recorded (-ffile-prefix-map maps the
# unpacked tree to isa-l-VERSION; the library target already builds without debug information),
# and the archive holds no timestamps, owners or modes (ar D). OUTDIR/lib/libisal.source names
# the upstream tarball it was built from and its SHA-256, for the release's BUILDINFO.
set -euo pipefail

arch=${1:?usage: build-isal.sh ARCH OUTDIR [CC] [AR]}
out=${2:?usage: build-isal.sh ARCH OUTDIR [CC] [AR]}
version=2.30.0
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${VELMORA_ISAL_CACHE:-$root/build/isal-src}

case $arch in
  x86_64) cc=${3:-gcc} ar=${4:-ar} ;;
  aarch64 | arm64) arch=aarch64 cc=${3:-aarch64-linux-gnu-gcc} ar=${4:-aarch64-linux-gnu-ar} ;;
  *) echo "build-isal.sh: unsupported architecture '$arch' (x86_64 or aarch64)" >&2; exit 2 ;;
esac

work="$out/src"
map="-ffile-prefix-map=$work=isa-l-$version"
# make's own variables, overridden on its command line. ARFLAGS keeps the $@ for make to expand.
# shellcheck disable=SC2016
if [ "$arch" = x86_64 ]; then
  vars=(CC="$cc" AR="$ar" "CFLAGS_=-Wall $map" 'ARFLAGS=crD $@')
else
  vars=(arch=aarch64 host_cpu=aarch64 CC="$cc" AR="$ar" "CFLAGS_aarch64=$map"
    "ASFLAGS_aarch64=-c $map" 'ARFLAGS=crD $@')
fi
recipe="libisal $version: make -f Makefile.unx ${vars[*]} lib"
if [ -f "$out/lib/libisal.a" ] && [ -f "$out/include/igzip_lib.h" ] &&
  [ "$(cat "$out/lib/libisal.recipe" 2>/dev/null)" = "$recipe" ]; then
  exit 0
fi

mkdir -p "$cache"
orig=$(find "$cache" -maxdepth 1 -name "libisal_${version}.orig.tar.*" | head -n 1)
if [ -z "$orig" ]; then
  command -v apt-get >/dev/null || { echo "build-isal.sh: apt-get not found" >&2; exit 1; }
  (cd "$cache" && apt-get source --download-only libisal >&2) || {
    echo "build-isal.sh: could not download Debian's libisal $version source package;" \
         "is a deb-src entry configured (scripts/install-deps.sh)?" >&2
    exit 1
  }
  orig=$(find "$cache" -maxdepth 1 -name "libisal_${version}.orig.tar.*" | head -n 1)
  [ -n "$orig" ] || { echo "build-isal.sh: no libisal_${version}.orig tarball in $cache" >&2; exit 1; }
fi

rm -rf "$work"
mkdir -p "$work"
tar -xf "$orig" -C "$work" --strip-components=1

jobs=${VELMORA_ISAL_JOBS:-2}
if [ "$arch" = x86_64 ]; then
  command -v nasm >/dev/null || { echo "build-isal.sh: nasm is needed for x86_64" >&2; exit 1; }
fi
make -C "$work" -f Makefile.unx -j"$jobs" "${vars[@]}" lib >"$out/build.log" 2>&1 || {
  echo "build-isal.sh: make failed for $arch; the last lines of $out/build.log:" >&2
  tail -n 20 "$out/build.log" >&2
  exit 1
}

mkdir -p "$out/lib" "$out/include"
cp "$work"/include/*.h "$out/include/"
cp "$work/bin/isa-l.a" "$out/lib/libisal.a.tmp"
mv "$out/lib/libisal.a.tmp" "$out/lib/libisal.a"
# Which source this is: the upstream tarball of Debian's source package (its patches are not
# applied), named by the package version that apt-get fetched it with.
dsc=$(cd "$(dirname "$orig")" && find . -maxdepth 1 -name "libisal_${version}-*.dsc" |
  sed 's|^\./libisal_||; s|\.dsc$||' | LC_ALL=C sort -V | tail -n 1)
printf 'libisal %s upstream source %s sha256:%s (from Debian source package libisal %s; its patches not applied)\n' \
  "$version" "$(basename "$orig")" "$(sha256sum "$orig" | cut -d' ' -f1)" "${dsc:-unknown}" \
  >"$out/lib/libisal.source"
printf '%s\n' "$recipe" >"$out/lib/libisal.recipe"
rm -rf "$work"
