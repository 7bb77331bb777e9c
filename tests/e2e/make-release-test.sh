#!/usr/bin/env bash
# Checks of tools/make-release.sh: the release layout and manifest, reproducible archives,
# per-architecture programs, signing, and the payloads, versions and keys it refuses.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
tool=$top/tools/make-release.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A release from the sample payload: four files, digests that match, entries under the right
# top directory and owned by root.
rel=$work/rel
"$tool" "$top/tools/sample-payload" 2.0.1 "$rel" >/dev/null || fail "sample release not built"
names=$(cd "$rel" && LC_ALL=C ls -A | tr '\n' ' ')
[ "$names" = "docker-2.0.1.tar.gz velmora-bin-2.0.1-arm64.tar.gz velmora-bin-2.0.1-x86_64.tar.gz version.txt " ] ||
  fail "release holds: $names"
want=$(cd "$rel" && printf 'VERSION=2.0.1\nDOCKER_SHA256=%s\nBIN_X86_64_SHA256=%s\nBIN_ARM64_SHA256=%s\nKERNEL_FEATURES=NAMESPACES PID_NS IPC_NS UTS_NS NET_NS CGROUPS CGROUP_DEVICE CGROUP_BPF POSIX_MQUEUE\n' \
  "$(sha256sum docker-2.0.1.tar.gz | cut -d' ' -f1)" \
  "$(sha256sum velmora-bin-2.0.1-x86_64.tar.gz | cut -d' ' -f1)" \
  "$(sha256sum velmora-bin-2.0.1-arm64.tar.gz | cut -d' ' -f1)" &&
  printf 'DOCKER_SIZE=%s\nBIN_X86_64_SIZE=%s\nBIN_ARM64_SIZE=%s\n' \
    "$(stat -c %s docker-2.0.1.tar.gz)" "$(stat -c %s velmora-bin-2.0.1-x86_64.tar.gz)" \
    "$(stat -c %s velmora-bin-2.0.1-arm64.tar.gz)")
[ "$(cat "$rel/version.txt")" = "$want" ] || fail "version.txt: $(cat "$rel/version.txt")"
check_tree() {  # check_tree ARCHIVE TOP: every entry lies under TOP/ and belongs to 0/0
  local bad
  bad=$(tar -tvzf "$1" | awk -v top="$2" '$2 != "0/0" || ($6 != top "/" && index($6, top "/") != 1)')
  [ -z "$bad" ] || fail "$(basename "$1"): entries outside $2/ or not owned by root: $bad"
}
check_tree "$rel/docker-2.0.1.tar.gz" docker
check_tree "$rel/velmora-bin-2.0.1-x86_64.tar.gz" arm64_bin
check_tree "$rel/velmora-bin-2.0.1-arm64.tar.gz" arm64_bin
# grep reads the whole list: with -q it stops at the match, and tar, cut off, fails the pipeline.
tar -tzf "$rel/docker-2.0.1.tar.gz" | grep -x docker/deploy-in-android.sh >/dev/null ||
  fail "engine archive lacks docker/deploy-in-android.sh"
[ "$(tar -tvzf "$rel/velmora-bin-2.0.1-arm64.tar.gz" arm64_bin/supervisord | cut -c1-10)" = "-rwxr-xr-x" ] ||
  fail "arm64_bin/supervisord is not packed with mode 0755"

# The same payload gives the same bytes, whenever it is built.
sleep 1
"$tool" "$top/tools/sample-payload" 2.0.1 "$work/again" >/dev/null
(cd "$rel" && sha256sum -- *) >"$work/a"
(cd "$work/again" && sha256sum -- *) >"$work/b"
cmp -s "$work/a" "$work/b" || fail "two builds of one payload differ"

# The kernel features a release needs: another list (commas or blanks, repeats once), none at all,
# and names the installer would refuse.
"$tool" --kernel-features "PID_NS,MEMCG  PID_NS" "$top/tools/sample-payload" 2.0.1 "$work/feat" >/dev/null ||
  fail "release with its own kernel features not built"
[ "$(grep '^KERNEL_FEATURES=' "$work/feat/version.txt")" = "KERNEL_FEATURES=PID_NS MEMCG" ] ||
  fail "--kernel-features: $(grep KERNEL "$work/feat/version.txt")"
"$tool" --kernel-features "" "$top/tools/sample-payload" 2.0.1 "$work/feat" >/dev/null ||
  fail "release without kernel features not built"
grep -q KERNEL_FEATURES "$work/feat/version.txt" && fail "--kernel-features '' still wrote the key"
for bad in CONFIG_PID_NS pid_ns "PID-NS" "$(printf 'A%.0s' $(seq 65))"; do
  "$tool" --kernel-features "$bad" "$top/tools/sample-payload" 2.0.1 "$work/feat-bad" >/dev/null 2>&1 &&
    fail "--kernel-features '$bad' accepted"
