#!/usr/bin/env bash
# Builds every libFuzzer target in fuzz/ with clang 14 (ASan + UBSan; the `asan` preset, build/asan)
# and runs each for SECONDS (default 60) on a copy of its seed corpus fuzz/corpus/<name>/, two at a
# time. Fails if any target
# crashes, leaks, times out on an input or exceeds the memory limit; the input that did it is
# kept under build/asan/fuzz/findings/<name>/.
#
# Usage: bash scripts/fuzz.sh [SECONDS]
#
# Run as root, the targets run as the unprivileged user nobody: a fault that writes outside the
# fuzzer's temporary trees then meets a permission error, not the system's files.
set -euo pipefail

seconds=${1:-60}
case $seconds in '' | *[!0-9]*) echo "usage: fuzz.sh [SECONDS]" >&2; exit 2 ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/asan

command -v clang++-14 >/dev/null || { echo "fuzz.sh: clang++-14 not found (scripts/install-deps.sh)" >&2; exit 1; }
(cd "$root" && cmake --preset asan >/dev/null && cmake --build --preset asan --target velmora_fuzzers)

# ASan keeps freed memory in quarantine (256 MiB by default), which alone would pass the fuzzers'
# memory limit; a small quarantine still catches use after free of recent allocations.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:detect_leaks=1}

as_user=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi

# run_target NAME: one target on a copy of its seeds; its log is printed when it fails.
run_target() {
  local name=$1 work=$build/fuzz/runs/$1 findings=$build/fuzz/findings/$1
  rm -rf "$work"
  mkdir -p "$work/corpus" "$findings"
  if [ -d "$root/fuzz/corpus/$name" ]; then cp -R "$root/fuzz/corpus/$name/." "$work/corpus/"; fi
  if [ ${#as_user[@]} -gt 0 ]; then chown -R nobody:nogroup "$work" "$findings"; fi
  if (cd "$work" && "${as_user[@]}" "$build/fuzz/$name" -max_total_time="$seconds" \
        -rss_limit_mb=256 -timeout=10 -print_final_stats=1 -artifact_prefix="$findings/" \
        corpus >"$work/log" 2>&1); then
    echo "== $name: ${seconds}s, $(grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/log" | tr '\n' ' ')"
  else
    echo "== $name: FAILED"
    tail -n 40 "$work/log"
    return 1
  fi
}

failed=()
names=()
for src in "$root"/fuzz/*_fuzzer.cc; do names+=("$(basename "$src" .cc)"); done
for ((i = 0; i < ${#names[@]}; i += 2)); do
  pids=()
  for name in "${names[@]:i:2}"; do
    run_target "$name" &
    pids+=("$!:$name")
  done
  for p in "${pids[@]}"; do
    wait "${p%%:*}" || failed+=("${p#*:}")
  done
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]} (inputs under $build/fuzz/findings/)" >&2
  exit 1
fi
echo "fuzz.sh: every target ran ${seconds}s without a finding"
