#!/usr/bin/env bash
# The benchmark harness (not part of the tests): builds the installer and the benchmark drivers in
# build/bench (optimised as the release binaries are, trusting a CA made for this run), builds a
# realistic release with tools/make-release.sh, serves it from nginx over TLS on the loopback
# addresses of a sandboxed device (mount, network and pid namespaces, as in tests/e2e), and times
# side by side, in alternating order, medians of the runs:
#   downloadFile + verifySHA256 of the engine archive  vs  curl -o FILE URL && sha256sum FILE
#   the same from a mirror that caps each connection   vs  curl, aria2c -x4 -s4 --checksum
#     (nginx limit_rate: one connection takes about 10 s for the engine archive)
#   extractTarGz of the engine archive                 vs  tar -xzf
#   the whole installer on the device                  vs  bench/peer-install.sh (curl, sha256sum, tar)
#   limits: curl -o /dev/null, gzip -dc and igzip -dc to /dev/null
# with the peak RSS of each (GNU time), then runs bench/hot_paths_bench once. The report goes to
# bench/RESULTS.md (build/bench/RESULTS-quick.md with --quick). Needs root; nothing outside the
# sandbox is touched but build/bench and a temporary directory.
#
# Usage: bash scripts/bench.sh [--quick] [--runs N] [--baseline REV] [--data-ext4] [--only GROUPS]
#   --quick         a small release and one run, to try the harness (the numbers mean little)
#   --data-ext4     /data/local on a loop-mounted ext4 image instead of tmpfs; the upgrade's
#                   report then also gives the bytes written to it after the old engine stopped
#   --runs N        timed runs per measurement (default 5; a warm-up run comes first)
#   --baseline REV  also builds the installer and the drivers of commit REV (in
#                   build/bench-baseline) and times them in the same rounds, taking turns with
#                   this tree's: a before/after comparison on the same machine at the same time
#   --only GROUPS   only these groups of measurements, comma-separated from noop, dl, cap, x, run
#                   and up (the hot paths are left out); the report goes to
#                   build/bench/RESULTS-only.md
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/e2e/lib.sh

VERSION=9.9.9-bench
CDN_HOST=cdn.velmora.example CDN_ADDR=127.0.0.2
SERVER_HOST=dl.velmora.example SERVER_ADDR=127.0.0.3
DISK=/mnt/media_rw/BENCH-0001
DEVICE_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

die() {
  echo "bench.sh: $*" >&2
  exit 1
}

# --- Inside the sandbox ---------------------------------------------------------------------------

# device CMD...: CMD in the device root with a clean environment.
device() {
  env -i PATH=$DEVICE_PATH LANG=C.UTF-8 chroot "$ROOT" "$@"
}

# prepare LABEL: the state every run of LABEL starts from (not timed).
prepare() {
  case $1 in
    dl.* | cap.*) find "$ROOT$DISK/bench" -mindepth 1 -delete ;;
    x.*) rm -rf "$ROOT/data/local/x" && mkdir -p "$ROOT/data/local/x" ;;
    run.*) rm -rf "$ROOT/data/local/docker" "$ROOT$DISK/Cache" "$ROOT$DISK/docker-data" ;;
    # An upgrade: over an installed tree (installed once, untimed, when there is none), from
    # archives already in the download cache.
    up.*)
      rm -f "$ROOT$DISK/docker-data/deployed"
      [ -d "$ROOT/data/local/docker" ] || device /data/local/tmp/velmora-installer >/dev/null
      mkdir -p -m 0700 "$ROOT$DISK/Cache" "$ROOT$DISK/Cache/installer"
      chmod 0700 "$ROOT$DISK/Cache/installer"
      install -m 0600 "$WORK/release/"* "$ROOT$DISK/Cache/installer/"
      rm -f "$ROOT$DISK/docker-data/deployed"
      ;;
  esac
  sync
}

