// The installation sequence: the stages in their fixed order, every line the driver prints, and
// the release manifest reader.
#include "install-in-docker.h"

#include <csignal>

#include "cli.h"
#include "cmd.h"
#include "config.h"
#include "console.h"
#include "extract.h"
#include "fs.h"

namespace velmora {

namespace {

// A version becomes part of file names and URLs: it must stay one plain path segment.
bool isSafeVersion(std::string_view v) {
  if (v == "." || v == "..") return false;
  for (unsigned char c : v) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<VersionInfo> parseVersionInfo(std::string_view text, std::string_view arch) {
  VersionInfo info;
  info.Architecture = std::string(arch);
  const std::string binKey = format("BIN_%s_SHA256", toUpper(arch));
  for (std::string_view raw : split(text, '\n')) {
    std::string_view line = trimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimSpace(line.substr(0, eq));
    std::string value(trimSpace(line.substr(eq + 1)));
    if (key == "VERSION") {
      info.Version = std::move(value);
    } else if (key == "DOCKER_SHA256") {
      info.DockerSHA256 = std::move(value);
    } else if (key == binKey) {
      info.BinSHA256 = std::move(value);
    }
  }
  if (info.Version.empty()) return Error{"version.txt 中缺少 VERSION 字段"};
  if (!isSafeVersion(info.Version)) {
    return errorf("version.txt 中的 VERSION 字段无效: %s", info.Version);
  }
  if (info.DockerSHA256.empty()) return Error{"version.txt 中缺少 DOCKER_SHA256 字段"};
  if (info.BinSHA256.empty()) return errorf("version.txt 中缺少 BIN_%s_SHA256 字段", toUpper(arch));
  return info;
}

Result<VersionInfo> getVersionInfo(HttpClient& client, const std::string& cacheDir) {
  Result<std::string> arch = detectArchitecture();
  if (!arch) return arch.error();
  const std::string path = joinPath(cacheDir, "version.txt");
  if (Status s = downloadFile(client, path, "version.txt", ""); !s) {
    return errorf("无法下载 version.txt: %v", s.error());
  }
  Result<std::string> text = readFile(path);
  if (!text) return errorf("无法读取 version.txt: %v", text.error());
  return parseVersionInfo(text.value(), arch.value());
}

#ifndef VELMORA_TESTING
namespace {

constexpr std::string_view kRule = "==========================================";

// Prints the driver's failure line for `err`; the run then ends with status 1.
int fail(std::string_view fmt, const Error& err) {
  printFormat(fmt, err);
  return 1;
}

int runInstallation() {
  printLine(kRule);
  printLine("Velmora - Installer");
  printLine(kRule);
  printLine();

  auto client = CreateHTTPClient();

  // [1/5] storage root and download cache
  printLine("[1/5] 检测硬盘挂载点...");
  Result<std::string> root = detectDiskMount();
  if (!root) {
    printFormat("✗ 错误: %v\n", root.error());
    printLine("✗ 默认需要 ext4 外置硬盘，也可在提示时选择使用 /data/local/docker-storage 继续");
    return 1;
  }
  const std::string storageRoot = root.value();
  printFormat("✓ 检测到硬盘挂载点: %s\n", storageRoot);
  printLine();

  const std::string cacheDir = joinPath(storageRoot, "Cache", "installer");
  if (Status s = mkdirAll(cacheDir, 0755); !s) {
    printFormat("✗ 错误: 无法创建临时目录 %s: %v\n", cacheDir, s.error());
    return 1;
  }
  printFormat("✓ 临时目录: %s\n", cacheDir);
  printLine();

  // [2/5] release manifest
  printLine("[2/5] 获取版本信息...");
  Result<VersionInfo> manifest = getVersionInfo(client, cacheDir);
  if (!manifest) return fail("✗ 错误: 无法获取版本信息: %v\n", manifest.error());
  const VersionInfo& info = manifest.value();
  printFormat("✓ 版本: %s\n", info.Version);
  printFormat("✓ 架构: %s\n", info.Architecture);
  printLine();

  const std::string engineName = format("docker-%s.tar.gz", info.Version);
  const std::string enginePath = joinPath(cacheDir, engineName);
  const std::string toolsName = format("velmora-bin-%s-%s.tar.gz", info.Version, info.Architecture);
  const std::string toolsPath = joinPath(cacheDir, toolsName);
  const std::string scratchDir = joinPath(kDockerDir, "tmp_bin_extract");
  const std::string binDir(kBinDir);
  const std::string script = joinPath(kDockerDir, "deploy-in-android.sh");

  // [3/5] archives
  printLine("[3/5] 下载安装文件...");
  printFormat("⏳ 下载 %s...\n", engineName);
  if (Status s = downloadFile(client, enginePath, engineName, info.DockerSHA256); !s) {
    return fail("✗ 错误: 下载失败: %v\n", s.error());
  }
  printFormat("✓ %s 下载完成\n", engineName);
  printFormat("⏳ 下载 %s...\n", toolsName);
  if (Status s = downloadFile(client, toolsPath, toolsName, info.BinSHA256); !s) {
    return fail("✗ 错误: 下载失败: %v\n", s.error());
  }
  printFormat("✓ %s 下载完成\n", toolsName);
  printLine();

  // [3.5/5] the previous installation's supervisor
  printLine("[3.5/5] 停止现有服务...");
  stopSupervisord();
  printLine();

  // [4/5] unpack and place the binaries
  printLine("[4/5] 解压安装文件...");
  printFormat("⏳ 解压 %s 到 %s...\n", engineName, kDockerDir);
  if (Status s = extractTarGz(enginePath, std::string(kDataLocal)); !s) {
    return fail("✗ 错误: 解压失败: %v\n", s.error());
  }
  printFormat("✓ %s 解压完成\n", engineName);

  (void)removeAll(scratchDir);
  if (Status s = mkdirAll(scratchDir, 0755); !s)
    return fail("✗ 错误: 创建临时解压目录失败: %v\n", s.error());
  printFormat("⏳ 解压 %s 到临时目录 %s...\n", toolsName, scratchDir);
  if (Status s = extractTarGz(toolsPath, scratchDir); !s)
    return fail("✗ 错误: 解压失败: %v\n", s.error());
  printFormat("✓ %s 解压完成\n", toolsName);

  if (pathState(binDir) == PathState::kAbsent) {
    if (Status s = mkdirAll(binDir, 0755); !s)
      return fail("✗ 错误: 创建二进制目录失败: %v\n", s.error());
  }
  if (Status s = moveBinFiles(joinPath(scratchDir, "arm64_bin"), binDir); !s) {
    return fail("✗ 错误: 移动 arm64_bin 文件失败: %v\n", s.error());
  }
  printFormat("✓ arm64_bin 文件已移动到 %s\n", binDir);
  if (Status s = setBinPermissions(binDir); !s) {
    printFormat("⚠ 警告: 设置二进制文件权限失败: %v\n", s.error());
  }
  printLine();

  // [5/5] the release's own deployment script
  printLine("[5/5] 执行部署脚本...");
  if (pathState(script) == PathState::kAbsent) {
    printFormat("✗ 错误: 部署脚本不存在: %s\n", script);
    return 1;
  }
  if (Status s = executeScript(script, storageRoot); !s) {
    return fail("✗ 错误: 部署脚本执行失败: %v\n", s.error());
  }
  printLine();

  printLine("⏳ 清理临时文件...");
  (void)removeAll(cacheDir);
  printLine("✓ 清理完成");
  printLine();

  printLine(kRule);
  printLine("安装完成！");
  printLine(kRule);
  return 0;
}

}  // namespace
#endif  // VELMORA_TESTING
}  // namespace velmora

#ifndef VELMORA_TESTING
int main(int argc, char** argv) {
  if (std::optional<int> status = velmora::handleCommandLine(argc, argv)) return *status;
  // A closed console or socket must surface as a write error, not end the installer.
  std::signal(SIGPIPE, SIG_IGN);
  return velmora::runInstallation();
}
#endif
