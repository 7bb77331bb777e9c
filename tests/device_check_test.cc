#include "device_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include "device_probe.h"
#include "manifest.h"
#include "test_util.h"
#include "tls_dial.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// --- Device profiles ---------------------------------------------------------------------------

// Every option the checks look at, as a complete kernel has it.
const char* const kAllOptions[] = {"NAMESPACES",
                                   "PID_NS",
                                   "IPC_NS",
                                   "UTS_NS",
                                   "NET_NS",
                                   "USER_NS",
                                   "CGROUPS",
                                   "CGROUP_DEVICE",
                                   "CGROUP_BPF",
                                   "POSIX_MQUEUE",
                                   "MEMCG",
                                   "CPUSETS",
                                   "CGROUP_SCHED",
                                   "CGROUP_CPUACCT",
                                   "CGROUP_FREEZER",
                                   "CGROUP_PIDS",
                                   "KEYS",
                                   "VETH",
                                   "BRIDGE",
                                   "BRIDGE_NETFILTER",
                                   "NF_NAT",
                                   "IP_NF_NAT",
                                   "IP_NF_FILTER",
                                   "IP_NF_TARGET_MASQUERADE",
                                   "NETFILTER_XT_MATCH_ADDRTYPE",
                                   "NETFILTER_XT_MATCH_CONNTRACK",
                                   "NETFILTER_XT_MARK",
                                   "OVERLAY_FS",
                                   "SECCOMP_FILTER"};

// A device as a test describes it: option values, and what the probes see.
struct Profile {
  std::string release = "6.1.75";
  std::map<std::string, std::string> options;  // "y", "m", "n" (written "is not set")
  bool hasConfig = true;
  std::string modules;
  std::string filesystems =
      "nodev\tcgroup\nnodev\tcgroup2\nnodev\tmqueue\nnodev\toverlay\n\text4\n";
  std::vector<std::string> namespaces = {"cgroup", "ipc", "mnt", "net", "pid", "user", "uts"};
  bool probesReadable = true;  // false: no /proc file or directory could be read
  std::string cgroups =
      "#subsys_name\thierarchy\tnum_cgroups\tenabled\ncpuset\t3\t1\t1\ncpu\t1\t1\t1\n"
      "cpuacct\t2\t1\t1\nmemory\t4\t1\t1\ndevices\t5\t1\t1\nfreezer\t6\t1\t1\npids\t8\t1\t1\n";
  CgroupLayout layout = CgroupLayout::kV1;
  std::string controllers2;
  std::string mounts;  // /proc/self/mounts

  Profile() {
    for (const char* o : kAllOptions) options[o] = "y";
  }
  KernelFacts facts() const {
    KernelFacts f;
    f.release = release;
    if (hasConfig) {
      std::string text = "#\n# Automatically generated file; DO NOT EDIT.\n#\n";
      for (const auto& [name, value] : options) {
        text += value == "n" ? "# CONFIG_" + name + " is not set\n"
                             : "CONFIG_" + name + "=" + value + "\n";
      }
      f.config = text;
    } else {
      f.configNote = "没有 /proc/config.gz";
    }
    if (!probesReadable) return f;
    f.modules = modules;
    f.filesystems = filesystems;
    f.namespaces = namespaces;
    f.cgroups = cgroups;
    f.layout = layout;
    if (layout == CgroupLayout::kV2) f.cgroup2Controllers = controllers2;
    f.mounts = mounts;
    return f;
  }
};

// Removes the line of `name` from a /proc file's text.
std::string without(std::string text, const std::string& name) {
  std::string out;
  for (std::string_view line : split(text, '\n')) {
    if (line.empty()) continue;
    const size_t tab = line.find_first_of("\t ");
    const std::string_view first = line.substr(0, tab);
    const std::string_view last = line.substr(line.find_last_of("\t ") + 1);
    if (first == name || last == name) continue;
    out.append(line).append("\n");
  }
  return out;
}

// An Android GKI 5.10 kernel as phones and TV boxes ship it: no PID namespace, no System V IPC
// (hence no IPC namespace), no devices controller, no xt_addrtype; a cgroup v1 layout.
Profile gkiWithoutPidNs() {
  Profile p;
  p.release = "5.10.43-android12-9-00001-g1234567";
  p.options["PID_NS"] = "n";
  p.options["IPC_NS"] = "n";
  p.options["CGROUP_DEVICE"] = "n";
  p.options.erase("NETFILTER_XT_MATCH_ADDRTYPE");  // not even listed: not set
  p.options["ANDROID_PARANOID_NETWORK"] = "y";
  p.namespaces = {"cgroup", "mnt", "net", "time", "user", "uts"};
  p.cgroups = without(p.cgroups, "devices");
  return p;
}