# timed ROUND LABEL: one run of LABEL's command (by sh -c) in the device root under GNU time;
# appends "LABEL ROUND MICROSECONDS MAXRSS_KIB" to times.tsv (round 0 is the warm-up).
timed() {
  local round=$1 label=$2 t0 t1 rc=0
  prepare "$label"
  t0=$EPOCHREALTIME
  device /usr/bin/time -f %M -o /tmp/bench/rss sh -c "${COMMANDS[$label]}" </dev/null \
    >"$WORK/out/$label.out" 2>"$WORK/out/$label.err" || rc=$?
  t1=$EPOCHREALTIME
  if [ "$rc" -ne 0 ]; then
    echo "bench.sh: $label failed (exit status $rc):" >&2
    tail -n 20 "$WORK/out/$label.out" "$WORK/out/$label.err" >&2
    return 1
  fi
  printf '%s\t%d\t%d\t%s\n' "$label" "$round" $((${t1/./} - ${t0/./})) \
    "$(tail -n 1 "$ROOT/tmp/bench/rss")" >>"$WORK/times.tsv"
  printf 'bench:   %-20s %8.3f s\n' "$label" "$(((${t1/./} - ${t0/./}) / 1000))e-3"
  if [[ "$label" == up.* ]]; then
    # [4/5]: from its header to the next; the engine's downtime: from [3.5/5]'s header, where
    # the old services stop, to the deployment script's first line.
    # After the stop: from [4/5]'s header (the end of [3.5/5]) to the script's first line, and
    # the bytes written meanwhile to the disk of /data/local (when it is one: --data-ext4).
    awk -F'\t' -v label="$label" -v round="$round" '
      $2 == "[3.5/5] 停止现有服务..." { stop = $1 }
      $2 == "[4/5] 解压安装文件..." { unpack = $1; sectors = $NF }
      $2 == "[5/5] 执行部署脚本..." { deploy = $1; next }
      deploy != "" && started == "" { started = $1; written = (NF > 2 ? ($NF - sectors) * 512 : -1) }
      END { if (started == "") exit 1
            printf "%s\t%s\t%d\t%d\t%d\t%d\n", label, round, (deploy - unpack) * 1e6,
              (started - stop) * 1e6, (started - unpack) * 1e6, written }
    ' "$ROOT/tmp/bench/stamps" >>"$WORK/stages.tsv" || die "$label: no stage lines in its console"
  fi
  if [[ "$label" == run.installer* || "$label" == up.* ]]; then
    # The run really installed: the deployment script ran and left its marker.
    [ -f "$ROOT$DISK/docker-data/deployed" ] || die "the installer's run left no deployed marker"
    if [ "$label" = run.installer ]; then
      cp "$WORK/out/run.installer.out" "$WORK/installer-console.txt"
    fi
  fi
}