done
"$tool" --kernel-features "$(seq -f 'F%g' 65 | tr '\n' ' ')" "$top/tools/sample-payload" 2.0.1 \
  "$work/feat-bad" >/dev/null 2>&1 && fail "--kernel-features with 65 names accepted"
[ -e "$work/feat-bad" ] && [ -n "$(ls -A "$work/feat-bad")" ] && fail "a refused list left files"

# Programs of one architecture replace arm64_bin/ for that archive only.
cp -a "$top/tools/sample-payload" "$work/payload"
mkdir "$work/payload/arm64_bin-arm64"
printf '#!/bin/sh\necho arm64 dockerd\n' >"$work/payload/arm64_bin-arm64/dockerd"
"$tool" "$work/payload" 3 "$work/arch" >/dev/null || fail "per-architecture release not built"
[ "$(tar -tzf "$work/arch/velmora-bin-3-arm64.tar.gz" | tr '\n' ' ')" = "arm64_bin/ arm64_bin/dockerd " ] ||
  fail "arm64 archive does not hold arm64_bin-arm64/"
cmp -s <(tar -xOzf "$work/arch/velmora-bin-3-x86_64.tar.gz" arm64_bin/dockerd) \
  "$top/tools/sample-payload/arm64_bin/dockerd" || fail "x86_64 archive does not hold arm64_bin/"

# Hard links are packed as copies: the installer skips hard-link entries, so a linked program
# would otherwise never reach the device.
cp -a "$top/tools/sample-payload" "$work/linked"
ln "$work/linked/arm64_bin/dockerd" "$work/linked/arm64_bin/dockerd-alias"
ln "$work/linked/docker/deploy-in-android.sh" "$work/linked/docker/deploy-copy.sh"
"$tool" "$work/linked" 4 "$work/links" >/dev/null || fail "payload with hard links not built"
for a in "$work/links/velmora-bin-4-arm64.tar.gz" "$work/links/docker-4.tar.gz"; do
  links=$(tar -tvzf "$a" | grep -c '^h')
  [ "$links" -eq 0 ] || fail "$(basename "$a") holds $links hard-link entries"
done
cmp -s <(tar -xOzf "$work/links/velmora-bin-4-arm64.tar.gz" arm64_bin/dockerd-alias) \
  "$top/tools/sample-payload/arm64_bin/dockerd" || fail "the hard-linked program is not packed whole"

# An empty per-architecture directory builds, with a warning.
cp -a "$top/tools/sample-payload" "$work/emptyarch"
mkdir "$work/emptyarch/arm64_bin-x86_64"
"$tool" "$work/emptyarch" 5 "$work/emptyrel" >/dev/null 2>"$work/emptyarch.err" ||
  fail "payload with an empty arm64_bin-x86_64/ not built"
grep -q "warning: .*arm64_bin-x86_64 holds no programs" "$work/emptyarch.err" ||
  fail "no warning for an empty arm64_bin-x86_64/: $(cat "$work/emptyarch.err")"

# The version rule, the same table as the installer's (tests/manifest_test.cc).
long128=$(printf '7%.0s' $(seq 128))
for v in 27.5.1 1.2-rc.1 1.0+build_7 ... "$long128"; do
  rm -rf "$work/v"
  "$tool" "$top/tools/sample-payload" "$v" "$work/v" >/dev/null 2>&1 || fail "refused version '$v'"
done

# Refusals: nothing is written.
rm "$work/payload/docker/deploy-in-android.sh"
refuse() {  # refuse WHY ARGS...: the tool fails and OUT stays absent
  local why=$1
  shift
  rm -rf "$work/out"
  if "$tool" "$@" "$work/out" >/dev/null 2>&1; then fail "accepted: $why"; fi
  [ ! -e "$work/out" ] || fail "wrote a release although refusing: $why"
}
refuse "no deployment script" "$work/payload" 1.0
refuse "version with a slash" "$top/tools/sample-payload" a/b
refuse "version .." "$top/tools/sample-payload" ..
refuse "empty version" "$top/tools/sample-payload" ""
refuse "no docker/ directory" "$work" 1.0
refuse "version of 129 characters" "$top/tools/sample-payload" "${long128}8"
for v in . a/b '1\2' '1 2' "$(printf '1\t2')" '1#frag' '1?q=2' '1%2F2' '1;2' '1:2' '版本1'; do
  refuse "version '$v'" "$top/tools/sample-payload" "$v"
