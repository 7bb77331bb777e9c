# A device whose kernel lacks what the release needs, as Android kernels do. --check-device reads
# it without writing anything, also as adbd's user, and says the same as an install would; a
# first install stops after [2/5] without fetching an archive; --skip-device-check installs with
# today's console; a reinstall over that installation only warns. The kernels: the profile's own;
# one without device control (no devices controller, no CGROUP_BPF: the configuration and
# /proc/cgroups bound over the sandbox's /proc) and VETH, with a cgroup v1 layout at
# /sys/fs/cgroup; one that reports a 2.6 version (the UNAME26 personality); and Android 12's
# cgroups (cgroup2 at /sys/fs/cgroup with none of the v1 controllers, CGROUP_BPF but no devices
# controller), which lacks nothing. The disk is remounted nosuid,noexec as Android mounts public
# volumes.
DISKS=("usb 40M")

# The lines an installation prints for the kernel without device control.
out_kernel_warnings() {
  cat <<'END'
⚠ 警告: 内核缺少设备控制（没有 v1 devices 控制器；cgroup2 的设备控制缺少 CONFIG_CGROUP_BPF），容器无法启动：引擎无法限制容器能用的设备
⚠ 警告: 内核缺少 CONFIG_VETH，默认 bridge 网络不可用：容器只能用 --network host 或 none
END
}
blocked_line="✗ 错误: 此设备的内核无法运行该版本的容器（缺少 设备控制（CONFIG_CGROUP_DEVICE 或 CONFIG_CGROUP_BPF））；如仍要安装，请加上 --skip-device-check 重新运行"

# expect_line TEXT: a line of the last run's console is exactly TEXT; expect_match REGEX: one
# matches.
expect_line() { grep -qxF -- "$1" "$OUT" || fail "run $runs: no line '$1'"; }
expect_match() { grep -qE -- "$1" "$OUT" || fail "run $runs: no line matching '$1'"; }

# check_device_as UID [ARG...]: runs --check-device (with ARGs) as that user, as an adb shell
# starts it.
check_device_as() {
  local uid=$1
  shift
  runs=$((runs + 1))
  OUT=$STATE/run$runs.out
  # shellcheck disable=SC2086  # RUN_PREFIX: the emulator, or nothing; DEVICE_KERNEL likewise
  timeout 60 $DEVICE_KERNEL env -i PATH="$DEVICE_PATH" LANG=C.UTF-8 "$E2E_CHROOT" \
    --userspec="$uid:$uid" "$ROOT" $RUN_PREFIX "$INSTALLER_AT" --check-device "$@" \
    >"$OUT" 2>"$STATE/run$runs.err" </dev/null
  RC=$?
  [ -s "$STATE/run$runs.err" ] && fail "run $runs wrote to standard error: $(cat "$STATE/run$runs.err")"
}

# Everything a run could have written on the device: names, sizes, modes and times.
device_state() {
  find "$ROOT/data" "$ROOT/tmp" "$ROOT/mnt" -printf '%p %s %m %U %T@\n' 2>/dev/null | LC_ALL=C sort
}

no_archive_requested() { ! grep -E "$ENGINE|$TOOLS" "$STATE"/mirror-*.log; }

# kernel_files CONFIG_SED CGROUPS_GREP: this machine's configuration edited with CONFIG_SED and
# its /proc/cgroups filtered with CGROUPS_GREP, bound over the sandbox's (over what was there).
kernel_files() {
  zcat /proc/config.gz | sed -e "$1" | gzip -n >"$STATE/config-$runs.gz"
  grep -v -E "$2" /proc/cgroups >"$STATE/cgroups-$runs"
  mount --bind "$STATE/config-$runs.gz" "$ROOT/proc/config.gz"
  mount --bind "$STATE/cgroups-$runs" "$ROOT/proc/cgroups"
}
drop_kernel_files() { umount "$ROOT/proc/config.gz" "$ROOT/proc/cgroups"; }

