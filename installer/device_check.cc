/*
 * Judges whether the device's kernel can run containers. Evidence reads every source in
 * KernelFacts once: the configuration, modules, file systems, namespaces, cgroup lists, mounts and
 * release. For each option rule, every source casts a Vote, and optionFinding merges them: present
 * beats missing, missing beats unknown, and a decisive vote replaces all the others. checkKernel
 * adds the version finding, a combined device-control finding right after CGROUP_BPF, and any
 * extra names the release lists. judgeInstall turns definite failures into warnings and, on a
 * first install, into blockers. tableLine prints each finding.
 */
#include "device_check.h"

#include <algorithm>
#include <map>
#include <set>

#include "text.h"

namespace velmora {

namespace {

// A kernel option the engine cares about. `module`: the module names that an "=m" option loads
// ("a|b" for either); `ns`, `fs`, `controller`: a probe that needs no configuration.
struct OptionRule {
  const char* option;
  Impact impact;
  const char* cost;
  const char* module = "";
  const char* ns = "";            // the name in /proc/self/ns
  const char* fs = "";            // the name in /proc/filesystems
  bool fsDecidesAbsence = false;  // a built-in file system: its absence is definite too
  const char* controller = "";    // the name in /proc/cgroups
  const char* controller2 = "";   // the name in cgroup2's cgroup.controllers
};

// Several network options share these texts, so each missing piece of the bridge path reports the
// same cost.
constexpr const char* kBridgeCost = "默认 bridge 网络不可用：容器只能用 --network host 或 none";
constexpr const char* kNatCost = "默认 bridge 网络的容器无法访问外网，端口映射（-p）不可用";
constexpr const char* kFilterCost =
    "默认 bridge 网络的防火墙规则无法建立，引擎可能无法启动默认网络";

// The order matters. checkKernel emits findings in this order and builds the device-control
// finding when it reaches CGROUP_BPF, from the CGROUP_DEVICE finding stored earlier, so
// CGROUP_DEVICE must come first. Fields are positional in OptionRule's order: MEMCG names
// controller "memory" and controller2 "memory", while POSIX_MQUEUE names fs "mqueue" with
// fsDecidesAbsence true.
const std::vector<OptionRule>& optionSpecs() {
  static const std::vector<OptionRule> rules = {
      // What a container cannot start without.
      {"NAMESPACES", Impact::kBlocking, "容器无法启动：内核不支持命名空间"},
      {"PID_NS", Impact::kBlocking, "容器无法启动：没有 PID 命名空间", "", "pid"},
      {"IPC_NS", Impact::kBlocking, "容器无法启动：没有 IPC 命名空间", "", "ipc"},
      {"UTS_NS", Impact::kBlocking, "容器无法启动：没有 UTS 命名空间（主机名隔离）", "", "uts"},
      {"NET_NS", Impact::kBlocking, "容器无法启动：没有网络命名空间", "", "net"},
      {"CGROUPS", Impact::kBlocking, "容器无法启动：内核不支持 cgroup", "", "", "cgroup|cgroup2",
       true},
      {"CGROUP_DEVICE", Impact::kBlocking, "v1 下没有设备控制（devices 控制器）", "", "", "", false,
       "devices"},
      {"CGROUP_BPF", Impact::kBlocking, "cgroup2 下没有设备控制（另需内核 4.15 以上）"},
      {"POSIX_MQUEUE", Impact::kBlocking, "容器无法启动：每个容器都要挂载 /dev/mqueue", "", "",
       "mqueue", true},
      // What costs a feature.
      {"MEMCG", Impact::kFeature, "无法限制容器内存（--memory），docker stats 没有内存用量", "", "",
       "", false, "memory", "memory"},
      {"CPUSETS", Impact::kFeature, "无法把容器限定在指定的 CPU 上（--cpuset-cpus）", "", "", "",
       false, "cpuset", "cpuset"},
      {"CGROUP_SCHED", Impact::kFeature, "无法限制容器的 CPU（--cpus、--cpu-shares）", "", "", "",
       false, "cpu", "cpu"},
      {"CGROUP_CPUACCT", Impact::kFeature, "docker stats 没有 CPU 用量", "", "", "", false,
       "cpuacct", "cpu"},
      {"CGROUP_FREEZER", Impact::kFeature, "无法暂停容器（docker pause）", "", "", "", false,
       "freezer"},
      {"KEYS", Impact::kFeature, "容器内没有内核密钥环，依赖它的程序会失败"},
      {"VETH", Impact::kFeature, kBridgeCost, "veth"},
      {"BRIDGE", Impact::kFeature, kBridgeCost, "bridge"},
      {"BRIDGE_NETFILTER", Impact::kFeature,
       "默认 bridge 网络上的端口映射和容器间的防火墙规则不生效", "br_netfilter"},
      {"NF_NAT", Impact::kFeature, kNatCost, "nf_nat"},
      {"IP_NF_NAT", Impact::kFeature, kNatCost, "iptable_nat"},
      {"IP_NF_FILTER", Impact::kFeature, kFilterCost, "iptable_filter"},
      {"IP_NF_TARGET_MASQUERADE", Impact::kFeature, kNatCost, "ipt_MASQUERADE|xt_MASQUERADE"},
      {"NETFILTER_XT_MATCH_ADDRTYPE", Impact::kFeature,
       "端口映射（-p）不可用，默认网络可能无法建立", "xt_addrtype"},
      {"NETFILTER_XT_MATCH_CONNTRACK", Impact::kFeature, kFilterCost, "xt_conntrack"},
      {"NETFILTER_XT_MARK", Impact::kFeature, "默认 bridge 网络的部分防火墙规则无法建立",
       "xt_mark"},
      {"OVERLAY_FS", Impact::kFeature, "存储驱动退回到缓慢的复制方式（vfs），镜像占用多倍空间",
       "overlay", "", "overlay"},
      // Worth telling.
      {"USER_NS", Impact::kInfo, "无法使用用户命名空间（userns-remap、无 root 模式）", "", "user"},
      {"SECCOMP_FILTER", Impact::kInfo, "容器没有 seccomp 系统调用过滤，隔离较弱"},
      {"CGROUP_PIDS", Impact::kInfo, "无法限制容器的进程数（--pids-limit）", "", "", "", false,
       "pids", "pids"},
      {"ANDROID_PARANOID_NETWORK", Impact::kInfo,
       "只有 root 和 3003 (inet) 组能打开网络套接字：容器里以其他用户运行的程序无法联网"},
  };
  return rules;
}

// "CONFIG_X=y" and "# CONFIG_X is not set" lines: option (without CONFIG_) to value; an option
// the file does not name is not set either.
std::map<std::string, std::string, std::less<>> parseConfig(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  for (std::string_view line : split(text, '\n')) {
    line = trimSpace(line);
    if (!line.starts_with("CONFIG_")) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // substr(7) drops "CONFIG_", so "CONFIG_NET_NS=y" maps NET_NS to "y". A "# CONFIG_X is not
    // set" line starts with '#' and is skipped, and its absence from the map reads as not set. If
    // a name appears twice, the later line wins.
    out[std::string(line.substr(7, eq - 7))] = std::string(line.substr(eq + 1));
  }
  return out;
}

// The first field of each line ("name size ..." of /proc/modules).
std::set<std::string, std::less<>> firstFields(std::string_view text) {
  std::set<std::string, std::less<>> out;
  for (std::string_view line : split(text, '\n')) {
    line = trimSpace(line);
    const size_t end = line.find_first_of(" \t");
    // A line with no blank gives npos as `end`, so the whole line is taken.
    if (!line.empty()) out.emplace(line.substr(0, end));
  }
  return out;
}

// The last field of each line ("nodev\tcgroup2" of /proc/filesystems).
std::set<std::string, std::less<>> lastFields(std::string_view text) {
  std::set<std::string, std::less<>> out;
  for (std::string_view line : split(text, '\n')) {
    line = trimSpace(line);
    const size_t start = line.find_last_of(" \t");
    // With no blank in the line, the whole line is the name, e.g. "ext4" in a line without
    // "nodev".
    if (!line.empty()) out.emplace(start == std::string_view::npos ? line : line.substr(start + 1));
  }
  return out;
}

// A line of /proc/cgroups: the v1 hierarchy a controller is bound to (0: none, or cgroup2) and
// whether it is enabled.
struct CgroupEntry {
  std::string hierarchy;
  bool enabled = false;
};

// /proc/cgroups: controller name to its entry.
std::map<std::string, CgroupEntry, std::less<>> parseCgroups(std::string_view text) {
  std::map<std::string, CgroupEntry, std::less<>> out;
  for (std::string_view line : split(text, '\n')) {
    line = trimSpace(line);
    // Skips the "#subsys_name ..." header line.
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string_view> f;
    for (std::string_view part : split(line, '\t')) {
      for (std::string_view w : split(part, ' ')) {
        if (!w.empty()) f.push_back(w);
      }
    }
    // The fields are name, hierarchy, cgroup count and enabled; "memory 0 1 1" is hierarchy "0",
    // enabled. Lines with fewer than four fields are ignored, and a repeated name keeps its last
    // line.
    if (f.size() >= 4) out[std::string(f[0])] = {std::string(f[1]), f[3] != "0"};
  }
  return out;
}

// /proc/self/mounts: each v1 controller to the first mount point of its hierarchy, as the kernel
// writes it (blanks and backslashes escaped: only shown, never used as a path).
std::map<std::string, std::string, std::less<>> v1MountPoints(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  for (std::string_view line : split(text, '\n')) {
    const std::vector<std::string_view> f = fields(line);
    // The fields are source, mount point, type and options. Every option word, "rw" included,
    // becomes a key; only controller names are ever looked up. emplace keeps the first mount of
    // each.
    if (f.size() < 4 || f[2] != "cgroup") continue;
    for (std::string_view o : split(f[3], ',')) out.emplace(o, f[1]);
  }
  return out;
}

bool anyOf(std::string_view alternatives, const std::set<std::string, std::less<>>& names) {
  for (std::string_view a : split(alternatives, '|')) {
    // Empty alternatives never match, so an empty rule field casts no vote.
    if (!a.empty() && names.contains(a)) return true;
  }
  return false;
}

// "major.minor" of a kernel release; nothing when it does not start that way.
std::optional<std::pair<int, int>> kernelVersion(std::string_view release) {
  int parts[2] = {0, 0};
  size_t i = 0;
  for (int k = 0; k < 2; ++k) {
    const size_t start = i;
    // At most six digits per part, so the int cannot overflow. "5.10.110-android" gives (5, 10).
    // "4.x" and "5" give nothing. A major part of seven digits fails, because the seventh digit is
    // not '.'.
    while (i < release.size() && release[i] >= '0' && release[i] <= '9' && i - start < 6) {
      parts[k] = parts[k] * 10 + (release[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    if (k == 0) {
      if (i >= release.size() || release[i] != '.') return std::nullopt;
      ++i;
    }
  }
  return std::make_pair(parts[0], parts[1]);
}

bool atLeast(const std::optional<std::pair<int, int>>& v, int major, int minor) {
  // An unknown version is never at least anything.
  return v && (v->first > major || (v->first == major && v->second >= minor));
}

// Everything read once, for the checks of every option.
struct Evidence {
  const KernelFacts& facts;
  std::map<std::string, std::string, std::less<>> config;
  std::set<std::string, std::less<>> modules, filesystems, namespaces;
  std::map<std::string, CgroupEntry, std::less<>> cgroups;
  std::set<std::string, std::less<>> controllers2;
  std::map<std::string, std::string, std::less<>> v1Mounts;
  std::optional<std::pair<int, int>> version;
  // Whether the kernel has cgroup2 (what the deployment script can mount at /sys/fs/cgroup).
  Presence cgroup2 = Presence::kUnknown;

  explicit Evidence(const KernelFacts& f) : facts(f) {
    if (f.config) config = parseConfig(*f.config);
    if (f.modules) modules = firstFields(*f.modules);
    if (f.filesystems) filesystems = lastFields(*f.filesystems);
    if (f.namespaces) namespaces.insert(f.namespaces->begin(), f.namespaces->end());
    if (f.cgroups) cgroups = parseCgroups(*f.cgroups);
    if (f.cgroup2Controllers) {
      for (std::string_view w : split(*f.cgroup2Controllers, ' ')) {
        w = trimSpace(w);
        if (!w.empty()) controllers2.emplace(w);
      }
    }
    if (f.mounts) v1Mounts = v1MountPoints(*f.mounts);
    if (f.release) version = kernelVersion(*f.release);
    // cgroup2 counts as present when /sys/fs/cgroup already is cgroup2 or /proc/filesystems lists
    // it. It counts as missing only when /proc/filesystems was read without it; otherwise it stays
    // unknown.
    if (f.layout == CgroupLayout::kV2 || filesystems.contains(std::string_view("cgroup2"))) {
      cgroup2 = Presence::kPresent;
    } else if (f.filesystems) {
      cgroup2 = Presence::kMissing;
    }
  }

  // Where a controller is: "v1 /dev/memcg", "v1，未挂载", "cgroup2"; empty when it is not there.
  std::string placeOf(std::string_view controller, std::string_view controller2) const {
    // A controller listed but disabled at boot counts as no v1 place; it can then only show up as
    // "cgroup2".
    auto it = cgroups.find(controller);
    const bool v1 = it != cgroups.end() && it->second.enabled;
    if (v1) {
      if (auto m = v1Mounts.find(controller); m != v1Mounts.end()) {
        return format("v1 %s", escapeUntrusted(m->second));
      }
      // A hierarchy number without a mount here: mounted where this process does not see it.
      if (it->second.hierarchy != "0") return "v1，挂载在别处";
    }
    if (!controller2.empty() && controllers2.contains(controller2)) return "cgroup2";
    return v1 ? "v1，未挂载" : "";
  }
};

// The findings of one source: what it says, and in which words.
struct Vote {
  Presence presence;
  std::string source;
  std::string note;       // why unknown, for the result
  bool decisive = false;  // what the running kernel does, whatever its configuration says
};

std::optional<Vote> configVote(const Evidence& ev, const OptionRule& rule) {
  // No configuration means no vote at all, not an unknown one.
  if (!ev.facts.config) return std::nullopt;
  auto it = ev.config.find(std::string_view(rule.option));
  const std::string src = "/proc/config.gz";
  if (it == ev.config.end() || it->second == "n") return Vote{Presence::kMissing, src, ""};
  if (it->second == "y") return Vote{Presence::kPresent, src, ""};
  if (it->second == "m") {
    // For "=m", the module names come from the rule. When the rule has none, the lower-cased
    // option is tried, e.g. "keys" for KEYS. For IP_NF_TARGET_MASQUERADE=m, a loaded xt_MASQUERADE
    // counts as present; if neither is loaded, the note names ipt_MASQUERADE.
    std::string_view mods = rule.module;
    std::string first(mods.substr(0, mods.find('|')));
    if (first.empty()) first = toLower(rule.option);
    if (ev.facts.modules && anyOf(mods.empty() ? std::string_view(first) : mods, ev.modules)) {
      return Vote{Presence::kPresent, src + ", /proc/modules", ""};
    }
    // A module-built file system that is already registered counts as loaded, even when
    // /proc/modules does not show it.
    if (*rule.fs && ev.facts.filesystems && anyOf(rule.fs, ev.filesystems)) {
      return Vote{Presence::kPresent, src + ", /proc/filesystems", ""};
    }
    return Vote{Presence::kUnknown, src + (ev.facts.modules ? ", /proc/modules" : ""),
                format("编译为模块 %s，未加载", first)};
  }
  return Vote{Presence::kPresent, src, ""};  // a value such as a number: set
}

std::vector<Vote> probeVotes(const Evidence& ev, const OptionRule& rule) {
  std::vector<Vote> votes;
  const KernelFacts& f = ev.facts;
  // Each namespace-based option gets a present or missing vote from /proc/self/ns.
  if (*rule.ns && f.namespaces) {
    const bool has = ev.namespaces.contains(std::string_view(rule.ns));
    votes.push_back(
        {has ? Presence::kPresent : Presence::kMissing, format("/proc/self/ns/%s", rule.ns), ""});
  }
  // Any one namespace type is enough to show the option is there; finding none casts no missing
  // vote.
  if (std::string_view(rule.option) == "NAMESPACES" && f.namespaces) {
    for (const char* n : {"pid", "ipc", "uts", "net", "user", "cgroup"}) {
      if (ev.namespaces.contains(std::string_view(n))) {
        votes.push_back({Presence::kPresent, "/proc/self/ns", ""});
        break;
      }
    }
  }
  // Absence from /proc/filesystems only counts as missing for built-in file systems
  // (fsDecidesAbsence); otherwise a module may simply not be loaded.
  if (*rule.fs && f.filesystems) {
    if (anyOf(rule.fs, ev.filesystems)) {
      votes.push_back({Presence::kPresent, "/proc/filesystems", ""});
    } else if (rule.fsDecidesAbsence) {
      votes.push_back({Presence::kMissing, "/proc/filesystems", ""});
    }
  }
  // A controller serves wherever the deployment script can mount it: /proc/cgroups lists every
  // one the kernel has, bound to a v1 hierarchy or not; cgroup2's list only adds evidence.
  if (*rule.controller && f.cgroups) {
    auto it = ev.cgroups.find(std::string_view(rule.controller));
    const bool has = it != ev.cgroups.end() && it->second.enabled;
    // A controller turned off at boot (cgroup_disable=) is built in and useless all the same.
    const bool disabled = it != ev.cgroups.end() && !it->second.enabled;
    // Only the disabled case is decisive. With CONFIG_MEMCG=y and memory turned off at boot, the
    // finding becomes missing with the note "启动时被禁用".
    votes.push_back({has ? Presence::kPresent : Presence::kMissing, "/proc/cgroups",
                     disabled ? "启动时被禁用" : "", disabled});
  }
  // cgroup2's list can only add a present vote; not being listed proves nothing, because the
  // controller may sit on v1.
  if (*rule.controller2 && ev.controllers2.contains(std::string_view(rule.controller2))) {
    votes.push_back({Presence::kPresent, "/sys/fs/cgroup/cgroup.controllers", ""});
  }
  // cgroup2's freezer is the cgroup.freeze file of every non-root group, from 5.2 on.
  if (std::string_view(rule.option) == "CGROUP_FREEZER" && ev.cgroup2 == Presence::kPresent &&
      atLeast(ev.version, 5, 2)) {
    votes.push_back({Presence::kPresent, "uname: cgroup2 的 cgroup.freeze 自 5.2 起", ""});
  }
  return votes;
}

std::string resultText(Presence p, std::string_view note) {
  switch (p) {
    case Presence::kPresent:
      return "有";
    case Presence::kMissing:
      return note.empty() ? "缺少" : format("缺少（%s）", note);
    case Presence::kUnknown:
      break;
  }
  return note.empty() ? "未知" : format("未知：%s", note);
}

Finding optionFinding(const Evidence& ev, const OptionRule& rule) {
  Finding out;
  out.name = format("CONFIG_%s", rule.option);
  out.impact = rule.impact;
  out.cost = rule.cost;
  out.what = format("内核缺少 %s", out.name);
  out.harmfulWhenPresent = std::string_view(rule.option) == "ANDROID_PARANOID_NETWORK";

  std::vector<Vote> votes;
  if (std::optional<Vote> c = configVote(ev, rule)) votes.push_back(*c);
  for (Vote& v : probeVotes(ev, rule)) votes.push_back(std::move(v));
  // At most one vote is decisive (the controller vote); when there is one, it becomes the only
  // vote and its source the only source shown.
  for (const Vote& v : votes) {
    if (v.decisive) {
      const Vote only = v;
      votes.assign(1, only);
      break;
    }
  }

  const std::string_view option = rule.option;
  if (option == "CGROUP_DEVICE" || option == "CGROUP_BPF") out.judgedBy = kDeviceControlCheck;

  Presence p = Presence::kUnknown;
  std::string note;
  // The merge: any present vote wins. Otherwise the first missing note that is not empty is used.
  // For unknown, the last note that is not empty is used, or the reason the configuration could
  // not be read.
  for (const Vote& v : votes) {
    if (v.presence == Presence::kPresent) p = Presence::kPresent;
  }
  if (p != Presence::kPresent) {
    for (const Vote& v : votes) {
      if (v.presence == Presence::kMissing) {
        p = Presence::kMissing;
        if (note.empty()) note = v.note;
      }
    }
  }
  if (p == Presence::kUnknown) {
    for (const Vote& v : votes) {
      if (!v.note.empty()) note = v.note;
    }
    if (note.empty() && !ev.facts.config) note = ev.facts.configNote;
  }
  out.presence = p;
  // ANDROID_PARANOID_NETWORK is harmful when on, so its result and wording speak of it being
  // enabled rather than missing.
  if (out.harmfulWhenPresent) {
    out.result = p == Presence::kPresent ? "已开启" : p == Presence::kMissing ? "未开启" : "未知";
    out.what = format("内核开启了 %s", out.name);
  } else {
    out.result = resultText(p, note);
  }
  if (*rule.controller) {
    const std::string place = ev.placeOf(rule.controller, rule.controller2);
    // A present controller gets its place, e.g. "有（v1 /dev/memcg）" or "有（cgroup2）".
    if (p == Presence::kPresent && !place.empty()) out.result += format("（%s）", place);
    // CGROUP_DEVICE keeps the generic wording; the device-control finding speaks for it.
    if (p == Presence::kMissing && option != "CGROUP_DEVICE") {
      out.what = format("内核缺少 %s 控制器（%s）", rule.controller, out.name);
    }
  }
  // Sources are listed once each, in vote order; with no votes the finding names no readable
  // source.
  std::set<std::string> seen;
  for (const Vote& v : votes) {
    if (seen.insert(v.source).second) out.source += (out.source.empty() ? "" : ", ") + v.source;
  }
  if (out.source.empty()) out.source = "无可读来源";
  return out;
}

Presence both(Presence a, Presence b) {
  // Both ways needed: missing dominates, and present needs both to be present.
  if (a == Presence::kMissing || b == Presence::kMissing) return Presence::kMissing;
  return a == Presence::kPresent && b == Presence::kPresent ? Presence::kPresent
                                                            : Presence::kUnknown;
}

Presence either(Presence a, Presence b) {
  // Either way suffices: present dominates, and missing needs both to be missing.
  if (a == Presence::kPresent || b == Presence::kPresent) return Presence::kPresent;
  return a == Presence::kMissing && b == Presence::kMissing ? Presence::kMissing
                                                            : Presence::kUnknown;
}

// Device control, one need met two ways: the v1 devices controller (`v1`: the CGROUP_DEVICE
// finding), or cgroup2 with CGROUP_BPF (`bpf`) on a 4.15 kernel. The way that is not needed is
// marked as such in its own finding.
Finding deviceControlFinding(const Evidence& ev, Finding& v1, Finding& bpf) {
  Finding out;
  out.name = std::string(kDeviceControlCheck);
  out.impact = Impact::kBlocking;
  out.cost = "容器无法启动：引擎无法限制容器能用的设备";
  out.source = "/proc/cgroups, /proc/config.gz, /proc/filesystems, uname";

  // An unparsed release leaves the 4.15 requirement unknown rather than missing.
  const Presence newEnough =
      ev.version ? (atLeast(ev.version, 4, 15) ? Presence::kPresent : Presence::kMissing)
                 : Presence::kUnknown;
  const Presence v2 = both(both(ev.cgroup2, bpf.presence), newEnough);
  out.presence = either(v1.presence, v2);

  // Why the cgroup2 way fails or is unsure, in the order a release author would fix it.
  std::string v2Why;
  // Only the first cause is reported: cgroup2 itself, then CGROUP_BPF, then the kernel version.
  if (ev.cgroup2 == Presence::kMissing) {
    v2Why = "内核不支持 cgroup2";
  } else if (bpf.presence == Presence::kMissing) {
    v2Why = "缺少 CONFIG_CGROUP_BPF";
  } else if (newEnough == Presence::kMissing) {
    v2Why = format("需要内核 4.15 以上（当前 %d.%d）", ev.version->first, ev.version->second);
  } else if (v2 == Presence::kUnknown) {
    v2Why = "无法确定";
  }
  const std::string v1Why =
      v1.presence == Presence::kMissing ? "没有 v1 devices 控制器" : "v1 devices 控制器无法确定";
  const bool runsV2 = ev.facts.layout == CgroupLayout::kV2;
  // The way that serves the layout now at /sys/fs/cgroup first; else what the script must mount.
  if (v2 == Presence::kPresent && (runsV2 || v1.presence != Presence::kPresent)) {
    out.result = "有：cgroup2 与 CONFIG_CGROUP_BPF，内核 4.15 以上";
    if (!runsV2) out.result += "，需部署脚本在 /sys/fs/cgroup 挂载 cgroup2";
    if (v1.presence != Presence::kPresent) v1.applies = false;
  } else if (v1.presence == Presence::kPresent) {
    out.result = format("有：v1 devices 控制器（%s）", ev.placeOf("devices", ""));
    if (runsV2) out.result += "，需部署脚本在 /sys/fs/cgroup 挂载 v1 层级";
    if (v2 != Presence::kPresent) bpf.applies = false;
  } else if (out.presence == Presence::kMissing) {
    out.result = format("缺少（%s；cgroup2 的设备控制%s）", v1Why, v2Why);
  } else {
    out.result = format("未知（%s；cgroup2 的设备控制%s）", v1Why,
                        v2Why.empty() ? std::string("无法确定") : v2Why);
  }
  // `what` is always set, but judgeInstall only shows it when the combined finding is definitely
  // bad.
  out.what = format("内核缺少设备控制（%s；cgroup2 的设备控制%s）", v1Why, v2Why);
  // Tells, in the unused way's own row, which way provides device control instead.
  if (!v1.applies) v1.result += "（设备控制由 cgroup2 提供）";
  if (!bpf.applies) bpf.result += "（设备控制由 v1 devices 控制器提供）";
  return out;
}

Finding versionFinding(const Evidence& ev) {
  Finding out;
  out.name = std::string(kVersionCheck);
  out.impact = Impact::kBlocking;
  out.cost = "引擎不支持 3.10 以前的内核";
  out.source = "uname";
  if (!ev.facts.release) {
    out.result = "未知";
    return out;
  }
  // The release is shown cut to 64 bytes and escaped; the 3.10 threshold is applied to the parsed
  // major and minor only.
  const std::string shown = escapeUntrusted(ev.facts.release->substr(0, 64));
  out.what = format("内核版本 %s 过旧", shown);
  if (!ev.version) {
    out.result = format("未知（%s）", shown);
  } else if (atLeast(ev.version, 3, 10)) {
    out.presence = Presence::kPresent;
    out.result = shown;
  } else {
    out.presence = Presence::kMissing;
    out.result = format("%s，过旧", shown);
  }
  return out;
}

bool validFeatureName(std::string_view n) {
  // Accepts e.g. "NET_NS" or "BPF_SYSCALL"; rejects lower case, "CONFIG_NET_NS", empty names and
  // names longer than kMaxKernelFeatureName.
  if (n.empty() || n.size() > kMaxKernelFeatureName || n.starts_with("CONFIG_")) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Whether the release's list `needed` names what `f` checks.
bool answersNeed(const Finding& f, const std::vector<std::string>& needed) {
  auto names = [&](std::string_view n) {
    return std::find(needed.begin(), needed.end(), n) != needed.end();
  };
  // A release that lists either device option needs the combined device-control check.
  if (f.name == kDeviceControlCheck) return names("CGROUP_DEVICE") || names("CGROUP_BPF");
  return f.name.starts_with("CONFIG_") && names(std::string_view(f.name).substr(7));
}

const char* markOf(const Finding& f) {
  // A way marked as not used shows a check mark whatever it found.
  if (!f.applies) return "✓ ";
  // One way to a need that another finding judges: only that one says a container cannot start.
  if (!f.judgedBy.empty() && f.presence != Presence::kPresent) return "⚠ ";
  if (f.harmfulWhenPresent) {
    return f.presence == Presence::kMissing ? "✓ " : "⚠ ";
  }
  switch (f.presence) {
    case Presence::kPresent:
      return "✓ ";
    case Presence::kMissing:
      return f.impact == Impact::kBlocking ? "✗ " : "⚠ ";
    case Presence::kUnknown:
      break;
  }
  return "⚠ ";
}

}  // namespace

// A finding marked as not applying is never bad; for harmful options, bad means present.
bool isDefinitelyBad(const Finding& f) {
  if (!f.applies) return false;
  return f.presence == (f.harmfulWhenPresent ? Presence::kPresent : Presence::kMissing);
}

std::vector<std::string> blockingOptions() {
  std::vector<std::string> out;
  for (const OptionRule& s : optionSpecs()) {
    // In table order, CGROUP_DEVICE and CGROUP_BPF included.
    if (s.impact == Impact::kBlocking) out.emplace_back(s.option);
  }
  return out;
}

// One entry per rule that names a controller, in table order. The place is "unknown" when
// /proc/cgroups was unreadable and cgroup2 does not list the controller. Otherwise it is
// "missing", "disabled", "v1:<mount>", "v1" (bound but mounted out of sight), "v2" or "unmounted".
std::vector<std::pair<std::string, std::string>> cgroupControllerPlaces(const KernelFacts& facts) {
  const Evidence ev(facts);
  std::vector<std::pair<std::string, std::string>> out;
  for (const OptionRule& rule : optionSpecs()) {
    const std::string_view c = rule.controller;
    if (c.empty()) continue;
    std::string place = "unknown";
    auto it = ev.cgroups.find(c);
    if (!facts.cgroups) {
      if (*rule.controller2 && ev.controllers2.contains(std::string_view(rule.controller2))) {
        place = "v2";
      }
    } else if (it == ev.cgroups.end()) {
      place = "missing";
    } else if (!it->second.enabled) {
      place = "disabled";
    } else if (auto m = ev.v1Mounts.find(c); m != ev.v1Mounts.end()) {
      place = "v1:" + escapeUntrusted(m->second);
    } else if (it->second.hierarchy != "0") {
      place = "v1";
    } else if (*rule.controller2 && ev.controllers2.contains(std::string_view(rule.controller2))) {
      place = "v2";
    } else {
      place = "unmounted";
    }
    out.emplace_back(c, place);
  }
  return out;
}

std::vector<std::string> cgroupLayoutNote(const KernelFacts& facts) {
  std::vector<std::string> out;
  switch (facts.layout) {
    case CgroupLayout::kUnknown:
      out.emplace_back("/sys/fs/cgroup: 未知（无法读取）");
      return out;
    case CgroupLayout::kV1:
      out.emplace_back("/sys/fs/cgroup: 不是 cgroup2（引擎的运行时按 cgroup v1 使用各 v1 层级）");
      return out;
    case CgroupLayout::kV2:
      break;
  }
  // Only a cgroup2 layout gets the controller list and the check for controllers left outside it.
  const Evidence ev(facts);
  std::string listed;
  for (const std::string& c : ev.controllers2) listed += (listed.empty() ? "" : " ") + c;
  out.push_back(format("/sys/fs/cgroup: cgroup2，控制器: %s",
                       listed.empty() ? std::string("无") : escapeUntrusted(listed)));
  // What the engine would miss if the deployment script leaves it so.
  std::string onV1;
  for (const auto& [controller, place] : cgroupControllerPlaces(facts)) {
    // cgroup2's freezer is cgroup.freeze (5.2), no controller of that name.
    if (controller == "freezer" && atLeast(ev.version, 5, 2)) continue;
    // Collects controllers that exist but sit on a v1 hierarchy or are unmounted, which the
    // runtime would not use under cgroup2.
    if (place != "v2" && place != "missing" && place != "disabled" && place != "unknown") {
      onV1 += (onV1.empty() ? "" : "、") + controller;
    }
  }
  if (!onV1.empty()) {
    out.push_back(format(
        "⚠ 引擎的运行时启动时看到 /sys/fs/cgroup 是 cgroup2，就只用 cgroup2 的控制器；%s 不在其中"
        "（属于 v1 层级或未挂载）：要用它们，部署脚本须在 /sys/fs/cgroup 挂载 v1 "
        "层级，或把它们交给 "
        "cgroup2",
        onV1));
  }
  return out;
}

std::vector<Finding> checkKernel(const KernelFacts& facts, const std::vector<std::string>& needed) {
  const Evidence ev(facts);
  std::vector<Finding> out;
  // The version finding always comes first.
  out.push_back(versionFinding(ev));
  std::set<std::string, std::less<>> known;
  size_t v1Devices = 0;
  for (const OptionRule& rule : optionSpecs()) {
    out.push_back(optionFinding(ev, rule));
    known.emplace(rule.option);
    const std::string_view option = rule.option;
    // Remembers the CGROUP_DEVICE finding's index; out.back() is the CGROUP_BPF finding just
    // pushed.
    if (option == "CGROUP_DEVICE") v1Devices = out.size() - 1;
    if (option == "CGROUP_BPF") {
      // The combined finding is pushed only after the call returns, because deviceControlFinding
      // holds references into `out` that push_back could invalidate.
      Finding control = deviceControlFinding(ev, out[v1Devices], out.back());
      out.push_back(std::move(control));
    }
  }
  // What a release needs beyond the lists: judged from the configuration alone.
  for (const std::string& name : needed) {
    if (known.contains(name)) continue;
    known.insert(name);
    OptionRule rule{name.c_str(), Impact::kBlocking, "该版本声明需要此内核功能"};
    out.push_back(optionFinding(ev, rule));
  }
  return out;
}

Result<std::vector<std::string>> parseKernelFeatures(std::string_view value) {
  std::vector<std::string> out;
  std::string_view rest = value;
  while (!rest.empty()) {
    // Names are separated by any run of blanks, tabs and commas. "NET_NS, VETH,,VETH" gives
    // [NET_NS, VETH], and an empty or blank value gives an empty list.
    const size_t start = rest.find_first_not_of(" \t,");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find_first_of(" \t,"), rest.size());
    const std::string_view name = rest.substr(0, end);
    rest.remove_prefix(end);
    if (!validFeatureName(name)) {
      return errorf(Errc::kManifest,
                    "version.txt 中的 KERNEL_FEATURES 字段无效: %s (names of at most %d upper-case "
                    "letters, digits and _, without CONFIG_)",
                    escapeUntrusted(name.substr(0, kMaxKernelFeatureName)), kMaxKernelFeatureName);
    }
    // Duplicates are skipped before the count check, so only distinct names count towards
    // kMaxKernelFeatures.
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    if (out.size() == kMaxKernelFeatures) {
      return errorf(Errc::kManifest,
                    "version.txt 中的 KERNEL_FEATURES 字段无效: more than %d names",
                    kMaxKernelFeatures);
    }
    out.emplace_back(name);
  }
  return out;
}

InstallVerdict judgeInstall(const std::vector<Finding>& findings,
                            const std::vector<std::string>& needed, bool firstInstall) {
  InstallVerdict v;
  for (const Finding& f : findings) {
    // Harmful-when-present findings and those judged by the combined finding give no warning here;
    // only definite failures do.
    if (!isDefinitelyBad(f) || f.harmfulWhenPresent || !f.judgedBy.empty()) continue;
    const bool isNeeded = answersNeed(f, needed);
    // Info-level findings warn only when the release lists them.
    if (f.impact == Impact::kInfo && !isNeeded) continue;
    v.warnings.push_back(format("⚠ 警告: %s，%s", f.what, f.cost));
    // No release runs on a kernel older than 3.10, whatever it lists.
    if (firstInstall && (isNeeded || f.name == kVersionCheck)) {
      v.blockers.push_back(f.name == kDeviceControlCheck
                               ? "设备控制（CONFIG_CGROUP_DEVICE 或 CONFIG_CGROUP_BPF）"
                               : f.name);
    }
  }
  return v;
}

std::string blockedMessage(const std::vector<std::string>& blockers) {
  std::string names;
  for (const std::string& b : blockers) names += (names.empty() ? "" : "、") + b;
  return format(
      "此设备的内核无法运行该版本的容器（缺少 %s）；如仍要安装，请加上 --skip-device-check "
      "重新运行",
      names);
}

// --- Mounts ------------------------------------------------------------------------------------

namespace {

bool hasOption(std::string_view options, std::string_view name) {
  for (std::string_view o : split(options, ',')) {
    // Options must match exactly: "noexec" does not match "noexec2".
    if (o == name) return true;
  }
  return false;
}

}  // namespace

std::optional<MountEntry> mountHolding(const std::vector<MountEntry>& mounts, unsigned major,
                                       unsigned minor, std::string_view path) {
  const MountEntry* best = nullptr;
  const MountEntry* last = nullptr;
  for (const MountEntry& m : mounts) {
    if (m.major != major || m.minor != minor) continue;
    last = &m;
    const std::string_view mp = m.mountPoint;
    // A mount point holds `path` only at a '/' boundary: "/data" holds "/data/x" but not
    // "/database". "/" holds everything.
    const bool holds = mp == "/" || path == mp ||
                       (path.starts_with(mp) && path.size() > mp.size() && path[mp.size()] == '/');
    // The later of two equally long ones: a mount on top of another hides it.
    if (holds && (!best || mp.size() >= best->mountPoint.size())) best = &m;
  }
  // Fallback: with no mount point holding the path, the last entry for that device is returned;
  // nothing is returned only when the device is absent.
  if (best) return *best;
  if (last) return *last;
  return std::nullopt;
}

std::vector<Finding> checkStorageMount(const std::string& root, const MountEntry& mount) {
  std::vector<Finding> out;
  const std::string source =
      format("/proc/self/mountinfo: %s (%s)", mount.mountPoint, mount.options);
  struct Flag {
    const char* name;
    const char* cost;
  };
  for (const Flag& flag :
       {Flag{"noexec", "数据目录里的程序无法执行：容器无法运行（除非部署脚本重新挂载此盘）"},
        Flag{"nosuid", "容器里的 setuid 程序（sudo、ping 等）无法提权"}}) {
    // Both flags are harmful when present: a set flag is marked bad and its cost shown.
    Finding f;
    f.name = format("%s 的挂载选项 %s", root, flag.name);
    f.impact = Impact::kFeature;
    f.harmfulWhenPresent = true;
    const bool set = hasOption(mount.options, flag.name);
    f.presence = set ? Presence::kPresent : Presence::kMissing;
    f.result = set ? "已设置" : "未设置";
    f.source = source;
    f.what = format("%s 以 %s 挂载", root, flag.name);
    f.cost = flag.cost;
    out.push_back(std::move(f));
  }
  return out;
}

// --- The clock ---------------------------------------------------------------------------------

Finding checkClock(int64_t now, int64_t buildTime) {
  Finding f;
  f.name = "系统时间";
  f.impact = Impact::kFeature;
  f.source = buildTime > 0 ? format("时钟；本安装程序构建于 %s", utcText(buildTime).substr(0, 10))
                           : "时钟";
  f.what = "系统时间有误";
  f.cost =
      "HTTPS 证书验证失败，无法下载：请在 设置 中开启自动确定日期和时间（网络时间），或以 root "
      "用 date MMDDhhmmYYYY 设置";
  f.result = utcText(now);
  // A clock judged right prints no cost in tableLine.
  f.costWhenFine = false;
  if (buildTime <= 0) {
    // Nothing to compare with: no verdict, and no mark of one either.
    f.presence = Presence::kPresent;
    f.result += "（本安装程序不知道自己的构建时间，无法判断）";
    return f;
  }
  // Only a clock earlier than the build time is judged wrong; any later time passes.
  f.presence = now < buildTime ? Presence::kMissing : Presence::kPresent;
  if (now < buildTime) f.result += "，早于本安装程序的构建时间，肯定有误";
  return f;
}

std::string tableLine(const Finding& f) {
  std::string line = format("%s%s: %s（%s）", markOf(f), f.name, f.result, f.source);
  // A row marked as not used never shows a cost.
  if (!f.applies) return line;
  // Definite failures and unknowns show their cost. Otherwise it is shown only for findings with
  // costWhenFine, prefixed by when it would apply.
  if (isDefinitelyBad(f) || f.presence == Presence::kUnknown) return line + format(" — %s", f.cost);
  if (!f.costWhenFine) return line;
  if (f.harmfulWhenPresent) return line + format(" — 开启时: %s", f.cost);
  return line + format(" — 缺少时: %s", f.cost);
}

}  // namespace velmora