// Android's own layout: cgroup2 at /sys/fs/cgroup with no controllers (cpu, cpuset and memory are
// v1 hierarchies, listed in /proc/cgroups), on a 5.10 kernel with CGROUP_BPF but no CGROUP_DEVICE.
Profile androidCgroupLayout() {
  Profile p;
  p.release = "5.10.149-android13-4";
  p.options["CGROUP_DEVICE"] = "n";
  p.cgroups = without(p.cgroups, "devices");
  p.layout = CgroupLayout::kV2;
  p.controllers2 = "\n";
  return p;
}

const Finding& find(const std::vector<Finding>& fs, const std::string& name) {
  for (const Finding& f : fs) {
    if (f.name == name) return f;
  }
  static Finding none;
  ADD_FAILURE() << "no finding " << name;
  return none;
}

std::vector<std::string> badNames(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  for (const Finding& f : fs) {
    if (isDefinitelyBad(f)) out.push_back(f.name);
  }
  return out;
}

struct ProfileCase {
  std::string name;
  Profile profile;
  std::vector<std::string> bad;              // definitely bad findings, in table order
  std::map<std::string, Presence> presence;  // some findings' presence
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class ProfileTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileTest, Findings) {
  const ProfileCase& c = GetParam();
  const std::vector<Finding> findings = checkKernel(c.profile.facts());
  EXPECT_EQ(badNames(findings), c.bad);
  for (const auto& [name, presence] : c.presence) {
    EXPECT_EQ(find(findings, name).presence, presence)
        << name << ": " << find(findings, name).result;
  }
}

Profile moduleNotLoaded() {
  Profile p;
  p.options["OVERLAY_FS"] = "m";
  p.options["VETH"] = "m";
  p.options["NETFILTER_XT_MATCH_ADDRTYPE"] = "m";
  p.modules = "veth 40960 0 - Live 0x0000000000000000\nbridge 1 0 - Live 0x0\n";
  p.filesystems = without(p.filesystems, "overlay");
  return p;
}

Profile noConfig(Profile p) {
  p.hasConfig = false;
  return p;
}

Profile kernel(std::string release, Profile p = Profile()) {
  p.release = std::move(release);
  return p;
}

Profile withLayoutV2(Profile p, std::string controllers) {
  p.layout = CgroupLayout::kV2;
  p.controllers2 = std::move(controllers);
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, ProfileTest,
    ::testing::Values(
        ProfileCase{"CompleteKernel",
                    Profile(),
                    {},
                    {{"CONFIG_PID_NS", Presence::kPresent},
                     {"CONFIG_OVERLAY_FS", Presence::kPresent},
                     {"内核版本 ≥ 3.10", Presence::kPresent}}},
        // No devices controller, but cgroup2 with CGROUP_BPF on 5.10: device control is there
        // (the v1 layout now at /sys/fs/cgroup is the deployment script's to change).
        ProfileCase{"GkiWithoutPidNsAndDevices",
                    gkiWithoutPidNs(),
                    {"CONFIG_PID_NS", "CONFIG_IPC_NS", "CONFIG_NETFILTER_XT_MATCH_ADDRTYPE",
                     "CONFIG_ANDROID_PARANOID_NETWORK"},
                    {{"CONFIG_UTS_NS", Presence::kPresent},
                     {"CONFIG_CGROUP_DEVICE", Presence::kMissing},
                     {"设备控制", Presence::kPresent}}},
        // The controllers on v1 hierarchies count though cgroup2 is at /sys/fs/cgroup with none of
        // them; the freezer is also cgroup2's cgroup.freeze, there from 5.2.
        ProfileCase{"AndroidCgroupLayout",
                    androidCgroupLayout(),
                    {},
                    {{"CONFIG_CGROUP_BPF", Presence::kPresent},
                     {"CONFIG_CGROUP_DEVICE", Presence::kMissing},
                     {"设备控制", Presence::kPresent},
                     {"CONFIG_MEMCG", Presence::kPresent},
                     {"CONFIG_CGROUP_CPUACCT", Presence::kPresent},
                     {"CONFIG_CGROUP_FREEZER", Presence::kPresent}}},
        ProfileCase{"Cgroup2WithControllers",
                    withLayoutV2(Profile(), "cpuset cpu io memory hugetlb pids rdma misc\n"),
                    {},
                    {{"CONFIG_CGROUP_CPUACCT", Presence::kPresent}}},
        // Without a configuration the probes still decide what they see; the rest is unknown,
        // device control too (CGROUP_BPF is only in the configuration).
        ProfileCase{"NoConfigFile",
                    noConfig(gkiWithoutPidNs()),
                    {"CONFIG_PID_NS", "CONFIG_IPC_NS", "CONFIG_CGROUP_DEVICE"},
                    {{"设备控制", Presence::kUnknown},
                     {"CONFIG_NAMESPACES", Presence::kPresent},
                     {"CONFIG_POSIX_MQUEUE", Presence::kPresent},
                     {"CONFIG_OVERLAY_FS", Presence::kPresent},
                     {"CONFIG_VETH", Presence::kUnknown},
                     {"CONFIG_ANDROID_PARANOID_NETWORK", Presence::kUnknown}}},
        ProfileCase{"NoConfigNoMqueue",
                    [] {
                      Profile p = noConfig(Profile());
                      p.filesystems = without(p.filesystems, "mqueue");
                      return p;
                    }(),
                    {"CONFIG_POSIX_MQUEUE"},
                    {}},
        ProfileCase{"ModuleNotLoaded",
                    moduleNotLoaded(),
                    {},
                    {{"CONFIG_VETH", Presence::kPresent},
                     {"CONFIG_OVERLAY_FS", Presence::kUnknown},
                     {"CONFIG_NETFILTER_XT_MATCH_ADDRTYPE", Presence::kUnknown}}},
        ProfileCase{
            "Kernel310", kernel("3.10.73-g5b0d8b8"), {}, {{"内核版本 ≥ 3.10", Presence::kPresent}}},
        ProfileCase{"Kernel34", kernel("3.4.67"), {"内核版本 ≥ 3.10"}, {}},
        // cgroup2's device control needs 4.15, its freezer 5.2: on 4.14 the v1 devices and
        // freezer controllers serve.
        ProfileCase{
            "Cgroup2On414",
            kernel("4.14.180", withLayoutV2(Profile(), "cpuset cpu io memory pids")),
            {},
            {{"设备控制", Presence::kPresent}, {"CONFIG_CGROUP_FREEZER", Presence::kPresent}}},
        ProfileCase{"Cgroup2On414WithoutV1Freezer",
                    [] {
                      Profile p = kernel("4.14.180", withLayoutV2(Profile(), "cpu memory"));
                      p.options["CGROUP_FREEZER"] = "n";
                      p.cgroups = without(p.cgroups, "freezer");
                      return p;
                    }(),
                    {"CONFIG_CGROUP_FREEZER"},
                    {}},
        // A controller neither v1 nor cgroup2 has is missing.
        ProfileCase{"NoMemoryController",
                    [] {
                      Profile p = withLayoutV2(Profile(), "cpu io pids");
                      p.options["MEMCG"] = "n";
                      p.cgroups = without(p.cgroups, "memory");
                      return p;
                    }(),
                    {"CONFIG_MEMCG"},
                    {}},
        // A controller turned off at boot (cgroup_disable=memory) is missing for the engine.
        ProfileCase{"ControllerDisabledAtBoot",
                    [] {
                      Profile p;
                      p.cgroups = without(p.cgroups, "memory") + "memory\t0\t1\t0\n";
                      return p;
                    }(),
                    {"CONFIG_MEMCG"},
                    {}}));

