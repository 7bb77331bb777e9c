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
void printStorageMount(const DeviceCheckConfig& config, const std::string& storage) {
  std::string existing = storage;
  struct stat st;
  while (::stat(existing.c_str(), &st) != 0 && existing.size() > 1) {
    const size_t slash = existing.find_last_of('/');
    existing = slash == 0 || slash == std::string::npos ? "/" : existing.substr(0, slash);
  }
  Result<std::string> info = readFile(config.paths.proc + "/self/mountinfo", kMaxProcFileBytes);
  std::optional<MountEntry> entry;
  if (::stat(existing.c_str(), &st) == 0 && info) {
    entry = mountHolding(parseMountInfo(info.value()), major(st.st_dev), minor(st.st_dev), storage);
  }
  if (!entry) {
    printFormat("⚠ %s 的挂载选项: 未知（无法读取）\n", storage);
  } else {
    for (const Finding& f : checkStorageMount(storage, *entry)) printLine(tableLine(f));
  }
}

}  // namespace

Result<std::string> gunzipConfig(std::string_view gz, size_t maxBytes) {
  z_stream zs{};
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
    if (out.size() + got > maxBytes) {
      inflateEnd(&zs);
      return errorf(Errc::kTooLarge, "inflate: larger than %d bytes", maxBytes);
    }
    out.append(buf, got);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // cut short
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return errorf(Errc::kArchive, "inflate: not a complete gzip stream");
  return out;
}

KernelFacts readKernelFacts(const DeviceProbePaths& paths) {
  KernelFacts f;
  struct utsname u;
  if (::uname(&u) == 0) f.release = u.release;

  const std::string configPath = paths.proc + "/config.gz";
  Result<std::string> gz = readFile(configPath, kMaxConfigGzBytes);
  if (!gz) {
    f.configNote = gz.error().code == std::errc::no_such_file_or_directory
                       ? "没有 /proc/config.gz"
                       : format("无法读取 /proc/config.gz: %v", gz.error());
  } else if (Result<std::string> text = gunzipConfig(gz.value()); !text) {
    f.configNote = format("无法读取 /proc/config.gz: %v", text.error());
  } else {
    f.config = std::move(text).value();
  }
  f.modules = readProcFile(paths.proc + "/modules", kMaxProcFileBytes);
  f.filesystems = readProcFile(paths.proc + "/filesystems", kMaxProcFileBytes);
  f.namespaces = listDir(paths.proc + "/self/ns");
  f.cgroups = readProcFile(paths.proc + "/cgroups", kMaxProcFileBytes);

  struct statfs st;
  if (::statfs(paths.cgroupRoot.c_str(), &st) == 0) {
    // The engine's runtime takes anything but cgroup2's magic for a v1 layout.
    f.layout = uint64_t(st.f_type) == kCgroup2Magic ? CgroupLayout::kV2 : CgroupLayout::kV1;
    if (f.layout == CgroupLayout::kV2) {
      f.cgroup2Controllers = readProcFile(paths.cgroupRoot + "/cgroup.controllers", 64 * 1024);
    }
  }
  return f;
}

int runDeviceCheck(const DeviceCheckConfig& config) {
  printLine("==========================================");
  printLine("Velmora - 设备检查");
  printLine("==========================================");
  printLine("（只读检查：不写入、不创建任何文件，也不下载任何东西）");

  const KernelFacts facts = readKernelFacts(config.paths);
  const std::vector<Finding> findings = checkKernel(facts);
  printLine();
  printFormat("内核: %s\n", facts.release ? escapeUntrusted(*facts.release) : std::string("未知"));
  printFormat("内核配置: %s\n", facts.config ? std::string("/proc/config.gz")
                                             : facts.configNote + "（只能靠其他来源判断）");
  const char* layout = facts.layout == CgroupLayout::kV2   ? "cgroup2"
                       : facts.layout == CgroupLayout::kV1 ? "cgroup v1"
                                                           : "未知（无法读取）";
  printFormat("/sys/fs/cgroup: %s\n", layout);

  std::vector<std::string> blocking;
  const std::pair<Impact, const char*> sections[] = {{Impact::kBlocking, "容器启动必需"},
                                                     {Impact::kFeature, "缺少时影响部分功能"},
                                                     {Impact::kInfo, "值得了解"}};
  for (const auto& [impact, title] : sections) {
    printSection(title);
    for (const Finding& f : findings) {
      if (f.impact != impact) continue;
      printLine(tableLine(f));
      if (impact == Impact::kBlocking && isDefinitelyBad(f)) blocking.push_back(f.name);
    }
  }

  // The storage root as stage [1/5] would choose it, without its questions or directories.
  printSection("存储");
  const bool root = ::geteuid() == 0;
  if (!root && ::access(config.externalMounts.c_str(), R_OK | X_OK) != 0) {
    printFormat(
        "⚠ 需要 root 权限才能查看 %s 下的硬盘（当前 uid %d）：请以 root 运行（adb root 或 su）\n",
        config.externalMounts, int(::geteuid()));
  }
  std::optional<std::string> chosen;
  bool unsized = false;  // a candidate this user may not look at, which [1/5] would see
  ProcessResult mount = runProcess({"mount"}, Capture::kStdout);
  if (!mount.status) {
    printFormat("⚠ 无法获取挂载信息: %v\n", mount.status.error());
    unsized = true;
  } else {
    std::vector<std::pair<std::string, Result<uint64_t>>> seen;
    chosen = chooseDiskMount(
        mount.output,
        [&](const std::string& path) {
          Result<uint64_t> size = getDiskSize(path);
          seen.emplace_back(path, size);
          return size;
        },
        config.externalMounts);
    for (const auto& [path, size] : seen) {
      if (!size) {
        printFormat("⚠ 候选硬盘 %s: %v\n", path, size.error());
        const std::error_code code = size.error().code;
        unsized = unsized || code == std::errc::permission_denied ||
                  code == std::errc::operation_not_permitted;
      } else {
        printFormat("%s候选硬盘 %s: ext4，%d MB%s\n", path == chosen ? "✓ " : "  ", path,
                    size.value() >> 10, path == chosen ? "（[1/5] 会选用）" : "");
      }
    }
  }
  std::string storage;
  if (chosen) {
    storage = *chosen;
  } else if (unsized) {
    printLine("⚠ 无法确定 [1/5] 会选用的存储目录");
  } else {
    printFormat("⚠ 未检测到外置 ext4 硬盘：[1/5] 会询问是否使用内置存储 %s\n",
                config.internalStorage);
    storage = config.internalStorage;
  }
  if (!storage.empty()) printStorageMount(config, storage);

  printSection("时钟");
  printLine(tableLine(checkClock(int64_t(std::time(nullptr)), config.buildTime)));

  printLine();
  if (blocking.empty()) {
    printLine("✓ 此设备的内核具备容器启动必需的功能");
    return 0;
  }
  std::string names;
  for (const std::string& b : blocking) names += (names.empty() ? "" : "、") + b;
  printFormat("✗ 此设备的内核缺少容器启动必需的功能: %s\n", names);
  return 1;
}

}  // namespace velmora
