#!/usr/bin/env bash
# Regenerates trust_bundle/cacert.pem from Debian's ca-certificates package: every publicly
# trusted root that Debian ships from Mozilla's store, one CERTIFICATE block each, sorted by file
# name, nothing else. Distributor extras go to trust_bundle/extra-anchors.pem and are appended.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
src=/usr/share/ca-certificates/mozilla
if [ ! -d "$src" ]; then
  echo "no $src: install the ca-certificates package first" >&2
  exit 1
fi
out="$top/trust_bundle/cacert.pem"
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
{
  echo
  for f in $(LC_ALL=C ls "$src"/*.crt); do
    openssl x509 -in "$f" -outform PEM
  done
  if [ -f "$top/trust_bundle/extra-anchors.pem" ]; then
    grep -v '^#' "$top/trust_bundle/extra-anchors.pem" | sed '/^$/d'
  fi
  echo
} >"$tmp"
n=$(grep -c 'BEGIN CERTIFICATE' "$tmp")
mv "$tmp" "$out"
trap - EXIT
echo "wrote $out: $n certificates, $(wc -c <"$out") bytes (ca-certificates $(dpkg-query -W -f='${Version}' ca-certificates 2>/dev/null || echo unknown))"