TEST(DeviceCheckTest, UnknownAndModuleResultsSayWhy) {
  const std::vector<Finding> f = checkKernel(moduleNotLoaded().facts());
  EXPECT_EQ(find(f, "CONFIG_OVERLAY_FS").result, "未知：编译为模块 overlay，未加载");
  EXPECT_EQ(find(f, "CONFIG_VETH").source, "/proc/config.gz, /proc/modules");
  const std::vector<Finding> none = checkKernel(noConfig(Profile()).facts());
  EXPECT_EQ(find(none, "CONFIG_KEYS").result, "未知：没有 /proc/config.gz");
  EXPECT_EQ(find(none, "CONFIG_KEYS").source, "无可读来源");
}

// --- What an installation prints and when it stops ------------------------------------------

TEST(DeviceCheckTest, FirstInstallStopsOnlyForWhatTheReleaseNeeds) {
  const std::vector<std::string> needed = blockingOptions();
  // On 4.14 cgroup2 has no device control: without the devices controller there is none.
  const Profile old = kernel("4.14.190-android12-0", gkiWithoutPidNs());
  const std::vector<Finding> gki = checkKernel(old.facts(), needed);

  const InstallVerdict first = judgeInstall(gki, needed, true);
  EXPECT_THAT(first.warnings,
              ElementsAre("⚠ 警告: 内核缺少 CONFIG_PID_NS，容器无法启动：没有 PID 命名空间",
                          "⚠ 警告: 内核缺少 CONFIG_IPC_NS，容器无法启动：没有 IPC 命名空间",
                          "⚠ 警告: 内核缺少设备控制（没有 v1 devices 控制器；cgroup2 的设备控制"
                          "需要内核 4.15 以上（当前 4.14）），容器无法启动：引擎无法限制容器能用的"
                          "设备",
                          "⚠ 警告: 内核缺少 CONFIG_NETFILTER_XT_MATCH_ADDRTYPE，端口映射（-p）"
                          "不可用，默认网络可能无法建立"));
  EXPECT_THAT(first.blockers, ElementsAre("CONFIG_PID_NS", "CONFIG_IPC_NS",
                                          "设备控制（CONFIG_CGROUP_DEVICE 或 CONFIG_CGROUP_BPF）"));
  EXPECT_EQ(blockedMessage(first.blockers),
            "此设备的内核无法运行该版本的容器（缺少 CONFIG_PID_NS、CONFIG_IPC_NS、设备控制"
            "（CONFIG_CGROUP_DEVICE 或 CONFIG_CGROUP_BPF））；如仍要安装，请加上 "
            "--skip-device-check 重新运行");
  // Either name in a release's list means device control.
  for (const char* name : {"CGROUP_DEVICE", "CGROUP_BPF"}) {
    EXPECT_THAT(judgeInstall(gki, {name}, true).blockers,
                ElementsAre("设备控制（CONFIG_CGROUP_DEVICE 或 CONFIG_CGROUP_BPF）"))
        << name;
  }
  // The table names the two ways; only device control is marked as stopping a container.
  EXPECT_EQ(tableLine(find(gki, "设备控制")),
            "✗ 设备控制: 缺少（没有 v1 devices 控制器；cgroup2 的设备控制需要内核 4.15 以上（当前 "
            "4.14））（/proc/cgroups, /proc/config.gz, /proc/filesystems, uname） — 容器无法启动："
            "引擎无法限制容器能用的设备");
  EXPECT_EQ(tableLine(find(gki, "CONFIG_CGROUP_DEVICE")),
            "⚠ CONFIG_CGROUP_DEVICE: 缺少（/proc/config.gz, /proc/cgroups） — v1 下没有设备控制"
            "（devices 控制器）");

  // A reinstall, and a release that names nothing, only warn.
  const InstallVerdict again = judgeInstall(gki, needed, false);
  EXPECT_EQ(again.warnings, first.warnings);
  EXPECT_THAT(again.blockers, IsEmpty());
  EXPECT_THAT(judgeInstall(checkKernel(old.facts()), {}, true).blockers, IsEmpty());

  // Unknown evidence never stops a run, nor prints anything.
  Profile unknown = noConfig(Profile());
  unknown.probesReadable = false;
  const InstallVerdict u = judgeInstall(checkKernel(unknown.facts(), needed), needed, true);
  EXPECT_THAT(u.blockers, IsEmpty());
  EXPECT_THAT(u.warnings, IsEmpty());

  // A complete kernel prints nothing at all.
  const InstallVerdict complete =
      judgeInstall(checkKernel(Profile().facts(), needed), needed, true);
  EXPECT_THAT(complete.warnings, IsEmpty());
  EXPECT_THAT(complete.blockers, IsEmpty());
}