inside() {
  local runs=$2 quick=$3 baseline=$4 data_ext4=$5 only=$6
  WORK=$1 STATE=$1/device ROOT=$1/device/root
  mkdir -p "$STATE" "$WORK/out"
  e2e_setup_root "$STATE"
  e2e_add_disk "$STATE" BENCH-0001 "$([ "$quick" = yes ] && echo 256M || echo 1G)"
  # /data/local on a disk of its own, as on a device (where it is flash), rather than tmpfs: the
  # installed tree, its stage, the previous tree and the extraction runs' trees.
  local stamp_env=
  if [ "$data_ext4" = yes ]; then
    e2e_add_disk "$STATE" DATA "$([ "$quick" = yes ] && echo 1G || echo 4G)" ext4 /data/local
    stamp_env="STAMP_DISK=$(basename "$(findmnt -n -o SOURCE "$ROOT/data/local")") "
  fi
  e2e_set_hosts "$STATE" "$CDN_HOST" "$CDN_ADDR" "$SERVER_HOST" "$SERVER_ADDR"

  # nginx serves both mirrors; its directory is this run's own. Its capped path sends each
  # connection a tenth of the engine archive per second.
  local ng=$WORK/nginx engine=docker-$VERSION.tar.gz
  local rate=$(($(stat -c %s "$WORK/release/$engine") / 10))
  mkdir -p "$ng"
  sed -e "s|@DIR@|$ng|g" -e "s|@RELEASE@|$WORK/release|g" -e "s|@PKI@|$WORK/pki|g" \
    -e "s|@CDN_ADDR@|$CDN_ADDR|g" -e "s|@SERVER_ADDR@|$SERVER_ADDR|g" -e "s|@RATE@|$rate|g" \
    bench/nginx.conf.in >"$ng/nginx.conf"
  nginx -p "$ng" -c "$ng/nginx.conf" -e "$ng/error.log" -g 'daemon off;' &
  local nginx_pid=$! tries=0 rc=7
  while [ "$rc" -eq 7 ]; do  # 7: could not connect (yet)
    if ! kill -0 "$nginx_pid" 2>/dev/null || [ $((tries += 1)) -gt 100 ]; then
      cat "$ng/error.log" >&2
      die "nginx did not start"
    fi
    sleep 0.05
    rc=0
    device curl -sS -o /dev/null "https://$CDN_HOST/" 2>/dev/null || rc=$?
  done

  # The device: the installer where a user puts it, the drivers and peers in /tmp/bench.
  mkdir -p "$ROOT/tmp/bench" "$ROOT/data/local/tmp" "$ROOT$DISK/bench"
  install -m 0755 "$WORK/bin/velmora-installer" "$ROOT/data/local/tmp/velmora-installer"
  install -m 0755 "$WORK/bin/fetch_verify" "$WORK/bin/extract_only" "$ROOT/tmp/bench/"
  if [ "$baseline" = yes ]; then
    install -m 0755 "$WORK/bin/base/velmora-installer" "$ROOT/tmp/bench/base-installer"
    install -m 0755 "$WORK/bin/base/fetch_verify" "$ROOT/tmp/bench/base-fetch_verify"
    install -m 0755 "$WORK/bin/base/extract_only" "$ROOT/tmp/bench/base-extract_only"
  fi
  install -m 0644 bench/peer-install.sh bench/stamp.py "$WORK/pki/ca.pem" "$ROOT/tmp/bench/"
  local sha url capped
  cp "$WORK/release/$engine" "$ROOT/tmp/bench/$engine"
  sha=$(sed -n 's/^DOCKER_SHA256=//p' "$WORK/release/version.txt")
  url=https://$CDN_HOST/binary/velmora/$engine
  capped=https://$CDN_HOST/capped/binary/velmora
  local curl="curl -sS --fail --cacert /tmp/bench/ca.pem"

  # Commands as the device runs them, each by sh -c (the same small cost on both sides).
  local fetched=$DISK/bench/$engine
  declare -gA COMMANDS=(
    [dl.fetch_verify]="/tmp/bench/fetch_verify $engine $DISK/bench $sha"
    [dl.curl_sha256sum]="$curl -o $fetched $url && sha256sum $fetched"
    [dl.curl_null]="$curl -o /dev/null $url"
    [cap.fetch_verify]="/tmp/bench/fetch_verify $engine $DISK/bench $sha $capped"
    [cap.curl_sha256sum]="$curl -o $fetched $capped/$engine && sha256sum $fetched"
    [cap.aria2c]="aria2c -q -x4 -s4 -k1M --async-dns=false --file-allocation=falloc --ca-certificate=/tmp/bench/ca.pem --checksum=sha-256=$sha -d $DISK/bench -o $engine $capped/$engine"
    [x.extractTarGz]="/tmp/bench/extract_only /tmp/bench/$engine /data/local/x"
    [x.tar]="tar -xzf /tmp/bench/$engine -C /data/local/x"
    [x.gzip_null]="gzip -dc /tmp/bench/$engine >/dev/null"
    [run.installer]="/data/local/tmp/velmora-installer"
    [run.peer]="sh /tmp/bench/peer-install.sh /tmp/bench/ca.pem https://$CDN_HOST/binary/velmora https://$SERVER_HOST/binary/velmora"
    [up.installer]="${stamp_env}python3 /tmp/bench/stamp.py /tmp/bench/stamps /data/local/tmp/velmora-installer"
  )
  COMMANDS[base.noop]="true"
  local dl_group="dl.fetch_verify dl.curl_sha256sum dl.curl_null"
  local x_group="x.extractTarGz x.tar" run_group="run.installer run.peer" up_group="up.installer"
  if [ "$baseline" = yes ]; then
    # The baseline's download driver may be one that takes the file's path rather than its
    # directory; what it prints as its usage says which.
    local base_dest=$DISK/bench
    local usage
    usage=$(device /tmp/bench/base-fetch_verify 2>&1 || true)
    [[ "$usage" == *DEST_DIR* ]] || base_dest=$fetched
    COMMANDS[dl.fetch_verify@base]="/tmp/bench/base-fetch_verify $engine $base_dest $sha"
    COMMANDS[x.extractTarGz@base]="/tmp/bench/base-extract_only /tmp/bench/$engine /data/local/x"
    COMMANDS[run.installer@base]="/tmp/bench/base-installer"
    COMMANDS[up.installer@base]="${stamp_env}python3 /tmp/bench/stamp.py /tmp/bench/stamps /tmp/bench/base-installer"
    dl_group+=" dl.fetch_verify@base" x_group+=" x.extractTarGz@base"
    run_group+=" run.installer@base" up_group+=" up.installer@base"
  fi
  local inflate_limits=x.gzip_null
  if device sh -c 'command -v igzip' >/dev/null; then
    COMMANDS[x.igzip_null]="igzip -dc /tmp/bench/$engine >/dev/null"
    inflate_limits="$inflate_limits x.igzip_null"
  fi
  local all=("base.noop" "$dl_group" "cap.fetch_verify cap.curl_sha256sum cap.aria2c"
    "$x_group $inflate_limits" "$run_group" "$up_group") groups=() g
  for g in "${all[@]}"; do
    local kind=${g%%.*}
    [ "$kind" = base ] && kind=noop
    [ -z "$only" ] || [[ ",$only," == *",$kind,"* ]] && groups+=("$g")
  done
  local label
  for label in "${!COMMANDS[@]}"; do
    printf '%s\t%s\n' "$label" "${COMMANDS[$label]}" >>"$WORK/commands.tsv"
  done

  # Rounds: every command of a group once, the group's order rotated from round to round.
  local first=0 round g
  [ "$quick" = yes ] && first=1
  for round in $(seq "$first" "$runs"); do
    echo "bench: round $round of $runs$([ "$round" -eq 0 ] && echo " (warm-up, not counted)")"
    for g in "${groups[@]}"; do
      local -a members
      read -r -a members <<<"$g"
      local n=${#members[@]} k
      for k in $(seq 0 $((n - 1))); do
        timed "$round" "${members[$(((k + round) % n))]}"
      done
    done
  done
  # Where a whole run's time goes: untimed runs of each build, every console line stamped as it
  # arrives, after the rounds ("LABEL ROUND SECONDS-SINCE-THE-FIRST-LINE LINE" in timeline.tsv).
  local builds="/data/local/tmp/velmora-installer" timeline_runs=$runs
  [ -z "$only" ] || [[ ",$only," == *,run,* ]] || timeline_runs=0
  [ "$baseline" = yes ] && builds+=" /tmp/bench/base-installer"
  local program
  for round in $(seq 1 "$timeline_runs"); do
    for program in $builds; do
      prepare run.installer
      device python3 /tmp/bench/stamp.py /tmp/bench/stamps "$program" </dev/null >/dev/null ||
        die "the stamped run of $program failed"
      awk -F'\t' -v label="$([ "$program" = /tmp/bench/base-installer ] && echo base || echo this)" \
        -v round="$round" 'NR == 1 { t0 = $1 } { printf "%s\t%s\t%.6f\t%s\n", label, round, $1 - t0, $2 }' \
        "$ROOT/tmp/bench/stamps" >>"$WORK/timeline.tsv"
    done
  done

  # Times of an extraction that differs from GNU tar's would mean nothing.
  rm -rf "$ROOT/data/local/x" "$ROOT/data/local/y"
  mkdir -p "$ROOT/data/local/x" "$ROOT/data/local/y"
  device /tmp/bench/extract_only "/tmp/bench/$engine" /data/local/x
  device tar -xzf "/tmp/bench/$engine" -C /data/local/y
  diff -r --no-dereference "$ROOT/data/local/x" "$ROOT/data/local/y" >/dev/null ||
    die "extractTarGz and tar -xzf unpacked different trees"
  echo "bench: extractTarGz and tar -xzf unpacked identical trees"
  rm -rf "$ROOT/data/local/x" "$ROOT/data/local/y"

  kill -QUIT "$nginx_pid"
  wait "$nginx_pid" || true
}

if [ "${1:-}" = "--inside" ]; then
  shift
  inside "$@"
  exit 0
fi

# --- On the host -----------------------------------------------------------------------------------
quick=no runs=5 baseline= data_ext4=no only=
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=yes runs=1 ;;
    --data-ext4) data_ext4=yes ;;
    --only)
      [[ "${2:-}" =~ ^(noop|dl|cap|x|run|up)(,(noop|dl|cap|x|run|up))*$ ]] ||
        die "--only needs groups from noop, dl, cap, x, run and up, comma-separated"
      only=$2
      shift
      ;;
    --runs) [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || die "--runs needs a positive number"; runs=$2; shift ;;
    --baseline)
      baseline=$(git rev-parse --verify --quiet "${2:-}^{commit}") ||
        die "--baseline needs a commit of this repository"
      shift
      ;;
    *) echo "usage: bash scripts/bench.sh [--quick] [--runs N] [--baseline REV] [--data-ext4] [--only GROUPS]" >&2; exit 2 ;;
  esac
  shift
