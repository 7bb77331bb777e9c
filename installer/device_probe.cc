/*
 * Gathers what the device can tell about its kernel, cgroups, storage root and clock, judges it
 * with device_check's functions, and prints the result either as a table or as porcelain key=value
 * lines. readKernelFacts fills KernelFacts, where each source that fails to read stays an empty
 * optional, and gatherDeviceReport passes those facts through checkKernel and judgeInstall. It
 * then picks the storage root the way stage [1/5] would and checks that root's mount and the
 * clock. Both output forms are built from that one DeviceReport, and the process's exit status is
 * 1 exactly when the verdict has blockers.
 */
#include "device_probe.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>

#include "cmd.h"
#include "console.h"
#include "fs.h"
#include "process.h"
#include "text.h"

namespace velmora {

namespace {

constexpr uint64_t kCgroup2Magic = 0x63677270;

std::optional<std::string> readProcFile(const std::string& path, size_t maxBytes) {
  Result<std::string> text = readFile(path, maxBytes);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

// Returns nullopt only when the directory cannot be opened. "." and ".." are skipped, and at most
// 256 names are kept, so a longer listing is silently cut off.
std::optional<std::vector<std::string>> listDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != ".." && names.size() < 256) names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// The mark and heading of one section of the table.
void printSection(std::string_view title) {
  printLine();
  printFormat("[%s]\n", title);
}

// The storage root's mount options. The internal fallback may not exist yet: its mount is that
// of its nearest existing parent.
std::optional<std::vector<Finding>> storageMount(const DeviceCheckConfig& config,
                                                 const std::string& storage) {
  std::string existing = storage;
  struct stat st;
  // Walks up one component per pass until stat succeeds or only "/" is left: "/data/velmora/root"
  // becomes "/data/velmora", then "/data". A path with no slash, or with only a leading slash like
  // "/data", becomes "/".
  while (::stat(existing.c_str(), &st) != 0 && existing.size() > 1) {
    const size_t slash = existing.find_last_of('/');
    existing = slash == 0 || slash == std::string::npos ? "/" : existing.substr(0, slash);
  }
  Result<std::string> info = readFile(config.paths.proc + "/self/mountinfo", kMaxProcFileBytes);
  std::optional<MountEntry> entry;
  if (::stat(existing.c_str(), &st) == 0 && info) {
    // The device numbers come from the existing ancestor, but the full storage path goes to
    // mountHolding, so the longest mount point leading to it still wins. If stat fails, mountinfo
    // cannot be read or no entry matches, the result is nullopt, which the table shows as unknown.
    entry = mountHolding(parseMountInfo(info.value()), major(st.st_dev), minor(st.st_dev), storage);
  }
  if (!entry) return std::nullopt;
  return checkStorageMount(storage, *entry);
}

const char* presenceWord(Presence p) {
  switch (p) {
    case Presence::kPresent:
      return "present";
    case Presence::kMissing:
      return "missing";
    case Presence::kUnknown:
      break;
  }
  // Returned after the switch rather than in the kUnknown case, so a value outside the enum also
  // reads "unknown".
  return "unknown";
}

std::string joined(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  // The separator goes only between names, so {"A","B"} with "," gives "A,B", and an empty list
  // gives "".
  for (const std::string& n : names) out += (out.empty() ? "" : std::string(sep)) + n;
  return out;
}

}  // namespace

Result<std::string> gunzipConfig(std::string_view gz, size_t maxBytes) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib accept only a gzip wrapper, not raw zlib data.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error{"inflate: cannot start"};
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = uInt(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = sizeof buf - zs.avail_out;
    // The size is checked before appending, so the returned text never exceeds maxBytes, even by a
    // partial buffer.
    if (out.size() + got > maxBytes) {
      inflateEnd(&zs);
      return errorf(Errc::kTooLarge, "inflate: larger than %d bytes", maxBytes);
    }
    out.append(buf, got);
    // Input that ends before the gzip trailer ends the loop with Z_BUF_ERROR, and the check below
    // reports it as an incomplete stream.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // cut short
  }
  // Taken before inflateEnd, while rc and avail_in still describe where the first member ended.
  const bool trailing = rc == Z_STREAM_END && zs.avail_in > 0;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return errorf(Errc::kArchive, "inflate: not a complete gzip stream");
  // A second member, or bytes after the first: what they hold is not read, so nothing the first
  // one lacks may count as missing.
  if (trailing) {
    return errorf(Errc::kArchive, "inflate: %d bytes after the end of the first gzip member",
                  zs.avail_in);
  }
  return out;
}