TEST(DeviceCheckTest, ANeededOptionOutsideTheListsIsJudgedFromTheConfiguration) {
  Profile p;
  p.options["BTRFS_FS"] = "n";
  const std::vector<std::string> needed = {"PID_NS", "BTRFS_FS", "SOME_NEW_OPTION"};
  const InstallVerdict v = judgeInstall(checkKernel(p.facts(), needed), needed, true);
  EXPECT_THAT(v.blockers, ElementsAre("CONFIG_BTRFS_FS", "CONFIG_SOME_NEW_OPTION"));
  // A release that needs a "worth telling" option gets it warned about and checked.
  Profile noUserNs;
  noUserNs.options["USER_NS"] = "n";
  noUserNs.namespaces = {"ipc", "mnt", "net", "pid", "uts"};
  EXPECT_THAT(judgeInstall(checkKernel(noUserNs.facts()), {}, true).warnings, IsEmpty());
  EXPECT_THAT(judgeInstall(checkKernel(noUserNs.facts(), {"USER_NS"}), {"USER_NS"}, true).blockers,
              ElementsAre("CONFIG_USER_NS"));
}

// No release runs on a kernel older than 3.10: a first install stops whatever the release lists,
// a reinstall only warns, --check-device's verdict is the same.
TEST(DeviceCheckTest, AKernelOlderThan310StopsAFirstInstall) {
  const std::vector<Finding> f = checkKernel(kernel("3.9.11").facts(), {});
  const InstallVerdict first = judgeInstall(f, {}, true);
  EXPECT_THAT(first.warnings,
              ElementsAre("⚠ 警告: 内核版本 3.9.11 过旧，引擎不支持 3.10 以前的内核"));
  EXPECT_THAT(first.blockers, ElementsAre("内核版本 ≥ 3.10"));
  EXPECT_THAT(judgeInstall(f, {}, false).blockers, IsEmpty());
  EXPECT_THAT(judgeInstall(checkKernel(kernel("3.10.0").facts(), {}), {}, true).blockers,
              IsEmpty());
  // An unreadable version is no verdict.
  EXPECT_THAT(judgeInstall(checkKernel(kernel("x.y").facts(), {}), {}, true).blockers, IsEmpty());
}

// --- Android's cgroups ---------------------------------------------------------------------------

