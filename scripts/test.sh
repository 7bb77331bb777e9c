#!/usr/bin/env bash
# Installs what is missing, then builds and tests everything CI checks:
#   1. the native build (default preset) and its tests through CTest;
#   2. the arm64 cross build (arm64 preset) and its unit tests under qemu-aarch64-static;
#   3. both release binaries (scripts/build-release.sh), built to trust a test CA made for this run
#      and with test mirror origins, into build/dist-e2e; the x86_64 one built again in a fresh
#      clone elsewhere must be identical (scripts/check-reproducible.sh);
#   4. the end-to-end scenarios with each release binary, x86_64 natively and arm64 under the
#      emulator, side by side, and the x86_64 one again on the android device profile;
#   5. the signed-release scenarios with the native tree's installer relinked with a test key;
#   6. the unit tests under AddressSanitizer + UndefinedBehaviorSanitizer (asan preset, clang 14)
#      and every libFuzzer target for 30 s (scripts/fuzz.sh), then under ThreadSanitizer (tsan).
# Step 6 runs beside steps 2-5 (it needs none of them and they wait on the emulator and the
# sandboxes more than on the processor); its output is printed when it ends.
# The scenarios run with the release binaries only: the build trees' own e2e_scenarios test
# (ctest --preset default -R e2e) would build and test a third and fourth installer.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
step() { echo "== $* ($((SECONDS - start)) s)"; }

step "installing what is missing"
bash scripts/install-deps.sh

work=$(mktemp -d /tmp/velmora-test.XXXXXX)
sanitizers_pid=
cleanup() {
  if [ -n "$sanitizers_pid" ]; then kill -- -"$sanitizers_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The sanitizer builds and runs (step 6), in a process group of their own so that a failure of
# the other steps ends them too.
sanitizers() {
  set -euo pipefail
  echo "== unit tests under ASan + UBSan, and the fuzz targets (asan preset)"
  cmake --preset asan
  cmake --build --preset asan
  ctest --preset asan -j2
  bash scripts/fuzz.sh 30
  # Parallel ranges, the pass that unpacks an archive while they fill it and hashes with the
  # download's help, and the driver that runs both archives' passes at once are where the
  # installer's threads share most; the signal thread's few fields under one mutex are exercised
  # by the end-to-end scenarios.
  echo "== the download, unpacking-pass and driver tests under ThreadSanitizer (tsan preset)"
  cmake --preset tsan
  cmake --build --preset tsan --target download_test archive_pass_test installation_test
  # Children start from a vfork of the multi-threaded installer and exec at once, which
  # ThreadSanitizer would otherwise stop as a fork that starts threads.
  for t in download_test archive_pass_test installation_test; do
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0 "build/tsan/tests/$t"
  done
}

step "native build and tests (default preset)"
cmake --preset default
cmake --build --preset default
ctest --preset default -j2 -E '^e2e_scenarios$'

step "started beside the next steps: the sanitizer builds and tests (printed when they end)"
set -m
sanitizers </dev/null >"$work/sanitizers.log" 2>&1 &
sanitizers_pid=$!
set +m

step "arm64 cross build and unit tests under qemu-aarch64-static (arm64 preset)"
cmake --preset arm64
cmake --build --preset arm64
ctest --preset arm64 -j2 -E '^e2e_scenarios$'

step "release binaries trusting a test CA"
source tests/e2e/lib.sh
cdn=https://cdn.e2e.velmora.example:8443
server=https://dl.e2e.velmora.example
mkdir "$work/pki"
e2e_make_pki "$work/pki" cdn.e2e.velmora.example dl.e2e.velmora.example
settings=(-D VELMORA_TRUST_BUNDLE="$work/pki/ca.pem" -D VELMORA_MIRROR_CDN="$cdn"
  -D VELMORA_MIRROR_SERVER="$server" -D VELMORA_FALLBACK_DNS="$E2E_DNS_ADDR")
bash scripts/build-release.sh --out build/dist-e2e "${settings[@]}"

step "the x86_64 release binary, built again in a fresh clone at another path: identical"
bash scripts/check-reproducible.sh --arch x86_64 --against build/dist-e2e "${settings[@]}"

step "end-to-end scenarios: x86_64 on the linux and the android profile, arm64 on the linux one"
# The android profile (mksh, toybox, Android's cgroups and /data) with the native binary only: the
# emulated arm64 run shows the architecture, the profile what the device's shell and tools do.
runs=("x86_64 linux" "x86_64 android" "arm64 linux")
pids=()
for r in "${runs[@]}"; do
  read -r arch profile <<<"$r"
  bash tests/e2e/run-e2e.sh --installer "build/dist-e2e/velmora-installer-$arch" \
    --pki "$work/pki" --origins "$cdn" "$server" --profile "$profile" \
    >"$work/e2e-$arch-$profile.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!runs[@]}"; do
  read -r arch profile <<<"${runs[$i]}"
  rc=0
  wait "${pids[$i]}" || rc=$?
  echo "-- $arch, $profile profile:"
  cat "$work/e2e-$arch-$profile.log"
  case $rc in
    0) ;;
    "$E2E_SKIP") ;;  # it says why
    *) failed=1 ;;
  esac
done
[ "$failed" -eq 0 ] || { step "end-to-end scenarios failed"; exit 1; }

step "signed-release scenarios with the native tree's installer relinked with a test key"
signed=()
for f in tests/e2e/scenarios/*.sh; do
  grep -q 'SIGNED_INSTALLER' "$f" && signed+=("$(basename "$f" .sh)")
done
bash tests/e2e/run-e2e.sh --build-dir build/default "${signed[@]}"

step "waiting for the sanitizer builds and tests"
rc=0
wait "$sanitizers_pid" || rc=$?
sanitizers_pid=
cat "$work/sanitizers.log"
[ "$rc" -eq 0 ] || { step "the sanitizer builds or tests failed"; exit 1; }
step "all passed"
