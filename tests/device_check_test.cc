#include "device_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include "device_probe.h"
#include "manifest.h"
#include "test_util.h"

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
// v1 hierarchies under /dev), on a 5.10 kernel with CGROUP_BPF but no CGROUP_DEVICE.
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
        ProfileCase{"GkiWithoutPidNsAndDevices",
                    gkiWithoutPidNs(),
                    {"CONFIG_PID_NS", "CONFIG_IPC_NS", "CONFIG_CGROUP_DEVICE",
                     "CONFIG_NETFILTER_XT_MATCH_ADDRTYPE", "CONFIG_ANDROID_PARANOID_NETWORK"},
                    {{"CONFIG_UTS_NS", Presence::kPresent}}},
        // Device control is CGROUP_BPF's under cgroup2; no controller there costs features,
        // cpuacct included (cgroup2 has no controller of that name: cpu serves it); the freezer
        // is cgroup.freeze, there from 5.2.
        ProfileCase{"AndroidCgroupLayout",
                    androidCgroupLayout(),
                    {"CONFIG_MEMCG", "CONFIG_CPUSETS", "CONFIG_CGROUP_SCHED",
                     "CONFIG_CGROUP_CPUACCT", "CONFIG_CGROUP_PIDS"},
                    {{"CONFIG_CGROUP_BPF", Presence::kPresent},
                     {"CONFIG_CGROUP_DEVICE", Presence::kMissing},
                     {"CONFIG_CGROUP_FREEZER", Presence::kPresent}}},
        ProfileCase{"Cgroup2WithControllers",
                    withLayoutV2(Profile(), "cpuset cpu io memory hugetlb pids rdma misc\n"),
                    {},
                    {{"CONFIG_CGROUP_CPUACCT", Presence::kPresent}}},
        // Without a configuration the probes still decide what they see; the rest is unknown.
        ProfileCase{"NoConfigFile",
                    noConfig(gkiWithoutPidNs()),
                    {"CONFIG_PID_NS", "CONFIG_IPC_NS", "CONFIG_CGROUP_DEVICE"},
                    {{"CONFIG_NAMESPACES", Presence::kPresent},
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
        // cgroup2's device control needs 4.15, its freezer 5.2.
        ProfileCase{"Cgroup2On414",
                    kernel("4.14.180", withLayoutV2(Profile(), "cpuset cpu io memory pids")),
                    {"CONFIG_CGROUP_BPF", "CONFIG_CGROUP_FREEZER"},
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
  const std::vector<Finding> gki = checkKernel(gkiWithoutPidNs().facts(), needed);

  const InstallVerdict first = judgeInstall(gki, needed, true);
  EXPECT_THAT(first.warnings,
              ElementsAre("⚠ 警告: 内核缺少 CONFIG_PID_NS，容器无法启动：没有 PID 命名空间",
                          "⚠ 警告: 内核缺少 CONFIG_IPC_NS，容器无法启动：没有 IPC 命名空间",
                          "⚠ 警告: 内核缺少 CONFIG_CGROUP_DEVICE，容器无法启动：cgroup v1 "
                          "没有设备控制（devices 控制器）",
                          "⚠ 警告: 内核缺少 CONFIG_NETFILTER_XT_MATCH_ADDRTYPE，端口映射（-p）"
                          "不可用，默认网络可能无法建立"));
  EXPECT_THAT(first.blockers,
              ElementsAre("CONFIG_PID_NS", "CONFIG_IPC_NS", "CONFIG_CGROUP_DEVICE"));
  EXPECT_EQ(blockedMessage(first.blockers),
            "此设备的内核无法运行该版本的容器（缺少 CONFIG_PID_NS、CONFIG_IPC_NS、"
            "CONFIG_CGROUP_DEVICE）；如仍要安装，请加上 --skip-device-check 重新运行");

  // A reinstall, and a release that names nothing, only warn.
  const InstallVerdict again = judgeInstall(gki, needed, false);
  EXPECT_EQ(again.warnings, first.warnings);
  EXPECT_THAT(again.blockers, IsEmpty());
  EXPECT_THAT(judgeInstall(checkKernel(gkiWithoutPidNs().facts()), {}, true).blockers, IsEmpty());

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

TEST(DeviceCheckTest, Cgroup2ControllersAreNamedAsSuch) {
  const InstallVerdict v = judgeInstall(checkKernel(androidCgroupLayout().facts()), {}, true);
  EXPECT_THAT(v.warnings[0], HasSubstr("cgroup2 没有 memory 控制器"));
  EXPECT_EQ(v.warnings.size(), 4u);  // memory, cpuset, cpu, cpuacct; pids is only worth telling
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
}

}  // namespace
}  // namespace velmora
