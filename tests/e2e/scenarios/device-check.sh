# A device whose kernel lacks what the release needs, as Android kernels do: a configuration
# without CGROUP_DEVICE and VETH and a /proc/cgroups without the devices controller (bound over
# the sandbox's /proc), a cgroup v1 layout at /sys/fs/cgroup, the disk remounted nosuid,noexec as
# Android mounts public volumes. --check-device reads all that without writing anything, also as
# adbd's user; a first install stops after [2/5] without fetching an archive; --skip-device-check
# installs with today's console; a reinstall over that installation only warns.
DISKS=("usb 40M")

# The lines an installation prints for this kernel.
out_kernel_warnings() {
  cat <<'END'
⚠ 警告: 内核缺少 CONFIG_CGROUP_DEVICE，容器无法启动：cgroup v1 没有设备控制（devices 控制器）
⚠ 警告: 内核缺少 CONFIG_VETH，默认 bridge 网络不可用：容器只能用 --network host 或 none
END
}

# expect_line TEXT: a line of the last run's console is exactly TEXT.
expect_line() { grep -qxF -- "$1" "$OUT" || fail "run $runs: no line '$1'"; }

# check_device_as UID: runs --check-device as that user, as an adb shell starts it.
check_device_as() {
  runs=$((runs + 1))
  OUT=$STATE/run$runs.out
  # shellcheck disable=SC2086  # RUN_PREFIX: the emulator, or nothing
  env -i PATH=${PATH_PREFIX:+$PATH_PREFIX:}/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    timeout 60 chroot --userspec="$1:$1" "$ROOT" $RUN_PREFIX "$INSTALLER_AT" --check-device \
    >"$OUT" 2>"$STATE/run$runs.err" </dev/null
  RC=$?
  [ -s "$STATE/run$runs.err" ] && fail "run $runs wrote to standard error: $(cat "$STATE/run$runs.err")"
}

# Everything a run could have written on the device: names, sizes, modes and times.
device_state() {
  find "$ROOT/data" "$ROOT/tmp" "$ROOT/mnt" -printf '%p %s %m %U %T@\n' 2>/dev/null | LC_ALL=C sort
}

no_archive_requested() { ! grep -E "$ENGINE|$TOOLS" "$STATE"/mirror-*.log; }

scenario() {
  mount -o remount,nosuid,noexec,nodev "$ROOT/mnt/media_rw/usb"
  mkdir -p "$ROOT/sys/fs/cgroup"
  mount -t tmpfs -o mode=0755 cgroup-v1 "$ROOT/sys/fs/cgroup"

  # This machine's kernel as it is: everything a container needs. Root's run writes nothing either.
  device_state >"$STATE/before"
  check_device_as 0
  expect_rc 0
  device_state >"$STATE/after"
  check "--check-device as root wrote nothing" cmp -s "$STATE/before" "$STATE/after"
  expect_line "✓ 此设备的内核具备容器启动必需的功能"
  expect_line "✓ CONFIG_CGROUP_DEVICE: 有（/proc/config.gz, /proc/cgroups） — 缺少时: 容器无法启动：cgroup v1 没有设备控制（devices 控制器）"
  expect_line "✓ 候选硬盘 /mnt/media_rw/usb: ext4，32 MB（[1/5] 会选用）"
  expect_line "⚠ /mnt/media_rw/usb 的挂载选项 noexec: 已设置（/proc/self/mountinfo: /mnt/media_rw/usb (rw,nosuid,nodev,noexec,relatime)） — 数据目录里的程序无法执行：容器无法运行（除非部署脚本重新挂载此盘）"
  expect_line "⚠ /mnt/media_rw/usb 的挂载选项 nosuid: 已设置（/proc/self/mountinfo: /mnt/media_rw/usb (rw,nosuid,nodev,noexec,relatime)） — 容器里的 setuid 程序（sudo、ping 等）无法提权"

  # The device's kernel from now on.
  zcat /proc/config.gz | sed -e 's/^CONFIG_CGROUP_DEVICE=y$/# CONFIG_CGROUP_DEVICE is not set/' \
    -e '/^CONFIG_VETH=/d' -e 's/^CONFIG_NETFILTER_XT_MATCH_ADDRTYPE=y$/CONFIG_NETFILTER_XT_MATCH_ADDRTYPE=m/' |
    gzip -n >"$STATE/config.gz"
  grep -v '^devices' /proc/cgroups >"$STATE/cgroups"
  mount --bind "$STATE/config.gz" "$ROOT/proc/config.gz"
  mount --bind "$STATE/cgroups" "$ROOT/proc/cgroups"

  # A first install stops before anything is fetched or stopped.
  run_installer
  expect_rc 1
  expect_output < <(
    out_banner
    out_root /mnt/media_rw/usb
    out_manifest | sed '/^$/,$d'
    out_kernel_warnings
    echo "✗ 错误: 此设备的内核无法运行该版本的容器（缺少 CONFIG_CGROUP_DEVICE）；如仍要安装，请加上 --skip-device-check 重新运行"
  )
  check "no archive was requested" no_archive_requested
  expect_absent /data/local/docker

  # The table as adbd's user, who cannot see the external disk: it says so and writes nothing.
  chmod 0700 "$ROOT/mnt/media_rw"
  chown 1023:1023 "$ROOT/mnt/media_rw"
  device_state >"$STATE/before"
  check_device_as 2000
  expect_rc 1
  device_state >"$STATE/after"
  check "--check-device as uid 2000 wrote nothing" cmp -s "$STATE/before" "$STATE/after"
  expect_line "✗ CONFIG_CGROUP_DEVICE: 缺少（/proc/config.gz, /proc/cgroups） — 容器无法启动：cgroup v1 没有设备控制（devices 控制器）"
  expect_line "⚠ CONFIG_NETFILTER_XT_MATCH_ADDRTYPE: 未知：编译为模块 xt_addrtype，未加载（/proc/config.gz） — 端口映射（-p）不可用，默认网络可能无法建立"
  expect_line "⚠ 需要 root 权限才能查看 /mnt/media_rw/ 下的硬盘（当前 uid 2000）：请以 root 运行（adb root 或 su）"
  expect_line "⚠ 候选硬盘 /mnt/media_rw/usb: statfs /mnt/media_rw/usb: permission denied"
  expect_line "⚠ 无法确定 [1/5] 会选用的存储目录"
  expect_line "✗ 此设备的内核缺少容器启动必需的功能: CONFIG_CGROUP_DEVICE"
  chmod 0755 "$ROOT/mnt/media_rw"
  chown 0:0 "$ROOT/mnt/media_rw"

  # Going on regardless: no check, today's console.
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

  # Android's layout: cgroup2 at /sys/fs/cgroup with no controller of its own (here they are all
  # bound to v1 hierarchies, as Android binds cpu, cpuset and memory under /dev): device control is
  # CGROUP_BPF's there, and the controllers cost their features.
  umount "$ROOT/sys/fs/cgroup"
  if mount -t cgroup2 cgroup2 "$ROOT/sys/fs/cgroup" 2>/dev/null; then
    check_device_as 0
    expect_rc 0
    expect_line "/sys/fs/cgroup: cgroup2"
    expect_line "✓ CONFIG_CGROUP_DEVICE: 缺少（cgroup2 下不需要）（/proc/config.gz）"
    expect_line "⚠ CONFIG_MEMCG: 缺少（cgroup2 未启用该控制器）（/sys/fs/cgroup/cgroup.controllers） — 无法限制容器内存（--memory），docker stats 没有内存用量"
  else
    echo "cgroup2 does not mount here: its layout is left to the unit tests"
  fi
}
