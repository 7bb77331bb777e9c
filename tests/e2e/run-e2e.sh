#!/usr/bin/env bash
# End-to-end scenarios: the real installer, built to trust a test CA made for this run, installs
# releases made by tools/make-release.sh from two HTTPS mirrors, on a device-like file system
# inside mount, network and pid namespaces (ext4 images loop-mounted under /mnt/media_rw, a
# private /data/local, an /etc/hosts naming the mirrors). Nothing outside the namespaces is
# touched but a temporary directory and the installer's build directory.
#
# An arm64 installer on another machine runs under qemu-aarch64-static, and the sandbox's
# `uname -m` answers aarch64 for it.
#
# Every scenario runs on each device profile (lib.sh): "linux", with the build machine's shell and
# tools, and "android", with mksh, toybox, Android's cgroups and /data. A scenario with a line
# PROFILES="..." runs on the profiles it names only.
#
# Usage: run-e2e.sh [--build-dir DIR | --installer FILE --pki DIR [--origins CDN SERVER]]
#                   [--profile linux|android|both] [--keep] [SCENARIO...]
#   --build-dir DIR  the build tree where the test-CA installer (velmora-installer-e2e) is built,
#                    configured here if needed (default: build/e2e of the source tree)
#   --installer FILE test this installer, already built to trust DIR/ca.pem of a test PKI made by
#                    e2e_make_pki (lib.sh) for both mirror host names; --origins gives the mirror
#                    origins it was built with (default: the built-in defaults)
#   --profile NAME   the device profile(s) to run the scenarios on (default: both, one after the
#                    other)
#   --keep           keep the work directory (logs, outputs) for a look afterwards
# Scenarios that name $SIGNED_INSTALLER need the installer built with the run's release key: with
# --build-dir it is relinked in that tree (velmora-installer-e2e-signed); with --installer they
# are skipped. Scenarios with ANDROID_ETC=1 need an installer whose only fallback name server is
# $E2E_DNS_ADDR (lib.sh); they are skipped for another one. Scenarios with NATIVE_ONLY=1 drive
# tools/adb-install.sh, whose fake device starts programs as a device does, without the emulator
# (binfmt_misc is not set up): they are skipped for an installer that runs under it.
#   SCENARIO         names of tests/e2e/scenarios/*.sh to run (default: all)
# Exit status: 0 all passed, 1 some failed, 77 skipped (no root, namespaces or loop devices).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# --- Inside one scenario's sandbox ---------------------------------------------------------------

failures=0
fail() {
  echo "  ✗ $*"
  failures=$((failures + 1))
}

# check DESCRIPTION COMMAND...: records a failure when COMMAND fails.
check() {
  local what=$1
  shift
  "$@" || fail "$what"
}

# device_installer ARG...: the sandboxed device's installer as an adb shell starts it (the
# emulator first for an arm64 one), with ARGs for it, limited to 60 s. Standard streams are the
# caller's.
device_installer() {
  # shellcheck disable=SC2086  # RUN_PREFIX: the emulator, or nothing
  timeout 60 $DEVICE_KERNEL env -i PATH="$DEVICE_PATH" LANG=C.UTF-8 "$E2E_CHROOT" "$ROOT" \
    $RUN_PREFIX "$INSTALLER_AT" "$@"
}

# DEVICE_KERNEL=old: the device's kernel lacks renameat2 and copy_file_range (old-kernel.py).
DEVICE_KERNEL=""
old_kernel() { DEVICE_KERNEL="$E2E_PYTHON $E2E_DIR/old-kernel.py"; }
# ... and openat2 (5.6) and statx's mount id (5.8) too.
old_kernel_without_mount_id() {
  DEVICE_KERNEL="$E2E_PYTHON $E2E_DIR/old-kernel.py --also openat2,statx-mnt-id"
}
new_kernel() { DEVICE_KERNEL=""; }

# The device log of the last run, and the installer's lock (paths of the device).
DEVICE_LOG=/data/local/tmp/velmora-installer.log
DEVICE_LOCK=/data/local/.velmora-installer.lock