done
[ "$(id -u)" -eq 0 ] || die "needs root (the sandboxed device is made of namespaces and loop-mounted ext4 images)"
bash scripts/install-deps.sh --bench
reason=$(e2e_unavailable)
[ -z "$reason" ] || die "cannot make the sandboxed device here: $reason"
loop=$(e2e_loop_unavailable)
[ -z "$loop" ] || die "the device needs an ext4 disk: $loop"

work=$(mktemp -d /tmp/velmora-bench.XXXXXX)
cleanup() {
  e2e_kill_sandbox
  e2e_detach_loops "$work"/device/disk-*.img
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# The build: as the release's, the mirrors under their names, this run's CA as the only trust
# anchor.
build=build/bench
mkdir -p "$work/pki" "$work/bin" "$build"
e2e_make_pki "$work/pki" "$CDN_HOST" "$SERVER_HOST"
cp "$work/pki/ca.pem" "$build/bench-ca.pem"
# bench_build SOURCE_DIR BUILD_DIR TARGET...: SOURCE_DIR's installer and drivers optimised as the
# release binaries are (the release presets' flags, unstripped): what is timed and weighed is what
# users run, whose resident memory is mostly the program's own code. The mirrors are under their
# names and this run's CA is the only trust anchor.
bench_build() {
  local src=$1 dir=$2
  shift 2
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON \
    "-DCMAKE_CXX_FLAGS_MINSIZEREL=-Os -DNDEBUG -ffunction-sections -fdata-sections" \
    "-DCMAKE_EXE_LINKER_FLAGS_MINSIZEREL=-Wl,--gc-sections" -DVELMORA_BUILD_TESTS=OFF \
    -DVELMORA_BUILD_BENCH=ON -DVELMORA_TRUST_BUNDLE="$PWD/$build/bench-ca.pem" \
    -DVELMORA_MIRROR_CDN="https://$CDN_HOST" -DVELMORA_MIRROR_SERVER="https://$SERVER_HOST" \
    >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; die "configuring $dir failed"; }
  echo "bench: building in $dir (MinSizeRel, LTO)"
  cmake --build "$dir" --target "$@" >>"$work/build.log" 2>&1 ||
    { tail -n 50 "$work/build.log" >&2; die "the build in $dir failed"; }
}
bench_build . "$build" velmora-installer fetch_verify extract_only hot_paths_bench
cp "$build/velmora-installer" "$build/bench/fetch_verify" "$build/bench/extract_only" "$work/bin/"
if [ -n "$baseline" ]; then
  # The baseline's sources as committed, unpacked again only when REV changes.
  base=build/bench-baseline
  if [ "$(cat "$base/.rev" 2>/dev/null)" != "$baseline" ]; then
    rm -rf "$base"
    mkdir -p "$base/src"
    git archive "$baseline" | tar -x -C "$base/src"
    echo "$baseline" >"$base/.rev"
  fi
  bench_build "$base/src" "$base/build" velmora-installer fetch_verify extract_only
  mkdir -p "$work/bin/base"
  cp "$base/build/velmora-installer" "$base/build/bench/fetch_verify" \
    "$base/build/bench/extract_only" "$work/bin/base/"
