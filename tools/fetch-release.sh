#!/bin/sh
# Fills a directory of this PC with the release that the installers of this release directory
# would download, once, for `adb-install.sh --from DIR` on any number of devices: version.txt
# (and version.txt.sig when the installers are built with a release key), the engine archive and
# the tools archive of each architecture, from the mirrors named in BUILDINFO, tried in their
# order. Fetched with curl over this PC's own trust store (not the installer's bundle). Each
# archive is kept only when its SHA-256 matches version.txt; with release-key.pem beside this
# script (a keyed build), version.txt only when version.txt.sig from the same mirror verifies
# with one of its keys (openssl). Files already in DIR that match are kept; nothing is left
# half-written (temporary names, then a rename).
#
# Usage: ./fetch-release.sh DIR
# Exit status 0 when DIR holds a complete, checked release; 1 otherwise; 2 for a bad argument.
set -u
unset CDPATH
me=fetch-release.sh
say() { printf '%s: %s\n' "$me" "$1" >&2; }
die() { say "$1"; exit 1; }
usage() { echo "Usage: ./$me DIR   (DIR: where the release goes, for adb-install.sh --from DIR)"; }
case $#:${1:-} in
  1:-h | 1:--help) usage; exit 0 ;;
  1:?*) ;;
  *) usage >&2; exit 2 ;;
esac
dir=$1

here=$(cd "$(dirname "$0")" && pwd) || exit 1
if [ -f "$here/BUILDINFO" ]; then
  dist=$here
elif [ -f "$here/../dist/BUILDINFO" ]; then
  dist=$(cd "$here/../dist" && pwd) || exit 1
else
  die "no BUILDINFO beside this script: run the fetch-release.sh of a release directory (dist/)"
fi
mirrors=$(sed -n 's/^Mirrors: //p' "$dist/BUILDINFO" | head -n 1)
[ -n "$mirrors" ] || die "$dist/BUILDINFO names no mirrors (a line \"Mirrors: ORIGIN ORIGIN\")"
for m in $mirrors; do
  case $m in
    https://*) ;;
    *) die "$dist/BUILDINFO: the mirror $m is not an https origin" ;;
  esac
done
command -v curl >/dev/null 2>&1 || die "no curl on this PC (Debian, Ubuntu: sudo apt install curl)"
if command -v sha256sum >/dev/null 2>&1; then
  sha256_of() { sha256sum <"$1" | cut -d' ' -f1; }
elif command -v shasum >/dev/null 2>&1; then
  sha256_of() { shasum -a 256 <"$1" | cut -d' ' -f1; }
elif command -v openssl >/dev/null 2>&1; then
  sha256_of() { openssl dgst -sha256 -r <"$1" | cut -d' ' -f1; }
else
  die "no sha256sum, shasum or openssl on this PC to check the archives with"
fi
key=""
if [ -f "$dist/release-key.pem" ]; then
  key=$dist/release-key.pem
  command -v openssl >/dev/null 2>&1 ||
    die "no openssl on this PC to check version.txt's signature with $key"
fi

mkdir -p "$dir" || die "could not make $dir"
dir=$(cd "$dir" && pwd) || exit 1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/fetch-release.XXXXXX") || die "mktemp failed"
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# get ORIGIN NAME MAX FILE: the mirror's NAME into FILE, at most MAX bytes; curl's message in
# $tmp/err on failure.
get() {
  curl -fsS --proto =https --tlsv1.2 --max-filesize "$3" --connect-timeout 30 -o "$4" \
    "$1/binary/velmora/$2" 2>"$tmp/err"
}
# verified FILE SIG: the signature SIG over FILE's bytes holds for one of the keys in $key.
verified() {
  rm -f "$tmp"/key.*
  awk -v out="$tmp/key." '/-----BEGIN PUBLIC KEY-----/ { n++ } n { print >(out n) }
    /-----END PUBLIC KEY-----/ { close(out n) }' "$key"
  for k in "$tmp"/key.*; do
    [ -f "$k" ] || continue
    openssl pkeyutl -verify -pubin -inkey "$k" -rawin -in "$1" -sigfile "$2" >/dev/null 2>&1 &&
      return 0
  done
  return 1
}
# put FILE NAME: FILE into DIR as NAME, by way of a temporary name there.
put() {
  if pt=$(mktemp "$dir/.$2.XXXXXX") && cat "$1" >"$pt" && chmod 0644 "$pt" && mv "$pt" "$dir/$2"; then
    return 0
  fi
  [ -z "$pt" ] || rm -f "$pt"
  die "could not write $dir/$2"
}