# run_installer [ANSWER...]: runs the installer in the sandbox (with the arguments in the array
# INSTALLER_ARGS, none by default), typing each ANSWER after the next "(y/N): " prompt appears.
# Sets RC and OUT (standard output); standard error must stay empty.
runs=0
run_installer() {
  runs=$((runs + 1))
  OUT=$STATE/run$runs.out
  local err=$STATE/run$runs.err fifo=$STATE/run$runs.stdin
  mkfifo "$fifo"
  device_installer ${INSTALLER_ARGS[@]+"${INSTALLER_ARGS[@]}"} <"$fifo" >"$OUT" 2>"$err" &
  local pid=$! n=0 answer i
  exec 7>"$fifo"
  for answer in "$@"; do
    n=$((n + 1))
    for i in $(seq 400); do
      [ "$(grep -o '(y/N): ' "$OUT" | wc -l)" -ge "$n" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    (printf '%s\n' "$answer" >&7) 2>/dev/null
  done
  exec 7>&-
  wait "$pid"
  RC=$?
  if [ -s "$err" ]; then
    fail "run $runs wrote to standard error:"
    sed 's/^/    /' "$err"
  fi
}

expect_rc() {
  [ "$RC" -eq "$1" ] || fail "run $runs: exit status $RC, expected $1"
}

# expect_output [FILE] < TEMPLATE: the console of the last run, or what FILE holds (see
# compare.py for the template).
expect_output() {
  local actual=${1:-$OUT} diff
  cat >"$STATE/expected$runs"
  if ! diff=$("$E2E_PYTHON" "$E2E_DIR/compare.py" "$STATE/expected$runs" "$actual"); then
    fail "run $runs: ${1:+$1: }console output differs:"
    printf '%s\n' "$diff" | sed 's/^/    /'
  fi
}

# wait_for_line FILE REGEX [SECONDS]: waits until a line of FILE matches REGEX (default 20 s).
wait_for_line() {
  local i
  for i in $(seq $((${3:-20} * 100))); do
    grep -qE -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.01
  done
  fail "no line matching '$2' in $1"
  return 1
}

# new_release NAME: a release of VERSION made from $STATE/payload-NAME (a copy of the sample
# payload that the caller has changed) into $STATE/release-NAME.
new_release() {
  "$E2E_SOURCE_DIR/tools/make-release.sh" "$STATE/payload-$1" "$VERSION" "$STATE/release-$1" \
    >>"$STATE/releases.log" 2>&1 || { cat "$STATE/releases.log"; return 1; }
}

# hold_payload NAME FILES: $STATE/payload-NAME, the sample payload whose deployment script first
# waits while /tmp/NAME-hold exists (saying so in /tmp/NAME-started), fails when /tmp/NAME-fail
# exists, then runs the sample's script; its docker/release-name says NAME, and FILES empty files
# in docker/many give [4/5] a moment's work. The caller makes the release (new_release NAME).
hold_payload() {
  local p=$STATE/payload-$1
  cp -a "$SAMPLE_PAYLOAD" "$p"
  mv "$p/docker/deploy-in-android.sh" "$p/docker/deploy-sample.sh"
  cat >"$p/docker/deploy-in-android.sh" <<END
#!/system/bin/sh
: >/tmp/$1-started
while [ -e /tmp/$1-hold ]; do sleep 0.05; done
[ -e /tmp/$1-fail ] && { echo "$1: 部署失败"; exit 3; }
exec sh "\$(dirname "\$0")/deploy-sample.sh" "\$1"
END
  echo "$1" >"$p/docker/release-name"
  mkdir "$p/docker/many"
  (cd "$p/docker/many" && seq "$2" | xargs touch)
}

# serve_release LABEL DIR [CDN_OPTION...]: both mirrors restarted to serve the release in DIR, the
# CDN one with these mirror.py options (--stall NAME, ...).
serve_release() {
  local label=$1 dir=$2 i
  shift 2
  pkill -f "$E2E_DIR/mirror.py" || true
  for i in $(seq 200); do pgrep -f "$E2E_DIR/mirror.py" >/dev/null || break; sleep 0.02; done
  e2e_start_mirror "$STATE" "cdn-$label" 127.0.0.2 "$CDN_PORT" "$dir" "$PKI" "$@" &&
    e2e_start_mirror "$STATE" "server-$label" 127.0.0.3 "$SERVER_PORT" "$dir" "$PKI"
}

# Pieces of the console that most runs share, for expect_output templates. Placeholders such as
# ${ENGINE} are left for compare.py to fill.

# The banner and the first stage header.
out_banner() {
  cat <<'END'
==========================================
Velmora - Installer
==========================================

[1/5] 检测硬盘挂载点...
END
}

# out_root ROOT: the storage root found, and its download cache.
out_root() {
  cat <<END
✓ 检测到硬盘挂载点: $1

✓ 临时目录: $1/Cache/installer

END
}

# Stage [2/5] with the manifest from the CDN mirror, then the [3/5] header.
out_manifest() {
  cat <<'END'
[2/5] 获取版本信息...
   尝试从CDN下载...
   进度: 100.0% (0/0 MB)
✓ 版本: ${VERSION}
✓ 架构: ${ARCH}

[3/5] 下载安装文件...
END
}

# out_fetched NAME: one archive fetched from the CDN mirror and verified.
out_fetched() {
  cat <<END
⏳ 下载 $1...
   尝试从CDN下载...
   进度: 100.0% (0/0 MB)
   ✓ SHA256 验证通过
✓ $1 下载完成
END
}

# out_reused NAME: one archive that an earlier run downloaded and verified, used with no request.
out_reused() {
  cat <<END
⏳ 下载 $1...
   ✓ 已下载的文件 SHA256 验证通过
✓ $1 下载完成
END
}

# Stage [3.5/5] on a device without an earlier installation.
out_no_supervisor() {
  cat <<'END'

[3.5/5] 停止现有服务...
✓ 未检测到已安装的 supervisord，跳过停止服务

END
}

# Stage [3.5/5] on a device whose earlier installation left the sample supervisor running.
out_supervisor_stopped() {
  cat <<'END'

[3.5/5] 停止现有服务...
⏳ 检测到已安装的 supervisord，正在停止服务...
✓ supervisord 服务已停止
  velmora-engine: stopped
⏳ 检查并终止 supervisord 进程...
  已终止所有 supervisord 进程
✓ 所有 supervisord 进程已终止

END
}

# Stage [4/5], then the [5/5] header.
out_unpacked() {
  cat <<'END'
[4/5] 解压安装文件...
⏳ 解压 ${ENGINE} 到 /data/local/docker...
✓ ${ENGINE} 解压完成
⏳ 解压 ${TOOLS} 到临时目录 /data/local/docker/tmp_bin_extract...
✓ ${TOOLS} 解压完成
✓ arm64_bin 文件已移动到 /data/local/docker/bin

[5/5] 执行部署脚本...
END
}

# out_deployed ROOT: the sample script's lines, its health check, the clean-up and the closing
# banner.
out_deployed() {
  cat <<END
{{unordered}}
示例部署: 存储目录 $1
示例部署: 数据目录 $1/docker-data 已就绪
示例部署: 这是测试载荷，不含真实的 Docker 引擎
示例部署: supervisord 已在后台启动
示例部署: 完成
{{end}}
⏳ 运行健康检查...
示例健康检查: supervisord 正在运行
✓ 健康检查通过

⏳ 清理临时文件...
✓ 清理完成

==========================================
安装完成！
==========================================
END
}

# out_installed ROOT: the whole console of a fresh install onto the storage root ROOT, everything
# fetched from the CDN mirror.
out_installed() {
  out_banner
  out_installed_from_root "$1"
}

# out_internal_accepted: no ext4 disk, both questions answered yes, the internal directory (the
# sandbox's tmpfs) warned about for not being ext4.
out_internal_accepted() {
  cat <<'END'
⚠ 未检测到外置 ext4 硬盘
是否使用内置存储 /data/local/docker-storage 继续安装? (y/N): 请确认使用 /data/local/docker-storage 作为存储目录，可能有空间限制，继续吗? (y/N): ⚠ 警告: /data/local/docker-storage 的文件系统类型为 0x1021994（非 ext4），Docker 可能无法正常运行
⚠ 使用内置存储: /data/local/docker-storage
END
}

# out_installed_from_root ROOT: out_installed from the storage root found on.
out_installed_from_root() {
  out_root "$1"
  out_manifest
  out_fetched '${ENGINE}'
  out_fetched '${TOOLS}'
  out_no_supervisor
  out_unpacked
  out_deployed "$1"
}

# Paths below are the device's, as the installer sees them.
expect_exists() { [ -e "$ROOT$1" ] || fail "$1 does not exist"; }
expect_absent() { if [ -e "$ROOT$1" ] || [ -L "$ROOT$1" ]; then fail "$1 exists"; fi; }
expect_mode() {
  local mode
  mode=$(stat -c %a "$ROOT$1" 2>/dev/null) || { fail "$1 does not exist"; return; }
  [ "$mode" = "$2" ] || fail "$1 has mode $mode, expected $2"
}
# expect_listing DIR NAME...: DIR holds exactly these names.
expect_listing() {
  local dir=$1 got want
  shift
  got=$(cd "$ROOT$dir" 2>/dev/null && LC_ALL=C ls -A | tr '\n' ' ')
  want=""
  [ $# -eq 0 ] || want=$(printf '%s\n' "$@" | LC_ALL=C sort | tr '\n' ' ')
  [ -d "$ROOT$dir" ] || { fail "$dir is not a directory"; return; }
  [ "$got" = "$want" ] || fail "$dir holds [${got% }], expected [${want% }]"
}
# expect_same DEVICE_PATH HOST_PATH: same bytes.
expect_same() { cmp -s "$ROOT$1" "$2" || fail "$1 differs from $2"; }
# expect_contains DEVICE_PATH TEXT
expect_contains() { grep -qF -- "$2" "$ROOT$1" 2>/dev/null || fail "$1 does not contain '$2'"; }

# alive PID: the process exists and is not a zombie (in the sandbox's pid namespace).
alive() { [ -d "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
gone() { ! alive "$1"; }

# supervisor_pid OLD: the pid that the supervisor started in the background writes, once it
# differs from OLD (the daemon may write it just after the deployment script has ended).
supervisor_pid() {
  local i pid
  for i in $(seq 100); do
    pid=$(cat "$ROOT/data/local/docker/run/supervisord.pid" 2>/dev/null)
    [ -n "$pid" ] && [ "$pid" != "$1" ] && break
    sleep 0.05
  done
  echo "$pid"
}

inside() {
  STATE=$1
  local scenario_file=$2
  ROOT=$STATE/root
  DISKS=()
  CDN_ARGS=()
  SERVER_ARGS=()
  INSTALLER_ARGS=()
  RELEASE=$RELEASE_DIR
  ANDROID_ETC=0
  INSTALLER_AT=/data/local/tmp/velmora-installer  # where the scenario keeps the binary
  # shellcheck source=/dev/null
  source "$scenario_file" || exit 2
  set -e
  e2e_setup_root "$STATE"
  mkdir -p "$ROOT/data/local/tmp" "$ROOT$(dirname "$INSTALLER_AT")"
  install -m 0755 "$INSTALLER" "$ROOT$INSTALLER_AT"
  PATH_PREFIX="" RUN_PREFIX=""
  if [ -n "$EMULATOR" ]; then
    PATH_PREFIX=$(e2e_emulate_arm64 "$STATE")
    RUN_PREFIX=$EMULATOR
  fi
  # The device's PATH for what runs there (with the emulated uname first).
  DEVICE_PATH=${PATH_PREFIX:+$PATH_PREFIX:}$(e2e_device_path)
  if [ "$E2E_PROFILE" = android ]; then
    # What the installer and the release's scripts find there: mksh and toybox's commands.
    local found
    found=$(env -i PATH="$(e2e_device_path)" "$E2E_CHROOT" "$ROOT" sh -c \
      'echo "${KSH_VERSION:+mksh}"; for c in mount uname pkill sleep; do readlink "$(command -v $c)"; done')
    [ "$found" = "$(printf 'mksh\ntoybox\ntoybox\ntoybox\ntoybox')" ] ||
      { echo "the Android profile's shell and tools are not mksh and toybox: $found"; exit 2; }
  fi
  local d
  for d in "${DISKS[@]}"; do
    # shellcheck disable=SC2086
    e2e_add_disk "$STATE" $d
  done
  if [ "$ANDROID_ETC" -eq 1 ]; then
    e2e_android_etc "$STATE"
  else
    e2e_set_hosts "$STATE" "${CDN_HOST%:*}" 127.0.0.2 "${SERVER_HOST%:*}" 127.0.0.3
  fi
  e2e_start_mirror "$STATE" cdn 127.0.0.2 "$CDN_PORT" "$RELEASE" "$PKI" "${CDN_ARGS[@]}"
  e2e_start_mirror "$STATE" server 127.0.0.3 "$SERVER_PORT" "$RELEASE" "$PKI" "${SERVER_ARGS[@]}"
  set +e
  scenario
  [ "$failures" -eq 0 ]
}

if [ "${1:-}" = "--inside" ]; then
  inside "$2" "$3"
  exit
fi

# --- The harness -------------------------------------------------------------------------------

build_dir=$E2E_SOURCE_DIR/build/e2e
installer="" pki="" origins=(https://cdn.velmora.example https://dl.velmora.example)
keep=0
profiles=$E2E_PROFILES
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift ;;
    --installer) installer=$2; shift ;;
    --pki) pki=$2; shift ;;
    --origins) origins=("$2" "$3"); shift 2 ;;
    --keep) keep=1 ;;
    --profile)
      case $2 in
        linux | android) profiles=$2 ;;
        both) profiles=$E2E_PROFILES ;;
        *) echo "FAIL: --profile linux, android or both, not '$2'"; exit 1 ;;
      esac
      shift
      ;;
    -h | --help) sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) only+=("$1") ;;
  esac
  shift