fi

# The release, made again only when its recipe changed.
size=$([ "$quick" = yes ] && echo quick || echo full)
release=$build/release-$size
stamp=$(cat bench/make-payload.py tools/make-release.sh | sha256sum | cut -c1-16)
if [ "$(cat "$release/.stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "bench: making the $size benchmark release in $release (gzip -9 takes a minute or two)"
  rm -rf "$release" "$build/payload"
  make_payload=(python3 bench/make-payload.py)
  [ "$quick" = yes ] && make_payload+=(--quick)
  "${make_payload[@]}" "$build/payload" | sed 's/^/bench:   /'
  tools/make-release.sh "$build/payload" "$VERSION" "$release" >/dev/null
  tar -tzvf "$release/docker-$VERSION.tar.gz" |
    awk '{ n++; if ($1 ~ /^-/) { f++; s += $3 } } END { print n, f, s }' >"$release/.engine-stats"
  rm -rf "$build/payload"
  echo "$stamp" >"$release/.stamp"
fi
if [ "$quick" = no ]; then
  # What the numbers are worth depends on a release of realistic size.
  read -r _ files unpacked <"$release/.engine-stats"
  engine_size=$(stat -c %s "$release/docker-$VERSION.tar.gz")
  tools_size=$(stat -c %s "$release/velmora-bin-$VERSION-x86_64.tar.gz")
  if [ "$engine_size" -lt $((64 << 20)) ] || [ "$files" -lt 1000 ] ||
    [ "$unpacked" -lt $((200 << 20)) ] || [ "$tools_size" -lt $((24 << 20)) ]; then
    die "the release in $release is smaller than the benchmark needs (engine archive" \
      "$((engine_size >> 20)) MiB, $files files, $((unpacked >> 20)) MiB unpacked; tools" \
      "archive $((tools_size >> 20)) MiB)"
  fi
fi
cp -al "$release" "$work/release"
chmod 0755 "$work"

echo "bench: $runs run(s) of each measurement on the sandboxed device"
e2e_enter_sandbox "$PWD/scripts/bench.sh" --inside "$work" "$runs" "$quick" \
  "$([ -n "$baseline" ] && echo yes || echo no)" "$data_ext4" "$only"

# hot_paths_bench: the in-process hot paths, on the host's loopback.
echo "bench: $build/bench/hot_paths_bench"
gb_args=()
[ "$quick" = yes ] && gb_args=(--benchmark_min_time=0.05)
if [ -z "$only" ]; then
  "$build/bench/hot_paths_bench" "${gb_args[@]}" >"$work/hot_paths.txt" 2>&1 ||
    { cat "$work/hot_paths.txt" >&2; die "hot_paths_bench failed"; }
fi

out=bench/RESULTS.md
[ "$data_ext4" = yes ] && out=bench/RESULTS-data-ext4.md
[ "$quick" = yes ] && out=$build/RESULTS-quick.md
[ -n "$only" ] && out=$build/RESULTS-only.md
{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "commit=$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- installer bench scripts tools || echo ' (with uncommitted changes)')"
  echo "cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
  echo "cores=$(nproc)"
  echo "kernel=$(uname -sr)"
  echo "load_before=$load_before"
  echo "load_after=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "runs=$runs"
  echo "quick=$quick"
  echo "data_local=$([ "$data_ext4" = yes ] && echo "ext4 (loop-mounted image)" || echo tmpfs)"
  echo "baseline=$([ -n "$baseline" ] && git rev-parse --short "$baseline")"
  echo "version=$VERSION"
  echo "engine=docker-$VERSION.tar.gz $(stat -c %s "$release/docker-$VERSION.tar.gz") $(cat "$release/.engine-stats")"
  echo "tools=velmora-bin-$VERSION-x86_64.tar.gz $(stat -c %s "$release/velmora-bin-$VERSION-x86_64.tar.gz")"
} >"$work/meta"
python3 bench/report.py "$work" >"$out"
[ ! -f "$work/installer-console.txt" ] || cp "$work/installer-console.txt" "$build/installer-console.txt"
echo "bench: results in $out; the installer's console of its last run in $build/installer-console.txt"
sed -n '/^## Against the targets/,/^## /p' "$out" | sed '$d'
