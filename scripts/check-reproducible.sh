#!/usr/bin/env bash
# Checks that the release binaries are reproducible: builds the committed sources (HEAD) with
# scripts/build-release.sh in two fresh clones of this repository, at different absolute paths
# (of different lengths), and compares the binaries byte for byte. Both builds share this
# machine's packages and the ISA-L source download (build/isal-src), so what it proves is that
# neither the build directory nor the time of the build ends up in a binary.
#
# Usage: scripts/check-reproducible.sh [--arch x86_64|arm64] [--against DIR] [--keep]
#                                      [-D NAME=VALUE ...]
#   --arch ARCH    check only this architecture (default: both)
#   --against DIR  compare one fresh build with the binaries of an earlier scripts/build-release.sh
#                  run of this tree in DIR, which must have been built at HEAD from a clean tree
#                  with the same -D settings (its BUILDINFO says so): one build instead of two
#   --keep         keep the clones (they are kept anyway when the binaries differ)
#   -D NAME=VALUE  build settings for every build, as scripts/build-release.sh takes them
# Exit status: 0 identical, 1 different or a build failed, 2 bad usage or a DIR that was built
# from something else.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
usage() { sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; }

arch_args=() arches=(x86_64 arm64) against="" keep=0 defs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --arch)
      case "${2:-}" in x86_64 | arm64) ;; *) echo "check-reproducible.sh: --arch needs x86_64 or arm64" >&2; exit 2 ;; esac
      arches=("$2") arch_args=(--arch "$2")
      shift
      ;;
    --against)
      [ -f "${2:-}/BUILDINFO" ] || { echo "check-reproducible.sh: --against needs a directory with a BUILDINFO" >&2; exit 2; }
      against=$(cd "$2" && pwd)
      shift
      ;;
    --keep) keep=1 ;;
    -D)
      [ $# -ge 2 ] || { echo "check-reproducible.sh: -D needs NAME=VALUE" >&2; exit 2; }
      defs+=(-D "$2")
      shift
      ;;
    -D*) defs+=(-D "${1#-D}") ;;
    -h | --help) usage; exit 0 ;;
    *) echo "check-reproducible.sh: unexpected argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

git_() { git -C "$src" -c safe.directory='*' "$@"; }
commit=$(git_ rev-parse --verify HEAD)
if [ -n "$(git_ status --porcelain --untracked-files=no)" ]; then
  echo "check-reproducible.sh: uncommitted changes are not part of this check: it builds $commit"
fi
if [ -n "$against" ]; then
  built=$(sed -n 's/^Commit: //p' "$against/BUILDINFO")
  if [ "$built" != "$commit" ]; then
    echo "check-reproducible.sh: $against was built from '$built', not from a clean tree at $commit" >&2
    exit 2
  fi
fi

work=$(mktemp -d /tmp/velmora-repro.XXXXXX)
cleanup() {
  if [ "$keep" -eq 1 ]; then echo "clones kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
export VELMORA_ISAL_CACHE=$src/build/isal-src

# build NAME TREE: clones HEAD at TREE and builds the release binaries there, into TREE/dist.
build() {
  local tree=$2 start=$SECONDS
  mkdir -p "$(dirname "$tree")"
  git -c safe.directory='*' clone -q --shared --no-checkout "$src" "$tree"
  git -C "$tree" -c advice.detachedHead=false checkout -q --detach "$commit"
  echo "== build $1 in $tree"
  if ! bash "$tree/scripts/build-release.sh" --out "$tree/dist" "${arch_args[@]}" "${defs[@]}" \
    >"$work/build-$1.log" 2>&1; then
    tail -n 30 "$work/build-$1.log" >&2
    echo "check-reproducible.sh: build $1 failed (log: $work/build-$1.log)" >&2
    keep=1
    exit 1
  fi
  echo "   $((SECONDS - start)) s"
}

build one "$work/a/velmora"
first=$work/a/velmora/dist
if [ -n "$against" ]; then
  second=$against
  echo "== against $against"
  settings() { sed -n '/^Build-Settings:/,/^$/p' "$1/BUILDINFO"; }
  if [ "$(settings "$first")" != "$(settings "$second")" ]; then
    echo "check-reproducible.sh: $against was built with other settings:" >&2
    diff <(settings "$second") <(settings "$first") >&2 || true
    exit 2
  fi
else
  build two "$work/second-tree-elsewhere/velmora-installer-source"
  second=$work/second-tree-elsewhere/velmora-installer-source/dist
fi

differ=0
for arch in "${arches[@]}"; do
  name=velmora-installer-$arch
  a=$(sha256sum "$first/$name" | cut -d' ' -f1)
  b=$(sha256sum "$second/$name" | cut -d' ' -f1)
  if [ "$a" = "$b" ]; then
    echo "$name: identical, sha256 $a"
  else
    differ=1
    echo "$name: DIFFERENT: $a ($first) and $b ($second)"
    echo "  $(cmp -l "$first/$name" "$second/$name" | wc -l) bytes differ; diffoscope (Debian's" \
      "diffoscope package) shows where"
  fi
done
if [ "$differ" -ne 0 ]; then
  keep=1
  exit 1
fi