// A device of Android `release` as its cgroups.json sets it up, on a kernel that is otherwise
// complete: v1 cpu, cpuset, memory, blkio, cpuacct (and schedtune before 12) at Android's places;
// cgroup2 at /dev/cg2_bpf before 12, at /sys/fs/cgroup with no controller from 12 on; the devices
// controller built in (unmounted) or not.
Profile android(int release, const std::string& kernelRelease, bool devices) {
  Profile p;
  p.release = kernelRelease;
  p.options["CGROUP_DEVICE"] = devices ? "y" : "n";
  p.cgroups =
      "#subsys_name\thierarchy\tnum_cgroups\tenabled\ncpuset\t4\t9\t1\ncpu\t3\t6\t1\n"
      "cpuacct\t2\t60\t1\nblkio\t5\t3\t1\nmemory\t1\t80\t1\nfreezer\t0\t1\t1\npids\t0\t1\t1\n";
  if (devices) p.cgroups += "devices\t0\t1\t1\n";
  if (release < 12) p.cgroups += "schedtune\t6\t5\t1\n";
  p.mounts =
      "/dev/block/dm-5 /data f2fs rw,lazytime,nosuid,nodev,noatime 0 0\n"
      "none /dev/cpuctl cgroup rw,nosuid,nodev,noexec,relatime,cpu 0 0\n"
      "none /dev/cpuset cgroup rw,nosuid,nodev,noexec,relatime,cpuset,noprefix,"
      "release_agent=/sbin/cpuset_release_agent 0 0\n"
      "none /dev/memcg cgroup rw,nosuid,nodev,noexec,relatime,memory 0 0\n"
      "none /dev/blkio cgroup rw,nosuid,nodev,noexec,relatime,blkio 0 0\n"
      "none /acct cgroup rw,nosuid,nodev,noexec,relatime,cpuacct 0 0\n";
  if (release < 12) {
    p.mounts +=
        "none /dev/stune cgroup rw,nosuid,nodev,noexec,relatime,schedtune 0 0\n"
        "none /dev/cg2_bpf cgroup2 rw,nosuid,nodev,noexec,relatime 0 0\n";
  } else {
    p.mounts += "none /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime 0 0\n";
    p.layout = CgroupLayout::kV2;
    p.controllers2 = "\n";
  }
  return p;
}

struct AndroidCase {
  int release;
  const char* kernel;
  bool devices;
};

class AndroidTest : public ::testing::TestWithParam<std::tuple<int, const char*, bool>> {};

