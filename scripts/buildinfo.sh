#!/usr/bin/env bash
# Prints the BUILDINFO section of one release binary built in a release preset's tree: its digest,
# the compiler, and the exact Debian packages it was made with, found from what the build really
# read: the toolchain's programs, every header the compiler opened (ninja's dependency log) and
# every file the linker read (velmora-installer.inputs.d, written by the link of a
# VELMORA_REPRODUCIBLE tree), each mapped to its package with dpkg. The ISA-L line comes from
# scripts/build-isal.sh. Called by scripts/build-release.sh.
#
# Usage: scripts/buildinfo.sh BUILD_DIR ARCH BINARY
#   ARCH    x86_64 or arm64 (the binary's; Linked-In names that architecture's packages)
#   BINARY  the release file the section describes (its name and digest are printed)
set -euo pipefail
build=${1:?usage: buildinfo.sh BUILD_DIR ARCH BINARY} arch=${2:?} bin=${3:?}
case $arch in
  x86_64) deb_arch=amd64 isal_arch=x86_64 ;;
  arm64) deb_arch=arm64 isal_arch=aarch64 ;;
  *) echo "buildinfo.sh: unknown architecture '$arch'" >&2; exit 2 ;;
esac
inputs=$build/velmora-installer.inputs.d
for f in "$build/CMakeCache.txt" "$build/.ninja_deps" "$inputs"; do
  [ -f "$f" ] || { echo "buildinfo.sh: $f is missing (not a built release tree?)" >&2; exit 1; }
done
cache() { sed -n "s|^$1:[A-Z]*=||p" "$build/CMakeCache.txt"; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# owners [--arch DEB_ARCH] FILE...: the packages that own these files, "name[:arch]" one per
# line, unsorted. A file shipped by several architectures of one package (Multi-Arch: same) counts
# for DEB_ARCH only. A path dpkg does not know is tried once more without its /usr prefix (merged
# /usr); files of no package (this tree's own, temporary ones) are left out.
owners() {
  local want=""
  if [ "$1" = --arch ]; then want=$2; shift 2; fi
  [ $# -gt 0 ] || return 0
  local files f retry=()
  mapfile -t files < <(realpath -m -- "$@")
  LC_ALL=C dpkg -S "${files[@]}" >"$tmp/owners" 2>"$tmp/unknown" || true
  while read -r f; do retry+=("${f#/usr}"); done < <(
    sed -n 's/^dpkg-query: no path found matching pattern \(\/usr\/.*\)$/\1/p' "$tmp/unknown")
  if [ ${#retry[@]} -gt 0 ]; then LC_ALL=C dpkg -S "${retry[@]}" >>"$tmp/owners" 2>/dev/null || true; fi
  grep -v '^diversion ' "$tmp/owners" | sed 's/: \/.*$//' | tr ',' '\n' | sed 's/^ *//' | grep . |
    awk -v want="$want" '
      { split($0, p, ":"); line[NR] = $0; name[NR] = p[1]; a[NR] = p[2]
        if (a[NR] == want) has[p[1]] = 1 }
      END { for (i = 1; i <= NR; i++)
              if (want == "" || a[i] == "" || a[i] == "all" || a[i] == want || !has[name[i]])
                print line[i] }'
}

# versions: "name[:arch]" lines on stdin to " name[:arch]=version" lines, sorted, once each.
versions() {
  local pkgs
  mapfile -t pkgs < <(LC_ALL=C sort -u)
  [ ${#pkgs[@]} -gt 0 ] || return 0
  local p v
  for p in "${pkgs[@]}"; do
    v=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null) || v=unknown
    printf ' %s=%s\n' "$p" "$v"
  done
}

# The programs that compiled, assembled, archived and linked it, and the ISA-L build's C compiler.
# The compiler as CMake found it (a toolchain file's is not in the cache).
cxx=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake |
  head -n 1)
[ -n "$cxx" ] || { echo "buildinfo.sh: no C++ compiler recorded in $build/CMakeFiles" >&2; exit 1; }
isal_cc=gcc
[ "$arch" = arm64 ] && isal_cc=aarch64-linux-gnu-gcc
prog() { local p; p=$("$1" -print-prog-name="$2"); command -v "$p" || echo "$p"; }
tools=("$cxx" "$(command -v "$isal_cc")" "$(cache CMAKE_AR)" "$(cache CMAKE_RANLIB)"
  "$(cache CMAKE_CXX_COMPILER_AR)" "$(cache CMAKE_CXX_COMPILER_RANLIB)"
  "$(cache CMAKE_MAKE_PROGRAM)" "$(command -v cmake)" "$(command -v make)"
  "$(prog "$cxx" cc1plus)" "$(prog "$cxx" lto1)" "$(prog "$cxx" lto-wrapper)"
  "$(prog "$cxx" collect2)" "$(prog "$cxx" as)" "$(prog "$cxx" ld)"
  "$("$cxx" -print-file-name=liblto_plugin.so)" "$(prog "$isal_cc" cc1)")
[ "$arch" = x86_64 ] && tools+=("$(command -v nasm)")

# Everything the compiler and the linker read: headers (ninja's log) and the linker's inputs.
mapfile -t read_files < <(
  {
    ninja -C "$build" -t deps | sed -n 's/^    \(\/.*\)$/\1/p'
    awk 'NR == 1 { sub(/^[^:]*:/, "") } /^$/ { exit } { gsub(/\\$/, ""); print }' "$inputs" |
      tr ' ' '\n' | grep '^/'
  } | LC_ALL=C sort -u)

echo "Binary: $(basename "$bin")"
echo "Architecture: $arch"
echo "SHA256: $(sha256sum "$bin" | cut -d' ' -f1)"
echo "Size: $(stat -c %s "$bin")"
echo "Compiler: $("$cxx" --version | head -n 1)"
echo "Toolchain:"
owners "${tools[@]}" | versions
echo "Linked-In:"
owners --arch "$deb_arch" "${read_files[@]}" | versions
echo "ISA-L: $(cat "$build/isal/$isal_arch/lib/libisal.source")"