done
cp -a "$top/tools/sample-payload" "$work/fifo"
mkfifo "$work/fifo/docker/control"
refuse "a FIFO in the payload" "$work/fifo" 1.0
why=$("$tool" "$work/fifo" 1.0 "$work/out" 2>&1 >/dev/null)
[[ "$why" == *"docker/control: device files, FIFOs and sockets cannot be installed"* ]] ||
  fail "the FIFO refusal does not name the file: $why"
cp -a "$top/tools/sample-payload" "$work/sock"
/usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \
  "$work/sock/arm64_bin/agent.sock"
refuse "a socket in the payload" "$work/sock" 1.0
if [ "$(id -u)" -eq 0 ]; then
  cp -a "$top/tools/sample-payload" "$work/dev"
  mknod "$work/dev/docker/null" c 1 3
  refuse "a device file in the payload" "$work/dev" 1.0
fi
"$tool" --force "$work/payload" 1.0 "$work/forced" >/dev/null || fail "--force did not build"
# A deployment script that is a link (to a file in the payload or nowhere) or not a regular file
# is refused, --force or not, with the script named.
cp -a "$top/tools/sample-payload" "$work/script"
mv "$work/script/docker/deploy-in-android.sh" "$work/script/docker/deploy-real.sh"
script_cases=(
  "ln -s deploy-real.sh|a symbolic link"
  "ln -s /nonexistent/deploy.sh|a symbolic link"
  "mkdir|not a regular file"
  "mkfifo|not a regular file"
)
for c in "${script_cases[@]}"; do
  make=${c%%|*} want=${c#*|}
  rm -rf "$work/script/docker/deploy-in-android.sh"
  (cd "$work/script/docker" && $make deploy-in-android.sh)
  for force in "" --force; do
    refuse "deploy-in-android.sh made by '$make' $force" $force "$work/script" 1.0
    why=$("$tool" $force "$work/script" 1.0 "$work/out" 2>&1 >/dev/null)
    [[ "$why" == *"script/docker/deploy-in-android.sh is $want"* ]] ||
      fail "the refusal of deploy-in-android.sh made by '$make' $force does not name it: $why"
  done
done
# The optional health check and uninstall scripts: the same refusals; missing is fine.
for optional in healthcheck-in-android.sh uninstall-in-android.sh; do
  rm -rf "$work/script"
  cp -a "$top/tools/sample-payload" "$work/script"
  rm -f "$work/script/docker/$optional"
  "$tool" "$work/script" 1.0 "$work/out" >/dev/null || fail "a release without $optional not built"
  for make in "ln -s deploy-in-android.sh" mkdir; do
    rm -rf "$work/script/docker/$optional"
    (cd "$work/script/docker" && $make "$optional")
    refuse "$optional made by '$make'" "$work/script" 1.0
  done
done
# Signing: version.txt.sig is the Ed25519 signature of version.txt's exact bytes, which signing
# leaves as they were; an unsigned build into the same directory leaves no stale signature; keys
# that cannot make such a signature are refused before anything is written.
(cd "$work" && umask 077 && openssl genpkey -algorithm ed25519 -out sign.pem &&
  openssl pkey -in sign.pem -pubout -out sign.pub.pem &&
  openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -out ec.pem) ||
  fail "test keys not made"
"$tool" --sign-key "$work/sign.pem" "$top/tools/sample-payload" 2.0.1 "$work/signed" >/dev/null ||
  fail "signed release not built"
[ "$(stat -c %s "$work/signed/version.txt.sig" 2>/dev/null)" = 64 ] ||
  fail "version.txt.sig is missing or not 64 bytes"
openssl pkeyutl -verify -pubin -inkey "$work/sign.pub.pem" -rawin -in "$work/signed/version.txt" \
  -sigfile "$work/signed/version.txt.sig" >/dev/null 2>&1 || fail "version.txt.sig does not verify"
cmp -s "$work/signed/version.txt" "$rel/version.txt" || fail "signing changed version.txt"
[ ! -e "$rel/version.txt.sig" ] || fail "an unsigned release has a signature"
"$tool" "$top/tools/sample-payload" 2.0.2 "$work/signed" >/dev/null || fail "unsigned rebuild failed"
[ ! -e "$work/signed/version.txt.sig" ] || fail "an unsigned release kept the old signature"
refuse "an EC signing key" --sign-key "$work/ec.pem" "$top/tools/sample-payload" 1.0
refuse "a public key to sign with" --sign-key "$work/sign.pub.pem" "$top/tools/sample-payload" 1.0
refuse "a missing signing key" --sign-key "$work/none.pem" "$top/tools/sample-payload" 1.0
"$tool" --help | grep -q '^Usage: tools/make-release.sh' || fail "--help shows no usage"

[ "$failures" -eq 0 ] && echo "make-release: all checks passed"
[ "$failures" -eq 0 ]