done
if [ -n "$installer" ] && { [ -z "$pki" ] || [ ! -f "$pki/ca.pem" ] || [ ! -f "$installer" ]; }; then
  echo "FAIL: --installer needs an existing binary and --pki DIR with the CA it trusts"
  exit 1
fi

reason=""
for E2E_PROFILE in $profiles; do
  [ -n "$reason" ] || reason=$(e2e_unavailable)
done
[ -n "$reason" ] || reason=$(e2e_loop_unavailable)
if [ -n "$reason" ]; then
  echo "SKIPPED: end-to-end scenarios not run: $reason"
  exit "$E2E_SKIP"
fi

WORK=$(mktemp -d /tmp/velmora-e2e.XXXXXX)
cleanup() {
  e2e_kill_sandbox
  e2e_detach_loops "$WORK"/*/*/disk-*.img
  if [ "$keep" -eq 1 ]; then
    rm -rf "$WORK/pki"
    echo "work directory kept: $WORK"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -n "$installer" ]; then
  export PKI INSTALLER
  PKI=$(cd "$pki" && pwd)
  INSTALLER=$(cd "$(dirname "$installer")" && pwd)/$(basename "$installer")
  CDN_HOST=${origins[0]#https://}
  SERVER_HOST=${origins[1]#https://}
  echo "testing the installer $INSTALLER"
else
  mkdir "$WORK/pki"
  export PKI=$WORK/pki
  build_dir=$(mkdir -p "$build_dir" && cd "$build_dir" && pwd)
  if [ -f "$build_dir/CMakeCache.txt" ]; then
    CDN_HOST=$(e2e_mirror_origin "$build_dir" VELMORA_MIRROR_CDN)
    SERVER_HOST=$(e2e_mirror_origin "$build_dir" VELMORA_MIRROR_SERVER)
  else
    CDN_HOST=cdn.velmora.example
    SERVER_HOST=dl.velmora.example
  fi
  e2e_make_pki "$PKI" "${CDN_HOST%:*}" "${SERVER_HOST%:*}" || { echo "FAIL: test certificates"; exit 1; }
  echo "building the installer with the test CA in $build_dir"
  if ! INSTALLER=$(e2e_build_installer "$build_dir" "$PKI/ca.pem" 2>"$WORK/build.log"); then
    cat "$WORK/build.log"
    echo "FAIL: building the installer"
    exit 1
  fi
  if grep -lq 'SIGNED_INSTALLER' "$E2E_DIR"/scenarios/*.sh; then
    e2e_make_release_keys "$PKI" 2>"$WORK/keys.log" || { cat "$WORK/keys.log"; exit 1; }
    echo "building the installer with the test release key in $build_dir"
    if ! SIGNED_INSTALLER=$(e2e_build_installer "$build_dir" "$PKI/ca.pem" \
      "$PKI/release-key.pub.pem" 2>"$WORK/build-signed.log"); then
      cat "$WORK/build-signed.log"
      echo "FAIL: building the installer with the release key"
      exit 1
    fi
  fi
  # The origins the binary was really built with (the cache exists now).
  CDN_HOST=$(e2e_mirror_origin "$build_dir" VELMORA_MIRROR_CDN)
  SERVER_HOST=$(e2e_mirror_origin "$build_dir" VELMORA_MIRROR_SERVER)
fi
# Releases are signed with the run's keys, also for an installer without a key of its own.
[ -f "$PKI/release-key.pem" ] || e2e_make_release_keys "$PKI" >/dev/null 2>&1 ||
  { echo "FAIL: release keys"; exit 1; }
export SIGNED_INSTALLER=${SIGNED_INSTALLER:-}
# Whether the installer's only fallback name server is the sandbox's stub address.
DNS_STUB_USABLE=0
if LC_ALL=C strings -n 6 "$INSTALLER" | grep -xF "$E2E_DNS_ADDR" >/dev/null; then
  DNS_STUB_USABLE=1
fi
[[ "$CDN_HOST" == *:* ]] && CDN_PORT=${CDN_HOST##*:} || CDN_PORT=443
[[ "$SERVER_HOST" == *:* ]] && SERVER_PORT=${SERVER_HOST##*:} || SERVER_PORT=443
export INSTALLER CDN_HOST SERVER_HOST CDN_PORT SERVER_PORT

# The device's architecture is the installer's; an arm64 installer on another machine runs under
# the emulator.
ARCH=$(e2e_binary_arch "$INSTALLER")
EMULATOR=""
if [ -z "$ARCH" ]; then
  echo "SKIPPED: end-to-end scenarios not run: $INSTALLER is not an x86_64 or arm64 program"
  exit "$E2E_SKIP"
elif [ "$ARCH" != "$(e2e_host_arch)" ]; then
  if [ "$ARCH" != arm64 ] || [ ! -x "$E2E_QEMU_ARM64" ]; then
    echo "SKIPPED: end-to-end scenarios not run: cannot run an $ARCH installer here" \
      "(no $E2E_QEMU_ARM64)"
    exit "$E2E_SKIP"
  fi
  EMULATOR=$E2E_QEMU_ARM64
  echo "the $ARCH installer runs under $EMULATOR"
fi
export ARCH EMULATOR

# The releases: the sample payload, and two broken variants of it.
export VERSION=1.0.0
make_release() {  # make_release NAME [--force]: payload $WORK/payload-NAME into $WORK/release-NAME
  "$E2E_SOURCE_DIR/tools/make-release.sh" "${@:2}" "$WORK/payload-$1" "$VERSION" \
    "$WORK/release-$1" >>"$WORK/release.log" 2>&1 || { cat "$WORK/release.log"; exit 1; }
}
cp -a "$E2E_SOURCE_DIR/tools/sample-payload" "$WORK/payload-sample"
cp -a "$WORK/payload-sample" "$WORK/payload-noscript"
rm "$WORK/payload-noscript/docker/deploy-in-android.sh" \
  "$WORK/payload-noscript/docker/healthcheck-in-android.sh"
cp -a "$WORK/payload-sample" "$WORK/payload-exit3"
cat >"$WORK/payload-exit3/docker/deploy-in-android.sh" <<'EOF'
#!/system/bin/sh
echo "部署开始: $1"
echo "部署失败: 存储目录不可用" >&2
exit 3
EOF
make_release sample
make_release noscript --force
make_release exit3
# Signed: the sample release with the test release key, and a release of someone else's, signed
# with another key.
cp -a "$WORK/payload-sample" "$WORK/payload-signed"
cp -a "$WORK/payload-exit3" "$WORK/payload-forged"
make_release signed --sign-key "$PKI/release-key.pem"
make_release forged --sign-key "$PKI/other-key.pem"
export RELEASE_DIR=$WORK/release-sample SAMPLE_PAYLOAD=$WORK/payload-sample
export RELEASE_NOSCRIPT=$WORK/release-noscript RELEASE_EXIT3=$WORK/release-exit3
export RELEASE_SIGNED=$WORK/release-signed RELEASE_FORGED=$WORK/release-forged
digest_of() { sed -n "s/^$1=//p" "$RELEASE_DIR/version.txt"; }
DOCKER_SHA=$(digest_of DOCKER_SHA256)
export DOCKER_SHA
export ENGINE=docker-$VERSION.tar.gz TOOLS=velmora-bin-$VERSION-$ARCH.tar.gz

passed=0
failed=0
skipped=0
for E2E_PROFILE in $profiles; do
  export E2E_PROFILE
  echo "-- the $E2E_PROFILE device profile"
  mkdir "$WORK/$E2E_PROFILE"
  for file in "$E2E_DIR"/scenarios/*.sh; do
    name=$(basename "$file" .sh)
    if [ ${#only[@]} -gt 0 ] && ! printf '%s\n' "${only[@]}" | grep -qx "$name"; then continue; fi
    wanted=$(sed -n 's/^PROFILES="\{0,1\}\([^"#]*\)"\{0,1\}.*$/\1/p' "$file")
    if [ -n "$wanted" ] && ! printf '%s\n' $wanted | grep -qx "$E2E_PROFILE"; then
      echo "SKIP $name (runs on the $wanted profile only)"
      skipped=$((skipped + 1))
      continue
    fi
    if [ -z "$SIGNED_INSTALLER" ] && grep -q 'SIGNED_INSTALLER' "$file"; then
      echo "SKIP $name (needs the installer built with the run's release key: use --build-dir)"
      skipped=$((skipped + 1))
      continue
    fi
    if [ -n "$EMULATOR" ] && grep -q '^NATIVE_ONLY=1' "$file"; then
      echo "SKIP $name (tools/adb-install.sh is tested with the native installer: its device" \
        "starts programs without $EMULATOR)"
      skipped=$((skipped + 1))
      continue
    fi
    if [ "$DNS_STUB_USABLE" -eq 0 ] && grep -q '^ANDROID_ETC=1' "$file"; then
      echo "SKIP $name (the installer's fallback name server is not $E2E_DNS_ADDR)"
      skipped=$((skipped + 1))
      continue
    fi
    state=$WORK/$E2E_PROFILE/$name
    mkdir "$state"
    start=$SECONDS
    if e2e_enter_sandbox "$E2E_DIR/run-e2e.sh" --inside "$state" "$file" >"$state/log" 2>&1; then
      echo "PASS $name ($((SECONDS - start)) s)"
      passed=$((passed + 1))
    else
      echo "FAIL $name ($((SECONDS - start)) s)"
      sed 's/^/  /' "$state/log"
      for out in "$state"/run*.out; do
        [ -e "$out" ] || continue
        echo "  --- console of $(basename "$out" .out):"
        tr '\r' '\n' <"$out" | sed 's/^/  | /'
      done
      failed=$((failed + 1))
    fi
  done
done
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