// Device control is there with the devices controller, or through cgroup2 from 4.15 on; nothing
// else is missing on these kernels, wherever Android mounts the controllers.
TEST_P(AndroidTest, JudgedAsTheDeploymentScriptCanSetItUp) {
  const auto [release, release_kernel, devices] = GetParam();
  const Profile p = android(release, release_kernel, devices);
  const std::vector<std::string> needed = blockingOptions();
  const std::vector<Finding> f = checkKernel(p.facts(), needed);
  const std::string_view k = release_kernel;
  const bool before415 = k.starts_with("4.9") || k.starts_with("4.14");
  const bool control = devices || !before415;

  EXPECT_EQ(find(f, "设备控制").presence, control ? Presence::kPresent : Presence::kMissing)
      << find(f, "设备控制").result;
  const InstallVerdict v = judgeInstall(f, needed, true);
  if (control) {
    EXPECT_THAT(v.warnings, IsEmpty());
    EXPECT_THAT(v.blockers, IsEmpty());
  } else {
    EXPECT_THAT(v.warnings, ElementsAre(HasSubstr("内核缺少设备控制")));
    EXPECT_THAT(v.blockers, ElementsAre("设备控制（CONFIG_CGROUP_DEVICE 或 CONFIG_CGROUP_BPF）"));
  }
  for (const char* name :
       {"CONFIG_MEMCG", "CONFIG_CPUSETS", "CONFIG_CGROUP_SCHED", "CONFIG_CGROUP_CPUACCT",
        "CONFIG_CGROUP_FREEZER", "CONFIG_CGROUP_PIDS"}) {
    EXPECT_EQ(find(f, name).presence, Presence::kPresent) << name;
  }
  // Where each controller is, for the release's author.
  EXPECT_EQ(find(f, "CONFIG_MEMCG").result, "有（v1 /dev/memcg）");
  EXPECT_EQ(find(f, "CONFIG_CGROUP_CPUACCT").result, "有（v1 /acct）");
  EXPECT_EQ(find(f, "CONFIG_CGROUP_PIDS").result, "有（v1，未挂载）");
  // Device control names the way that serves the layout now at /sys/fs/cgroup, or what the
  // deployment script must mount there.
  const std::string& way = find(f, "设备控制").result;
  if (!before415 && (release >= 12 || !devices)) {
    EXPECT_THAT(way, HasSubstr("有：cgroup2 与 CONFIG_CGROUP_BPF"));
    EXPECT_EQ(way.ends_with("需部署脚本在 /sys/fs/cgroup 挂载 cgroup2"), release < 12) << way;
  } else if (devices) {
    EXPECT_THAT(way, HasSubstr("有：v1 devices 控制器（v1，未挂载）"));
    EXPECT_EQ(way.ends_with("需部署脚本在 /sys/fs/cgroup 挂载 v1 层级"), release >= 12) << way;
  }
  // From Android 12 on cgroup2 is at /sys/fs/cgroup: the engine would get none of the v1 ones.
  const std::vector<std::string> note = cgroupLayoutNote(p.facts());
  if (release >= 12) {
    ASSERT_EQ(note.size(), 2u);
    EXPECT_EQ(note[0], "/sys/fs/cgroup: cgroup2，控制器: 无");
    EXPECT_THAT(note[1], HasSubstr(devices ? "；devices、memory、cpuset、cpu、cpuacct"
                                           : "；memory、cpuset、cpu、cpuacct"));
  } else {
    EXPECT_THAT(note, ElementsAre(HasSubstr("不是 cgroup2")));
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, AndroidTest,
                         ::testing::Combine(::testing::Values(10, 11, 12, 14),
                                            ::testing::Values("4.9.337-g1", "4.14.356-g2",
                                                              "4.19.325-g3", "5.10.226-android12-9",
                                                              "6.1.99-android14-11"),
                                            ::testing::Bool()));

// --- Machine-readable forms ----------------------------------------------------------------------

std::map<std::string, std::string> keyValues(const std::string& text) {
  std::map<std::string, std::string> out;
  for (std::string_view line : split(text, '\n')) {
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    EXPECT_NE(eq, std::string_view::npos) << line;
    EXPECT_TRUE(out.emplace(line.substr(0, eq), line.substr(eq + 1)).second) << line;
  }
  return out;
}

DeviceReport reportFor(const Profile& p) {
  DeviceReport r;
  r.facts = p.facts();
  r.findings = checkKernel(r.facts, blockingOptions());
  r.verdict = judgeInstall(r.findings, blockingOptions(), true);
  r.candidates.emplace_back("/mnt/media_rw/usb", uint64_t(64) << 20);
  r.candidates.emplace_back("/mnt/media_rw/sd", Error{"statfs: permission denied"});
  r.chosen = "/mnt/media_rw/usb";
  r.storage = *r.chosen;
  MountEntry disk;
  disk.major = 8;
  disk.minor = 1;
  disk.mountPoint = "/mnt/media_rw/usb";
  disk.options = "rw,nosuid,nodev,noexec,relatime";
  disk.fsType = "ext4";
  r.storageMount = checkStorageMount(r.storage, disk);
  r.now = 1797475432;
  r.buildTime = r.now - 10;
  r.clock = checkClock(r.now, r.buildTime);
  return r;
}

TEST(DeviceCheckTest, PorcelainKeysOfEachProfile) {
  std::map<std::string, std::string> a12 =
      keyValues(devicePorcelainText(reportFor(android(12, "5.10.226-android12-9", false))));
  for (const auto& [key, value] : std::map<std::string, std::string>{
           {"kernel", "5.10.226-android12-9"},
           {"kernel_supported", "yes"},
           {"kernel_config", "present"},
           {"cgroup_layout", "v2"},
           {"cgroup_memory", "v1:/dev/memcg"},
           {"cgroup_cpuacct", "v1:/acct"},
           {"cgroup_pids", "unmounted"},
           {"cgroup_devices", "missing"},
           {"device_control", "present"},
           {"CONFIG_CGROUP_DEVICE", "missing"},
           {"CONFIG_CGROUP_BPF", "present"},
           {"CONFIG_PID_NS", "present"},
           {"CONFIG_ANDROID_PARANOID_NETWORK", "missing"},
           {"needed",
            "NAMESPACES PID_NS IPC_NS UTS_NS NET_NS CGROUPS CGROUP_DEVICE CGROUP_BPF "
            "POSIX_MQUEUE"},
           {"storage_candidates", "/mnt/media_rw/usb:65536,/mnt/media_rw/sd:unknown"},
           {"storage_root", "/mnt/media_rw/usb"},
           {"storage_fallback", "no"},
           {"storage_noexec", "yes"},
           {"storage_nosuid", "yes"},
           {"clock", "ok"},
           {"clock_utc", "2026-12-17 02:43:52 UTC"},
           {"blockers", ""},
           {"verdict", "ok"}}) {
    EXPECT_EQ(a12[key], value) << key;
  }
  // One CONFIG_ line per option finding, no other key.
  size_t configLines = 0;
  for (const auto& [key, value] : a12) configLines += key.starts_with("CONFIG_");
  EXPECT_EQ(configLines, std::size(kAllOptions) + 1);  // and ANDROID_PARANOID_NETWORK

  // Android 11 on 4.14 without the devices controller: blocked; a 3.9 kernel too.
  std::map<std::string, std::string> a11 =
      keyValues(devicePorcelainText(reportFor(android(11, "4.14.356", false))));
  EXPECT_EQ(a11["cgroup_layout"], "v1");
  EXPECT_EQ(a11["device_control"], "missing");
  EXPECT_EQ(a11["verdict"], "blocked");
  EXPECT_EQ(a11["blockers"], "设备控制（CONFIG_CGROUP_DEVICE 或 CONFIG_CGROUP_BPF）");
  DeviceReport old = reportFor(kernel("3.9.0"));
  std::map<std::string, std::string> k39 = keyValues(devicePorcelainText(old));
  EXPECT_EQ(k39["kernel_supported"], "no");
  EXPECT_EQ(k39["verdict"], "blocked");
  // A clock before the build; no clock to judge by; no disk, so the internal fallback.
  old.now = old.buildTime - 1;
  old.candidates.clear();
  old.chosen.reset();
  old.storage = "/data/local/docker-storage";
  old.storageMount.reset();
  std::map<std::string, std::string> other = keyValues(devicePorcelainText(old));
  EXPECT_EQ(other["clock"], "wrong");
  EXPECT_EQ(other["storage_candidates"], "");
  EXPECT_EQ(other["storage_root"], "/data/local/docker-storage");
  EXPECT_EQ(other["storage_fallback"], "yes");
  EXPECT_EQ(other["storage_noexec"], "unknown");
  old.buildTime = 0;
  EXPECT_EQ(keyValues(devicePorcelainText(old))["clock"], "unknown");
  // What a device says is escaped: one line stays one line.
  Profile odd;
  odd.release = "5.10\nverdict=ok\x1b[2J";
  EXPECT_EQ(keyValues(devicePorcelainText(reportFor(odd)))["kernel"],
            "5.10\\x0averdict=ok\\x1b[2J");
}

// --- The release's list -----------------------------------------------------------------------

TEST(DeviceCheckTest, KernelFeatureLists) {
  struct Case {
    std::string value;
    std::vector<std::string> want;  // empty and `bad`: refused
    bool bad = false;
  };
  const std::string longName(65, 'A');
  std::string many;
  for (int i = 0; i < 65; ++i) many += "F" + std::to_string(i) + " ";
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {" , ", {}},
           {"PID_NS", {"PID_NS"}},
           {"PID_NS,IPC_NS  UTS_NS\tPID_NS", {"PID_NS", "IPC_NS", "UTS_NS"}},
           {std::string(64, 'A'), {std::string(64, 'A')}},
           {longName, {}, true},
           {"CONFIG_PID_NS", {}, true},
           {"pid_ns", {}, true},
           {"PID-NS", {}, true},
           {many, {}, true},
       }) {
    Result<std::vector<std::string>> r = parseKernelFeatures(c.value);
    if (c.bad) {
      EXPECT_FALSE(r) << c.value;
      if (!r) {
        EXPECT_EQ(r.error().code, Errc::kManifest);
      }
    } else {
      ASSERT_TRUE(r) << c.value << ": " << r.message();
      EXPECT_EQ(r.value(), c.want) << c.value;
    }
  }
  // In a manifest: read with the other keys; a bad list refuses the manifest.
  const std::string base = "VERSION=1\nDOCKER_SHA256=ab\nBIN_ARM64_SHA256=cd\n";
  Result<VersionInfo> info = parseVersionInfo(base + "KERNEL_FEATURES = PID_NS, NET_NS\n", "arm64");
  ASSERT_TRUE(info) << info.message();
  EXPECT_THAT(info.value().KernelFeatures, ElementsAre("PID_NS", "NET_NS"));
  EXPECT_THAT(parseVersionInfo(base, "arm64").value().KernelFeatures, IsEmpty());
  Result<VersionInfo> bad = parseVersionInfo(base + "KERNEL_FEATURES=pid\x1b[2J\n", "arm64");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.message(),
      "version.txt 中的 KERNEL_FEATURES 字段无效: pid\\x1b[2J (names of at most 64 upper-case "
      "letters, digits and _, without CONFIG_)");
}

