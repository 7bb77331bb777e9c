#!/usr/bin/env bash
# Builds the two release binaries from this tree: dist/velmora-installer-arm64 (most phones) and
# dist/velmora-installer-x86_64 (emulators, PCs). Each is fully static (no program interpreter,
# no shared library needed), stripped and size-optimised (MinSizeRel, section GC, LTO), built with
# the release-arm64 / release-x86_64 presets from the same sources as the tested build. Installs
# what is missing first (scripts/install-deps.sh).
#
# The binaries are reproducible: the same commit, settings and Debian package versions give the
# same bytes in any directory, at any time (no build paths, SOURCE_DATE_EPOCH from the commit,
# deterministic archives; scripts/check-reproducible.sh checks it). Beside them go adb-install.sh
# (the whole installation from a PC), fetch-release.sh (a release fetched once from the mirrors,
# for adb-install.sh --from), release-key.pem in a keyed build (the keys the installers require),
# BUILDINFO (the commit, the settings, the toolchain and every
# package whose code is linked in, per architecture) and SHA256SUMS (`sha256sum -c SHA256SUMS`
# in that directory checks every file).
#
# Usage: scripts/build-release.sh [--out DIR] [--arch ARCH] [-D NAME=VALUE ...]
#   -D NAME=VALUE  a build setting for both binaries, e.g. -D VELMORA_MIRROR_CDN=https://cdn.example.com
#                  (see docs/distributing.md: mirrors, trust bundle, ...). Only the settings given on this command
#                  line apply: each run configures afresh. A relative file path is taken from the
#                  current directory.
#   --out DIR      where the files go (default: dist of the source tree)
#   --arch ARCH    build only x86_64 or only arm64; the other binary is removed from DIR, so that
#                  DIR holds what SHA256SUMS lists
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
usage() { sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; }

out=$src/dist
defs=()
arches=(x86_64 arm64)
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
    --arch)
      case "${2:-}" in
        x86_64 | arm64) arches=("$2") ;;
        *) echo "build-release.sh: --arch needs x86_64 or arm64" >&2; exit 2 ;;
      esac
      shift
      ;;
    -h | --help) usage; exit 0 ;;
    *) echo "build-release.sh: unexpected argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

bash "$src/scripts/install-deps.sh"
cd "$src"

# The commit, and the time every date in the build is set to (unless given).
git_() { git -C "$src" -c safe.directory='*' "$@"; }
commit=$(git_ rev-parse --verify -q HEAD 2>/dev/null) || commit=""
if [ -n "$commit" ]; then
  [ -n "${SOURCE_DATE_EPOCH:-}" ] || SOURCE_DATE_EPOCH=$(git_ log -1 --format=%ct "$commit")
  if [ -n "$(git_ status --porcelain --untracked-files=no)" ]; then
    commit="$commit (with uncommitted changes: not to be rebuilt from the commit alone)"
  fi
