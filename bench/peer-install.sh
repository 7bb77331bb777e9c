#!/bin/sh
# The shell peer of the installer for scripts/bench.sh: the same steps on the sandboxed device,
# done with curl, sha256sum and tar. Runs inside the device root.
#
# Usage: sh peer-install.sh CA_PEM CDN_BASE SERVER_BASE
set -eu
ca=$1
fetch() {  # fetch NAME DEST: from the first mirror that serves it
  curl -sS --fail --cacert "$ca" -o "$2" "$cdn/$1" || curl -sS --fail --cacert "$ca" -o "$2" "$server/$1"
}
cdn=$2 server=$3

# [1/5] the largest ext4 disk under /mnt/media_rw, and the download cache.
root=$(mount | awk '$3 ~ "^/mnt/media_rw/" && $5 == "ext4" { print $3 }' | while read -r m; do
  echo "$(df -k --output=size "$m" | tail -n 1 | tr -d " ") $m"
done | sort -rn | head -n 1 | cut -d' ' -f2)
[ -n "$root" ] || { echo "no ext4 disk" >&2; exit 1; }
cache=$root/Cache/installer
mkdir -p "$cache"

# [2/5] architecture and manifest.
case $(uname -m) in
  x86_64 | amd64) arch=x86_64 key=BIN_X86_64_SHA256 ;;
  aarch64 | arm64) arch=arm64 key=BIN_ARM64_SHA256 ;;
  *) echo "unknown architecture" >&2; exit 1 ;;
esac
fetch version.txt "$cache/version.txt"
value() { sed -n "s/^$1=//p" "$cache/version.txt"; }
version=$(value VERSION)
engine=docker-$version.tar.gz
tools=velmora-bin-$version-$arch.tar.gz

# [3/5] both archives, each checked against the manifest.
fetch "$engine" "$cache/$engine"
echo "$(value DOCKER_SHA256)  $cache/$engine" | sha256sum -c --quiet
fetch "$tools" "$cache/$tools"
echo "$(value "$key")  $cache/$tools" | sha256sum -c --quiet

# [3.5/5] an earlier supervisor.
if [ -x /data/local/docker/bin/supervisord ]; then
  /data/local/docker/bin/supervisord ctl stop all || true
  pkill -9 -x supervisord || true
fi

# [4/5] unpack, place the programs.
mkdir -p /data/local
tar -xzf "$cache/$engine" -C /data/local
mkdir -p /data/local/docker/tmp_bin_extract /data/local/docker/bin
tar -xzf "$cache/$tools" -C /data/local/docker/tmp_bin_extract
for f in /data/local/docker/tmp_bin_extract/arm64_bin/*; do
  [ -f "$f" ] && mv -f "$f" /data/local/docker/bin/
done
chmod 0755 /data/local/docker/bin/*
sync -f /data/local/docker  # the installer flushes the unpacked tree once, before the script

# [5/5] the deployment script, then the cache goes.
sh /data/local/docker/deploy-in-android.sh "$root"
rm -rf "$cache"