KernelFacts readKernelFacts(const DeviceProbePaths& paths) {
  KernelFacts f;
  struct utsname u;
  if (::uname(&u) == 0) f.release = u.release;

  const std::string configPath = paths.proc + "/config.gz";
  Result<std::string> gz = readFile(configPath, kMaxConfigGzBytes);
  if (!gz) {
    // A missing file and a file that cannot be read get different notes. In both cases config
    // stays empty, so the configuration counts neither for nor against any option.
    f.configNote = gz.error().code == std::errc::no_such_file_or_directory
                       ? "没有 /proc/config.gz"
                       : format("无法读取 /proc/config.gz: %v", gz.error());
  } else if (Result<std::string> text = gunzipConfig(gz.value()); !text) {
    f.configNote = format("无法读取 /proc/config.gz: %v", text.error());
  } else {
    f.config = std::move(text).value();
  }
  // Each source is read on its own: one that fails leaves its optional empty and does not stop the
  // others.
  f.modules = readProcFile(paths.proc + "/modules", kMaxProcFileBytes);
  f.filesystems = readProcFile(paths.proc + "/filesystems", kMaxProcFileBytes);
  f.namespaces = listDir(paths.proc + "/self/ns");
  f.cgroups = readProcFile(paths.proc + "/cgroups", kMaxProcFileBytes);
  f.mounts = readProcFile(paths.proc + "/self/mounts", kMaxProcFileBytes);

  struct statfs st;
  // If statfs fails, layout stays kUnknown.
  if (::statfs(paths.cgroupRoot.c_str(), &st) == 0) {
    // The engine's runtime takes anything but cgroup2's magic for a v1 layout.
    f.layout = uint64_t(st.f_type) == kCgroup2Magic ? CgroupLayout::kV2 : CgroupLayout::kV1;
    if (f.layout == CgroupLayout::kV2) {
      // cgroup.controllers is read only under cgroup2. On a v1 layout, cgroup2Controllers stays
      // empty.
      f.cgroup2Controllers = readProcFile(paths.cgroupRoot + "/cgroup.controllers", 64 * 1024);
    }
  }
  return f;
}

DeviceReport gatherDeviceReport(const DeviceCheckConfig& config) {
  DeviceReport r;
  r.facts = readKernelFacts(config.paths);
  const std::vector<std::string> needed = blockingOptions();
  r.findings = checkKernel(r.facts, needed);
  // Judged as a first install with blockingOptions(), so the verdict is what a fresh install of a
  // default release would meet.
  r.verdict = judgeInstall(r.findings, needed, true);

  // The storage root as stage [1/5] would choose it, without its questions or directories.
  r.needsRoot = ::geteuid() != 0 && ::access(config.externalMounts.c_str(), R_OK | X_OK) != 0;
  ProcessResult mount = runProcess({"mount"}, Capture::kStdout);
  if (!mount.status) {
    r.mountProblem = mount.status.message();
    r.undetermined = true;
  } else {
    r.chosen = chooseDiskMount(
        mount.output,
        [&](const std::string& path) {
          Result<uint64_t> size = getDiskSize(path);
          r.candidates.emplace_back(path, size);
          return size;
        },
        config.externalMounts);
    for (const auto& [path, size] : r.candidates) {
      if (size) continue;
      const std::error_code code = size.error().code;
      // A disk that could not be sized for lack of permission might have been the one chosen, so
      // the choice is left undetermined. Other sizing errors do not count against it.
      r.undetermined = r.undetermined || code == std::errc::permission_denied ||
                       code == std::errc::operation_not_permitted;
    }
  }
  if (r.chosen) {
    r.storage = *r.chosen;
  } else if (!r.undetermined) {
    r.storage = config.internalStorage;
  }
  if (!r.storage.empty()) r.storageMount = storageMount(config, r.storage);
  r.now = int64_t(std::time(nullptr));
  r.buildTime = config.buildTime;
  r.clock = checkClock(r.now, r.buildTime);
  return r;
}

std::string devicePorcelainText(const DeviceReport& r) {
  std::string out;
  auto put = [&out](std::string_view key, std::string_view value) {
    out.append(key).append("=").append(escapeUntrusted(value)).append("\n");
  };
  // If several findings carry the version check's name, the last one is used. With none,
  // kernel_supported is "unknown".
  const Finding* version = nullptr;
  for (const Finding& f : r.findings) {
    if (f.name == kVersionCheck) version = &f;
  }
  put("kernel", r.facts.release.value_or(""));
  put("kernel_supported", !version                                  ? "unknown"
                          : version->presence == Presence::kPresent ? "yes"
                          : version->presence == Presence::kMissing ? "no"
                                                                    : "unknown");
  put("kernel_config", r.facts.config ? "present" : "unknown");
  put("cgroup_layout", r.facts.layout == CgroupLayout::kV2   ? "v2"
                       : r.facts.layout == CgroupLayout::kV1 ? "v1"
                                                             : "unknown");
  for (const auto& [controller, place] : cgroupControllerPlaces(r.facts)) {
    put("cgroup_" + controller, place);
  }
  for (const Finding& f : r.findings) {
    if (f.name == kDeviceControlCheck) put("device_control", presenceWord(f.presence));
    // Each kernel option finding becomes its own key, for example "CONFIG_PID_NS=missing". The
    // device control check is reported once under device_control.
    if (f.name.starts_with("CONFIG_")) put(f.name, presenceWord(f.presence));
  }
  put("needed", joined(blockingOptions(), " "));

  std::vector<std::string> candidates;
  for (const auto& [path, size] : r.candidates) {
    // A size is shifted right by 10, the same number the table prints as MB. A failed size prints
    // "unknown".
    candidates.push_back(path + ":" + (size ? std::to_string(size.value() >> 10) : "unknown"));
  }
  put("storage_candidates", joined(candidates, ","));
  put("storage_root", r.chosen ? *r.chosen : r.undetermined ? "" : r.storage);
  // Answers "yes" only when no disk was chosen and the choice was determined, that is, when
  // internal storage would be used.
  put("storage_fallback", !r.chosen && !r.undetermined ? "yes" : "no");
  for (const char* flag : {"noexec", "nosuid"}) {
    std::string value = "unknown";
    for (const Finding& f : r.storageMount.value_or(std::vector<Finding>{})) {
      // Findings are matched by name suffix. Without storage mount findings, both keys stay
      // "unknown".
      if (f.name.ends_with(flag)) value = f.presence == Presence::kPresent ? "yes" : "no";
    }
    put(std::string("storage_") + flag, value);
  }
  // A build time of 0 or below means unknown. A clock earlier than the build time is "wrong".
  put("clock", r.buildTime <= 0 ? "unknown" : r.now < r.buildTime ? "wrong" : "ok");
  put("clock_utc", utcText(r.now));
  put("blockers", joined(r.verdict.blockers, ","));
  put("verdict", r.verdict.blockers.empty() ? "ok" : "blocked");
  return out;
}