// --- Mounts -------------------------------------------------------------------------------------

TEST(DeviceCheckTest, StorageRootMountOptions) {
  const std::string info =
      "22 1 253:0 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
      "30 22 253:5 / /data rw,nosuid,nodev,noatime shared:5 - f2fs /dev/block/dm-5 rw,lazytime\n"
      "41 22 0:40 / /mnt/media_rw rw,nosuid,nodev,noexec,relatime - tmpfs tmpfs rw,mode=700\n"
      "52 41 8:1 / /mnt/media_rw/My\\040Disk rw,nosuid,nodev,noexec,noatime master:7 - ext4 "
      "/dev/block/vold/public:8,1 rw\n"
      "53 41 8:17 / /mnt/media_rw/B rw,relatime - ext4 /dev/sdb1 rw\n"
      "bad line\n";
  const std::vector<MountEntry> mounts = parseMountInfo(info);
  ASSERT_EQ(mounts.size(), 5u);
  EXPECT_EQ(mounts[3].mountPoint, "/mnt/media_rw/My Disk");
  EXPECT_EQ(mounts[3].fsType, "ext4");

  // Android's public volume: noexec and nosuid, found by its device number.
  std::optional<MountEntry> disk = mountHolding(mounts, 8, 1, "/mnt/media_rw/My Disk");
  ASSERT_TRUE(disk);
  std::vector<Finding> f = checkStorageMount("/mnt/media_rw/My Disk", *disk);
  EXPECT_THAT(badNames(f), ElementsAre("/mnt/media_rw/My Disk 的挂载选项 noexec",
                                       "/mnt/media_rw/My Disk 的挂载选项 nosuid"));
  EXPECT_THAT(badNames(checkStorageMount("/mnt/media_rw/B",
                                         *mountHolding(mounts, 8, 17, "/mnt/media_rw/B"))),
              IsEmpty());
  // The internal fallback is a directory below a mount point: nosuid only.
  std::optional<MountEntry> data = mountHolding(mounts, 253, 5, "/data/local/docker-storage");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->mountPoint, "/data");
  EXPECT_THAT(badNames(checkStorageMount("/data/local/docker-storage", *data)),
              ElementsAre("/data/local/docker-storage 的挂载选项 nosuid"));
  EXPECT_FALSE(mountHolding(mounts, 9, 9, "/x"));
}

