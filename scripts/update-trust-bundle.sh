#!/usr/bin/env bash
# Regenerates trust_bundle/cacert.pem from Debian's ca-certificates package: every publicly
# trusted root that Debian takes from Mozilla's store, one CERTIFICATE block each, in file-name
# order, nothing else; the text begins with a newline and ends with an empty line. The
# distribution's own extra anchors stay in trust_bundle/extra-anchors.pem, which the build
# appends when it embeds the bundle.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
src=/usr/share/ca-certificates/mozilla
if [ ! -d "$src" ] || ! command -v openssl >/dev/null; then
  echo "need $src and openssl: apt-get install ca-certificates openssl" >&2
  exit 1
fi
out="$top/trust_bundle/cacert.pem"
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
export LC_ALL=C  # byte order of file names, whatever the caller's locale
{
  echo
  for f in "$src"/*.crt; do
    openssl x509 -in "$f" -outform PEM
  done
  echo
} >"$tmp"
n=$(grep -c -- '-----BEGIN CERTIFICATE-----' "$tmp")
if [ "$n" -lt 100 ]; then
  echo "only $n certificates in $src: not writing $out" >&2
  exit 1
fi
mv "$tmp" "$out"
chmod 0644 "$out"
trap - EXIT
echo "wrote $out: $n certificates, $(wc -c <"$out") bytes" \
  "(ca-certificates $(dpkg-query -W -f='${Version}' ca-certificates 2>/dev/null || echo unknown))"