scenario() {
  mount -o remount,nosuid,noexec,nodev "$ROOT/mnt/media_rw/usb"

  # The profile's kernel as it is: everything a container needs. Root's run writes nothing either.
  device_state >"$STATE/before"
  check_device_as 0
  expect_rc 0
  device_state >"$STATE/after"
  check "--check-device as root wrote nothing" cmp -s "$STATE/before" "$STATE/after"
  expect_line "✓ 此设备的内核具备容器启动必需的功能"
  expect_line "按 make-release.sh 默认的 KERNEL_FEATURES 判断: NAMESPACES PID_NS IPC_NS UTS_NS NET_NS CGROUPS CGROUP_DEVICE CGROUP_BPF POSIX_MQUEUE"
  expect_match "^✓ 设备控制: 有："
  expect_line "✓ 候选硬盘 /mnt/media_rw/usb: ext4，32 MB（[1/5] 会选用）"
  expect_line "⚠ /mnt/media_rw/usb 的挂载选项 noexec: 已设置（/proc/self/mountinfo: /mnt/media_rw/usb (rw,nosuid,nodev,noexec,relatime)） — 数据目录里的程序无法执行：容器无法运行（除非部署脚本重新挂载此盘）"
  expect_line "⚠ /mnt/media_rw/usb 的挂载选项 nosuid: 已设置（/proc/self/mountinfo: /mnt/media_rw/usb (rw,nosuid,nodev,noexec,relatime)） — 容器里的 setuid 程序（sudo、ping 等）无法提权"

  # A kernel without device control, under a cgroup v1 layout.
  mkdir -p "$ROOT/sys/fs/cgroup"
  mount -t tmpfs -o mode=0755 cgroup-v1 "$ROOT/sys/fs/cgroup"
  kernel_files 's/^CONFIG_CGROUP_DEVICE=y$/# CONFIG_CGROUP_DEVICE is not set/; s/^CONFIG_CGROUP_BPF=y$/# CONFIG_CGROUP_BPF is not set/; /^CONFIG_VETH=/d; s/^CONFIG_NETFILTER_XT_MATCH_ADDRTYPE=y$/CONFIG_NETFILTER_XT_MATCH_ADDRTYPE=m/' \
    '^devices[[:space:]]'

  # A first install stops before anything is fetched or stopped.
  run_installer
  expect_rc 1
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb
    out_manifest | sed '/^$/,$d'
    out_kernel_warnings
    echo "$blocked_line"
  )
  check "no archive was requested" no_archive_requested
  expect_absent /data/local/docker

  # The table as adbd's user, who cannot see the external disk: it says so and writes nothing, and
  # judges as the install did.
  chmod 0700 "$ROOT/mnt/media_rw"
  chown 1023:1023 "$ROOT/mnt/media_rw"
  device_state >"$STATE/before"
  check_device_as 2000
  expect_rc 1
  check_device_as 2000 --porcelain
  expect_rc 1
  device_state >"$STATE/after"
  check "--check-device as uid 2000 wrote nothing" cmp -s "$STATE/before" "$STATE/after"
  local table=$((runs - 1))
  expect_line "device_control=missing"
  expect_line "CONFIG_CGROUP_BPF=missing"
  expect_line "CONFIG_VETH=missing"
  expect_line "CONFIG_NETFILTER_XT_MATCH_ADDRTYPE=unknown"
  expect_line "cgroup_layout=v1"
  expect_line "cgroup_devices=missing"
  expect_line "storage_root="
  expect_line "blockers=设备控制（CONFIG_CGROUP_DEVICE 或 CONFIG_CGROUP_BPF）"
  expect_line "verdict=blocked"
  OUT=$STATE/run$table.out runs=$table
  expect_line "✗ 设备控制: 缺少（没有 v1 devices 控制器；cgroup2 的设备控制缺少 CONFIG_CGROUP_BPF）（/proc/cgroups, /proc/config.gz, /proc/filesystems, uname） — 容器无法启动：引擎无法限制容器能用的设备"
  expect_line "⚠ CONFIG_CGROUP_DEVICE: 缺少（/proc/config.gz, /proc/cgroups） — v1 下没有设备控制（devices 控制器）"
  expect_line "⚠ CONFIG_NETFILTER_XT_MATCH_ADDRTYPE: 未知：编译为模块 xt_addrtype，未加载（/proc/config.gz） — 端口映射（-p）不可用，默认网络可能无法建立"
  expect_line "/sys/fs/cgroup: 不是 cgroup2（引擎的运行时按 cgroup v1 使用各 v1 层级）"
  expect_line "⚠ 需要 root 权限才能查看 /mnt/media_rw/ 下的硬盘（当前 uid 2000）：请以 root 运行（adb root 或 su）"
  expect_line "⚠ 候选硬盘 /mnt/media_rw/usb: statfs /mnt/media_rw/usb: permission denied"
  expect_line "⚠ 无法确定 [1/5] 会选用的存储目录"
  expect_line "✗ 此设备的内核缺少容器启动必需的功能: 设备控制（CONFIG_CGROUP_DEVICE 或 CONFIG_CGROUP_BPF）"
  runs=$((table + 1))
  chmod 0755 "$ROOT/mnt/media_rw"
  chown 0:0 "$ROOT/mnt/media_rw"

  # A kernel older than 3.10 (this one with the UNAME26 personality), otherwise complete: no
  # release runs there; --check-device and a first install say so alike.
  drop_kernel_files
  kernel_files 's/^$//' '^$'
  local old
  DEVICE_KERNEL="setarch $(uname -m) --uname-2.6"
  check_device_as 0
  expect_rc 1
  # The release the installer saw (the emulator reports at least its own minimum, 3.8.0).
  old=$(sed -n 's/^内核: //p' "$OUT")
  [[ "$old" =~ ^(2\.6|3\.[0-9])\. ]] || fail "run $runs: the kernel reads as '$old', not older than 3.10"
  expect_line "✗ 内核版本 ≥ 3.10: $old，过旧（uname） — 引擎不支持 3.10 以前的内核"
  expect_line "✗ 此设备的内核缺少容器启动必需的功能: 内核版本 ≥ 3.10"
  run_installer
  DEVICE_KERNEL=""
  expect_rc 1
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb
    out_manifest | sed '/^$/,$d'
    echo "⚠ 警告: 内核版本 $old 过旧，引擎不支持 3.10 以前的内核"
    echo "✗ 错误: 此设备的内核无法运行该版本的容器（缺少 内核版本 ≥ 3.10）；如仍要安装，请加上 --skip-device-check 重新运行"
  )
  check "no archive was requested" no_archive_requested
  drop_kernel_files

  # Going on regardless on the kernel without device control: no check, today's console.
  kernel_files 's/^CONFIG_CGROUP_DEVICE=y$/# CONFIG_CGROUP_DEVICE is not set/; s/^CONFIG_CGROUP_BPF=y$/# CONFIG_CGROUP_BPF is not set/; /^CONFIG_VETH=/d' \
    '^devices[[:space:]]'
  INSTALLER_ARGS=(--skip-device-check)
  run_installer
  INSTALLER_ARGS=()
  expect_rc 0
  expect_output < <(out_installed /mnt/media_rw/usb)

  # A reinstall over that installation only warns.
  run_installer
  expect_rc 0
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb
    out_manifest | sed '/^$/,$d'
    out_kernel_warnings
    printf '\n[3/5] 下载安装文件...\n'
    out_fetched '${ENGINE}'
    out_fetched '${TOOLS}'
    out_supervisor_stopped
    out_unpacked
    out_deployed /mnt/media_rw/usb
  )
  drop_kernel_files

  # Android 12's cgroups: cgroup2 at /sys/fs/cgroup without the v1 controllers, a kernel with
  # CGROUP_BPF and no devices controller. Nothing is missing: the controllers are v1's, device
  # control cgroup2's; the table says what the deployment script must mount for the engine.
  umount "$ROOT/sys/fs/cgroup"
  if [ "$(stat -f -c %T "$ROOT/sys/fs/cgroup")" = cgroup2fs ] ||
    mount -t cgroup2 cgroup2 "$ROOT/sys/fs/cgroup" 2>/dev/null; then
    kernel_files 's/^CONFIG_CGROUP_DEVICE=y$/# CONFIG_CGROUP_DEVICE is not set/' '^devices[[:space:]]'
    check_device_as 0
    expect_rc 0
    expect_match "^/sys/fs/cgroup: cgroup2，控制器: "
    expect_match "^⚠ 引擎的运行时启动时看到 /sys/fs/cgroup 是 cgroup2，就只用 cgroup2 的控制器；.*memory.* 不在其中"
    expect_line "✓ 设备控制: 有：cgroup2 与 CONFIG_CGROUP_BPF，内核 4.15 以上（/proc/cgroups, /proc/config.gz, /proc/filesystems, uname） — 缺少时: 容器无法启动：引擎无法限制容器能用的设备"
    expect_line "✓ CONFIG_CGROUP_DEVICE: 缺少（设备控制由 cgroup2 提供）（/proc/config.gz, /proc/cgroups）"
    expect_match "^✓ CONFIG_MEMCG: 有（v1"
    check_device_as 0 --porcelain
    expect_rc 0
    expect_line "cgroup_layout=v2"
    expect_line "device_control=present"
    expect_match "^cgroup_memory=v1"
    expect_line "verdict=ok"
    # An install prints nothing about the kernel.
    run_installer
    expect_rc 0
    expect_output < <(
      out_banner
      out_root /mnt/media_rw/usb
      out_manifest
      out_fetched '${ENGINE}'
      out_fetched '${TOOLS}'
      out_supervisor_stopped
      out_unpacked
      out_deployed /mnt/media_rw/usb
    )
  else
    echo "cgroup2 does not mount here: its layout is left to the unit tests"
  fi
}