// --- The clock ----------------------------------------------------------------------------------

TEST(DeviceCheckTest, ClockEarlierThanTheBuildIsCertainlyWrong) {
  const int64_t build = 1797475432;  // 2026-12-17
  EXPECT_EQ(utcText(5), "1970-01-01 00:00:05 UTC");
  EXPECT_EQ(clockNote(5, build),
            "; this device's date is 1970-01-01 00:00:05 UTC, before this installer was built "
            "(2026-12-17): the device's clock is certainly wrong; set the date and time "
            "(Settings: automatic date and time, or as root: date MMDDhhmmYYYY) and run the "
            "installer again");
  // A clock far ahead is only named: nothing proves it wrong.
  EXPECT_EQ(clockNote(4102444800, build), "; this device's date is 2100-01-01 00:00:00 UTC");
  EXPECT_EQ(clockNote(5, 0), "; this device's date is 1970-01-01 00:00:05 UTC");

  EXPECT_TRUE(isDefinitelyBad(checkClock(5, build)));
  EXPECT_THAT(tableLine(checkClock(5, build)), HasSubstr("肯定有误"));
  EXPECT_FALSE(isDefinitelyBad(checkClock(build + 1, build)));
  EXPECT_FALSE(isDefinitelyBad(checkClock(5, 0)));
}

// --- The configuration file --------------------------------------------------------------------

std::string gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, uLong(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(DeviceCheckTest, ConfigurationIsReadBoundedFromGzip) {
  const std::string text = "CONFIG_PID_NS=y\n# CONFIG_IPC_NS is not set\n";
  Result<std::string> got = gunzipConfig(gzip(text));
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(got.value(), text);
  // A gzip bomb stops at the bound; a cut stream and plain text are refused.
  Result<std::string> bomb = gunzipConfig(gzip(std::string(size_t(8) << 20, 'y')), size_t(1) << 20);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().code, Errc::kTooLarge);
  const std::string gz = gzip(text);
  EXPECT_FALSE(gunzipConfig(gz.substr(0, gz.size() - 6)));
  EXPECT_FALSE(gunzipConfig(text));
  // Data after the first member (a second member, or trailing bytes) is not read: the
  // configuration is unknown, not one that lacks whatever the rest holds.
  for (const std::string& more :
       {gzip("CONFIG_IPC_NS=y\n"), std::string("\0\0\0\0", 4), std::string("garbage")}) {
    Result<std::string> two = gunzipConfig(gz + more);
    ASSERT_FALSE(two);
    EXPECT_THAT(two.message(), HasSubstr("after the end of the first gzip member"));
  }

  // The reader: a fake /proc with that file and nothing else.
  testing::TempDir proc;
  testing::writeFile(proc / "config.gz", gz);
  KernelFacts f = readKernelFacts({proc.path(), proc / "none"});
  ASSERT_TRUE(f.config);
  EXPECT_EQ(*f.config, text);
  EXPECT_FALSE(f.namespaces);
  EXPECT_EQ(f.layout, CgroupLayout::kUnknown);
  EXPECT_EQ(checkKernel(f)[2].name, "CONFIG_PID_NS");
  EXPECT_EQ(find(checkKernel(f), "CONFIG_IPC_NS").presence, Presence::kMissing);
  EXPECT_EQ(readKernelFacts({proc / "none"}).configNote, "没有 /proc/config.gz");

  // Two members: unknown, with the reason in the table.
  testing::writeFile(proc / "config.gz", gz + gzip("CONFIG_IPC_NS=y\n"));
  f = readKernelFacts({proc.path(), proc / "none"});
  EXPECT_FALSE(f.config);
  EXPECT_EQ(f.configNote, "无法读取 /proc/config.gz: inflate: " +
                              std::to_string(gzip("CONFIG_IPC_NS=y\n").size()) +
                              " bytes after the end of the first gzip member");
  EXPECT_EQ(find(checkKernel(f), "CONFIG_IPC_NS").presence, Presence::kUnknown);
  EXPECT_THAT(find(checkKernel(f), "CONFIG_KEYS").result, HasSubstr("after the end of the first"));
}

}  // namespace
}  // namespace velmora