elif [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  echo "build-release.sh: $src is not a git checkout: set SOURCE_DATE_EPOCH to the sources' date" >&2
  exit 1
else
  commit="unknown (not a git checkout)"
fi
export SOURCE_DATE_EPOCH

limit=$((6 * 1024 * 1024))
mkdir -p "$out"
for arch in "${arches[@]}"; do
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
  # Every archive built here must be deterministic (members dated 0, owned by 0/0).
  while IFS= read -r -d '' a; do
    bad=$(LC_ALL=C ar tv "$a" | grep -v ' 0/0 .* Jan  1 00:00 1970 ' || true)
    [ -z "$bad" ] || { echo "build-release.sh: $a is not a deterministic archive:" >&2; echo "$bad" >&2; exit 1; }
  done < <(find "build/release-$arch" -name '*.a' -print0)
  install -m 0755 "$bin" "$out/velmora-installer-$arch.tmp"
  mv "$out/velmora-installer-$arch.tmp" "$out/velmora-installer-$arch"
done
for arch in x86_64 arm64; do
  printf '%s\n' "${arches[@]}" | grep -qx "$arch" || rm -f "$out/velmora-installer-$arch"
done
for tool in adb-install.sh fetch-release.sh; do
  install -m 0755 "tools/$tool" "$out/$tool.tmp"
  mv "$out/$tool.tmp" "$out/$tool"
done
# A keyed build ships the public keys its installers require (fetch-release.sh checks the
# manifest's signature with them); an unkeyed one ships none.
key=$(sed -n 's|^VELMORA_RELEASE_KEY:[A-Z]*=||p' "build/release-${arches[0]}/CMakeCache.txt")
extra=()
if [ -n "$key" ]; then
  install -m 0644 "$key" "$out/release-key.pem.tmp"
  mv "$out/release-key.pem.tmp" "$out/release-key.pem"
  extra+=(release-key.pem)
else
  rm -f "$out/release-key.pem"
fi
# What a device user reads beside the binaries (the installer's --help points at them).
for doc in using troubleshooting; do
  upper=$(printf '%s' "$doc" | tr a-z A-Z)
  install -m 0644 "docs/$doc.md" "$out/$upper.md.tmp"
  mv "$out/$upper.md.tmp" "$out/$upper.md"
done

# BUILDINFO: what it takes to rebuild these bytes. File settings are named by their contents.
{
  echo "Source: velmora-installer $(sed -n 's/^project(velmora_installer VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)"
  echo "Commit: $commit"
  echo "Source-Date-Epoch: $SOURCE_DATE_EPOCH"
  echo "Build-Distribution: $(sed -n 's/^PRETTY_NAME="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' /etc/os-release)"
  echo "Build-Architecture: $(dpkg --print-architecture)"
  # The mirrors the installers download from, in their order (fetch-release.sh reads this line).
  echo "Mirrors: $(for m in VELMORA_MIRROR_CDN VELMORA_MIRROR_SERVER; do
    sed -n "s|^$m:[A-Z]*=||p" "build/release-${arches[0]}/CMakeCache.txt"; done | tr '\n' ' ' | sed 's/ $//')"
  echo "Build-Settings:"
  [ ${#defs[@]} -gt 0 ] || echo " (none: every setting has its default)"
  for d in "${defs[@]}"; do
    name=${d#-D} value=${name#*=} name=${name%%=*}
    if [ -f "$value" ]; then
      case $value in
        "$src"/*) value=${value#"$src"/} ;;
        *) value=$(basename "$value") ;;
      esac
      value="$value (file, sha256:$(sha256sum "${d#*=}" | cut -d' ' -f1))"
    fi
    echo " $name=$value"
  done
  for arch in "${arches[@]}"; do
    echo
    bash scripts/buildinfo.sh "build/release-$arch" "$arch" "$out/velmora-installer-$arch"
  done
} >"$out/BUILDINFO.tmp"
mv "$out/BUILDINFO.tmp" "$out/BUILDINFO"

files=()
for arch in "${arches[@]}"; do files+=("velmora-installer-$arch"); done
(cd "$out" && sha256sum "${files[@]}" adb-install.sh fetch-release.sh ${extra[@]+"${extra[@]}"} \
  USING.md TROUBLESHOOTING.md BUILDINFO >SHA256SUMS.tmp && mv SHA256SUMS.tmp SHA256SUMS)

for arch in "${arches[@]}"; do
  f=$out/velmora-installer-$arch
  size=$(stat -c %s "$f")
  printf '%s: %d bytes (%d.%02d MiB), static, stripped\n' "$f" "$size" $((size / 1048576)) \
    $((size % 1048576 * 100 / 1048576))
done
echo "$out/SHA256SUMS, $out/BUILDINFO, $out/adb-install.sh, $out/fetch-release.sh${extra[@]+ and ${extra[*]}}"
