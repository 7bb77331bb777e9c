#!/bin/sh
# The installer binary's command line, run with an empty environment and no usable PATH, so that
# a stage started by mistake would show (its banner, a failing `mount`) instead of passing.
# Usage: installer-arguments-test.sh EMULATOR INSTALLER   (EMULATOR empty for a native binary)
set -u
emulator=$1 installer=$2
[ -z "$emulator" ] || emulator=$(command -v "$emulator") || { echo "no emulator $1"; exit 1; }
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run ARG...: sets rc; output in $tmp/out and $tmp/err.
run() {
  (cd "$tmp" && env -i PATH=/nonexistent $emulator "$installer" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null)
  rc=$?
}

run --version
[ "$rc" -eq 0 ] || fail "--version: exit status $rc"
[ -s "$tmp/err" ] && fail "--version wrote to standard error: $(cat "$tmp/err")"
grep -Eqx 'velmora-installer [0-9]+\.[0-9]+\.[0-9]+' "$tmp/out" && [ "$(wc -l <"$tmp/out")" -eq 1 ] ||
  fail "--version printed: $(cat "$tmp/out")"
version=$(cut -d' ' -f2 "$tmp/out")
strings "$installer" | grep -qF "$version" || fail "the version $version is not in strings of the binary"

run --help
[ "$rc" -eq 0 ] || fail "--help: exit status $rc"
[ -s "$tmp/err" ] && fail "--help wrote to standard error: $(cat "$tmp/err")"
head -n 1 "$tmp/out" |
  grep -qx 'Usage: velmora-installer \[--help | --version | --check | --check-device | --skip-device-check | --status |' ||
  fail "--help printed: $(cat "$tmp/out")"
cp "$tmp/out" "$tmp/usage"

# --check takes no operand: refused before anything is fetched.
run --check https://mirror.example
[ "$rc" -eq 2 ] || fail "--check with an operand: exit status $rc, expected 2"
grep -qx "velmora-installer: unexpected argument 'https://mirror.example'" "$tmp/err" ||
  fail "--check with an operand: standard error: $(cat "$tmp/err")"

# The device options take no operand either, and do not combine.
for args in "--check-device x" "--skip-device-check --check-device" "--check-device --skip-device-check"; do
  # shellcheck disable=SC2086
  run $args
  [ "$rc" -eq 2 ] || fail "$args: exit status $rc, expected 2"
  [ -s "$tmp/out" ] && fail "$args wrote to standard output: $(cat "$tmp/out")"
  grep -qx "velmora-installer: unexpected argument '${args#* }'" "$tmp/err" ||
    fail "$args: standard error: $(head -n 1 "$tmp/err")"
done

# --from takes an absolute directory and goes with --skip-device-check only: anything else is
# refused before anything is read. Each case: the arguments, then the first line of standard error.
needs="velmora-installer: --from needs a directory, as an absolute path"
while IFS='|' read -r args want; do
  # shellcheck disable=SC2086
  run $args
  [ "$rc" -eq 2 ] || fail "$args: exit status $rc, expected 2"
  [ -s "$tmp/out" ] && fail "$args wrote to standard output: $(cat "$tmp/out")"
  [ "$(head -n 1 "$tmp/err")" = "${want:-$needs}" ] || fail "$args: standard error: $(head -n 1 "$tmp/err")"
done <<'END'
--from|
--from rel|
--from /data/local/rel --status|velmora-installer: unexpected argument '--status'
--check --from /data/local/rel|velmora-installer: unexpected argument '--check'
END

# The commands that change the device take no operand either: refused before anything is read.
for args in "--rollback now" "--uninstall -y" "--status --json"; do
  run $args
  [ "$rc" -eq 2 ] || fail "$args: exit status $rc, expected 2"
  grep -qx "velmora-installer: unexpected argument '${args#* }'" "$tmp/err" ||
    fail "$args: standard error: $(cat "$tmp/err")"
done

for arg in --bogus -h install; do
  run "$arg"
  [ "$rc" -eq 2 ] || fail "$arg: exit status $rc, expected 2"
  [ -s "$tmp/out" ] && fail "$arg wrote to standard output: $(cat "$tmp/out")"
  { echo "velmora-installer: unexpected argument '$arg'"; cat "$tmp/usage"; } >"$tmp/want"
  cmp -s "$tmp/want" "$tmp/err" || fail "$arg: standard error: $(cat "$tmp/err")"
done

# Nothing else appeared where it ran.
[ "$(ls -A "$tmp" | sort | tr '\n' ' ')" = "err out usage want " ] || fail "files left: $(ls -A "$tmp")"
[ "$failures" -eq 0 ] && echo "installer arguments: all checks passed"
[ "$failures" -eq 0 ]
