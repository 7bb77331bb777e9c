#!/usr/bin/env bash
# Builds every libFuzzer target in fuzz/ with clang 14 (ASan + UBSan) in build/fuzz and runs each
# for SECONDS (default 60) on a copy of its seed corpus fuzz/corpus/<name>/. Fails if any target
# crashes, leaks, times out on an input or exceeds the memory limit; the input that did it is
# kept under build/fuzz/findings/<name>/.
#
# Usage: bash scripts/fuzz.sh [SECONDS]
#
# Run as root, the targets run as the unprivileged user nobody: a fault that writes outside the
# fuzzer's temporary trees then meets a permission error, not the system's files.
set -euo pipefail

seconds=${1:-60}
case $seconds in '' | *[!0-9]*) echo "usage: fuzz.sh [SECONDS]" >&2; exit 2 ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz

command -v clang++-14 >/dev/null || { echo "fuzz.sh: clang++-14 not found (scripts/install-deps.sh)" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DVELMORA_FUZZ=ON -DVELMORA_STATIC=OFF -DVELMORA_BUILD_TESTS=OFF \
  >/dev/null
cmake --build "$build" --target velmora_fuzzers

as_user=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi

failed=()
for src in "$root"/fuzz/*_fuzzer.cc; do
  name=$(basename "$src" .cc)
  work=$build/runs/$name
  findings=$build/findings/$name
  rm -rf "$work"
  mkdir -p "$work/corpus" "$findings"
  if [ -d "$root/fuzz/corpus/$name" ]; then cp -R "$root/fuzz/corpus/$name/." "$work/corpus/"; fi
  if [ ${#as_user[@]} -gt 0 ]; then chown -R nobody:nogroup "$work" "$findings"; fi
  echo "== $name: ${seconds}s"
  if (cd "$work" && "${as_user[@]}" "$build/fuzz/$name" -max_total_time="$seconds" \
        -rss_limit_mb=256 -timeout=10 -print_final_stats=1 -artifact_prefix="$findings/" \
        corpus >"$work/log" 2>&1); then
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$work/log" || true
  else
    failed+=("$name")
    tail -n 40 "$work/log"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]} (inputs under $build/findings/)" >&2
  exit 1
fi
echo "fuzz.sh: every target ran ${seconds}s without a finding"
