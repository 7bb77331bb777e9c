#!/usr/bin/env bash
# Builds the two release binaries from this tree: dist/velmora-installer-arm64 (most phones) and
# dist/velmora-installer-x86_64 (emulators, PCs). Each is fully static (no program interpreter,
# no shared library needed), stripped and size-optimised (MinSizeRel, section GC, LTO), built with
# the release-arm64 / release-x86_64 presets from the same sources as the tested build. Installs
# what is missing first (scripts/install-deps.sh).
#
# Usage: scripts/build-release.sh [--out DIR] [-D NAME=VALUE ...]
#   -D NAME=VALUE  a build setting for both binaries, e.g. -D VELMORA_MIRROR_CDN=https://cdn.example.com
#                  (see README: mirrors, trust bundle, ...). Only the settings given on this command
#                  line apply: each run configures afresh. A relative file path is taken from the
#                  current directory.
#   --out DIR      where the two binaries go (default: dist of the source tree)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
usage() { sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; }

out=$src/dist
defs=()
add_define() {  # add_define NAME[:TYPE]=VALUE
  local name=${1%%=*} value=${1#*=}
  if [ "$name" = "$1" ] || [ -z "$name" ]; then
    echo "build-release.sh: -D needs NAME=VALUE, got '$1'" >&2
    exit 2
  fi
  if [ -n "$value" ] && [ "${value#/}" = "$value" ] && [ -e "$value" ]; then
    value=$(cd "$(dirname "$value")" && pwd)/$(basename "$value")
  fi
  defs+=("-D$name=$value")
}
while [ $# -gt 0 ]; do
  case "$1" in
    --out)
      [ $# -ge 2 ] || { echo "build-release.sh: --out needs a directory" >&2; exit 2; }
      out=$(mkdir -p "$2" && cd "$2" && pwd)
      shift
      ;;
    -D)
      [ $# -ge 2 ] || { echo "build-release.sh: -D needs NAME=VALUE" >&2; exit 2; }
      add_define "$2"
      shift
      ;;
    -D*) add_define "${1#-D}" ;;
    -h | --help) usage; exit 0 ;;
    *) echo "build-release.sh: unexpected argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

bash "$src/scripts/install-deps.sh"
cd "$src"
limit=$((6 * 1024 * 1024))
mkdir -p "$out"
for arch in x86_64 arm64; do
  echo "== building velmora-installer-$arch"
  # --fresh: a new cache, so that no setting of an earlier run survives; unchanged objects stay.
  log=build/release-$arch.configure.log
  mkdir -p build
  cmake --preset "release-$arch" --fresh "${defs[@]}" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
  cmake --build --preset "release-$arch"
  bin=build/release-$arch/velmora-installer
  if LC_ALL=C readelf -lW "$bin" | grep -q 'program interpreter' ||
    LC_ALL=C readelf -dW "$bin" | grep -q NEEDED; then
    echo "build-release.sh: $bin is not fully static" >&2
    exit 1
  fi
  if LC_ALL=C readelf -SW "$bin" | grep -qE '\.symtab|\.debug_'; then
    echo "build-release.sh: $bin is not stripped" >&2
    exit 1
  fi
  size=$(stat -c %s "$bin")
  if [ "$size" -gt "$limit" ]; then
    echo "build-release.sh: $bin is $size bytes, more than the 6 MiB a release may have" >&2
    exit 1
  fi
  install -m 0755 "$bin" "$out/velmora-installer-$arch.tmp"
  mv "$out/velmora-installer-$arch.tmp" "$out/velmora-installer-$arch"
done
for arch in arm64 x86_64; do
  f=$out/velmora-installer-$arch
  size=$(stat -c %s "$f")
  printf '%s: %d bytes (%d.%02d MiB), static, stripped\n' "$f" "$size" $((size / 1048576)) \
    $((size % 1048576 * 100 / 1048576))
done