# The manifest: from the first mirror that serves it (with a valid signature, in a keyed build).
from=""
for m in $mirrors; do
  if ! get "$m" version.txt 65536 "$tmp/version.txt"; then
    say "$m: version.txt: $(cat "$tmp/err")"
    continue
  fi
  if [ -n "$key" ]; then
    if ! get "$m" version.txt.sig 64 "$tmp/version.txt.sig"; then
      say "$m: version.txt.sig: $(cat "$tmp/err")"
      continue
    fi
    if ! verified "$tmp/version.txt" "$tmp/version.txt.sig"; then
      say "$m: version.txt.sig does not verify with $key: not this release's signature"
      continue
    fi
  fi
  from=$m
  break
done
[ -n "$from" ] || die "no mirror gave a version.txt${key:+ with a valid signature}"

# value KEY: KEY's value in the manifest, read as the installer reads it (lines trimmed, "#"
# comments and lines without "=" skipped, the last one wins).
value() {
  LC_ALL=C awk -v k="$1" '
    { gsub(/^[ \t\r\f\v]+|[ \t\r\f\v]+$/, "") }
    /^#/ || index($0, "=") == 0 { next }
    { key = substr($0, 1, index($0, "=") - 1); val = substr($0, index($0, "=") + 1)
      gsub(/^[ \t\r\f\v]+|[ \t\r\f\v]+$/, "", key); gsub(/^[ \t\r\f\v]+|[ \t\r\f\v]+$/, "", val)
      if (key == k) v = val }
    END { printf "%s", v }' "$tmp/version.txt"
}
version=$(value VERSION)
case $version in
  "" | . | .. | *[!A-Za-z0-9._+-]*) die "$from: version.txt has no valid VERSION" ;;
esac

# archive NAME DIGEST SIZE: NAME in DIR, kept when it matches DIGEST already, else fetched from
# each mirror in turn until a copy matches.
archive() {
  want=$(printf '%s' "$2" | LC_ALL=C tr 'A-F' 'a-f')
  if [ -f "$dir/$1" ] && [ "$(sha256_of "$dir/$1")" = "$want" ]; then
    say "$1: already in $dir and matches version.txt"
    return 0
  fi
  max=${3:-2147483648}
  for m in $mirrors; do
    say "$1: fetching from $m"
    if ! get "$m" "$1" "$max" "$tmp/archive"; then
      say "$m: $1: $(cat "$tmp/err")"
      continue
    fi
    got=$(sha256_of "$tmp/archive")
    if [ "$got" != "$want" ]; then
      say "$m: $1 does not match version.txt (SHA-256 $got, expected $want)"
      continue
    fi
    put "$tmp/archive" "$1"
    rm -f "$tmp/archive"
    return 0
  done
  die "no mirror gave a copy of $1 that matches version.txt"
}
digest=$(value DOCKER_SHA256)
[ -n "$digest" ] || die "$from: version.txt has no DOCKER_SHA256"
archive "docker-$version.tar.gz" "$digest" "$(value DOCKER_SIZE)"
tools=""
for arch in arm64 x86_64; do
  up=$(printf '%s' "$arch" | LC_ALL=C tr '[:lower:]' '[:upper:]')
  digest=$(value "BIN_${up}_SHA256")
  [ -n "$digest" ] || continue
  archive "velmora-bin-$version-$arch.tar.gz" "$digest" "$(value "BIN_${up}_SIZE")"
  tools="$tools $arch"
done
[ -n "$tools" ] || die "$from: version.txt names no tools archive (BIN_ARCH_SHA256)"
# The manifest last, once everything it names is there.
put "$tmp/version.txt" version.txt
if [ -n "$key" ]; then put "$tmp/version.txt.sig" version.txt.sig; else rm -f "$dir/version.txt.sig"; fi
say "the release $version is in $dir (from $from; tools for$tools), checked against its version.txt"
case $dir in
  *[!A-Za-z0-9._/:@-]*) shown="'$(printf '%s' "$dir" | sed "s/'/'\\\\''/g")'" ;;
  *) shown=$dir ;;
esac
say "install it with: ./adb-install.sh --from $shown [--all]"