int runDeviceCheck(const DeviceCheckConfig& config, bool porcelain) {
  const DeviceReport r = gatherDeviceReport(config);
  // The status depends only on blockers: warnings and storage or clock problems still give 0.
  const int status = r.verdict.blockers.empty() ? 0 : 1;
  if (porcelain) {
    // Nowhere left to report a console that fails.
    (void)writeAll(STDOUT_FILENO, devicePorcelainText(r), "standard output");
    return status;
  }
  printLine("==========================================");
  printLine("Velmora - 设备检查");
  printLine("==========================================");
  printLine("（只读检查：不写入、不创建任何文件，也不下载任何东西）");

  printLine();
  printFormat("内核: %s\n",
              r.facts.release ? escapeUntrusted(*r.facts.release) : std::string("未知"));
  printFormat("内核配置: %s\n", r.facts.config ? std::string("/proc/config.gz")
                                               : r.facts.configNote + "（只能靠其他来源判断）");
  for (const std::string& line : cgroupLayoutNote(r.facts)) printLine(line);
  printFormat("按 make-release.sh 默认的 KERNEL_FEATURES 判断: %s\n",
              joined(blockingOptions(), " "));

  const std::pair<Impact, const char*> sections[] = {{Impact::kBlocking, "容器启动必需"},
                                                     {Impact::kFeature, "缺少时影响部分功能"},
                                                     {Impact::kInfo, "值得了解"}};
  // Findings are grouped by impact, in the fixed order blocking, feature, then info. Within each
  // section they keep checkKernel's order.
  for (const auto& [impact, title] : sections) {
    printSection(title);
    for (const Finding& f : r.findings) {
      if (f.impact == impact) printLine(tableLine(f));
    }
  }

  printSection("存储");
  if (r.needsRoot) {
    printFormat(
        "⚠ 需要 root 权限才能查看 %s 下的硬盘（当前 uid %d）：请以 root 运行（adb root 或 su）\n",
        config.externalMounts, int(::geteuid()));
  }
  if (!r.mountProblem.empty()) printFormat("⚠ 无法获取挂载信息: %s\n", r.mountProblem);
  for (const auto& [path, size] : r.candidates) {
    if (!size) {
      printFormat("⚠ 候选硬盘 %s: %v\n", path, size.error());
    } else {
      // path == r.chosen compares with the optional's value, and is false when nothing was chosen.
      printFormat("%s候选硬盘 %s: ext4，%d MB%s\n", path == r.chosen ? "✓ " : "  ", path,
                  size.value() >> 10, path == r.chosen ? "（[1/5] 会选用）" : "");
    }
  }
  // An undetermined choice and a missing external disk get different messages. Only in the second
  // case does [1/5] fall back to asking about internal storage.
  if (!r.chosen && r.undetermined) {
    printLine("⚠ 无法确定 [1/5] 会选用的存储目录");
  } else if (!r.chosen) {
    printFormat("⚠ 未检测到外置 ext4 硬盘：[1/5] 会询问是否使用内置存储 %s\n",
                config.internalStorage);
  }
  if (!r.storage.empty()) {
    if (!r.storageMount) {
      printFormat("⚠ %s 的挂载选项: 未知（无法读取）\n", r.storage);
    } else {
      for (const Finding& f : *r.storageMount) printLine(tableLine(f));
    }
  }

  printSection("时钟");
  printLine(tableLine(r.clock));

  printLine();
  if (status == 0) {
    printLine("✓ 此设备的内核具备容器启动必需的功能");
  } else {
    // Blockers are joined with the Chinese enumeration comma, to suit the Chinese message.
    printFormat("✗ 此设备的内核缺少容器启动必需的功能: %s\n", joined(r.verdict.blockers, "、"));
  }
  return status;
}

}  // namespace velmora
