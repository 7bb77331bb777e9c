#include "installation.h"

#include "console.h"
#include "extract.h"
#include "fs.h"
#include "manifest.h"

namespace velmora {

namespace {

constexpr std::string_view kRule = "==========================================";

// Prints the driver's failure line for `err`; the run then ends with status 1.
int fail(FormatString<Error> fmt, const Error& err) {
  printFormat<Error>(fmt, err);
  return 1;
}

}  // namespace

int runInstallation(const InstallConfig& config) {
  printLine(kRule);
  printLine("Velmora - Installer");
  printLine(kRule);
  printLine();

  HttpClient client = CreateHTTPClient(config.trustPool);

  // [1/5] storage root and download cache
  printLine("[1/5] 检测硬盘挂载点...");
  Result<std::string> root =
      detectDiskMount(config.internalStorage, config.inputFd, config.externalMounts);
  if (!root) {
    printFormat("✗ 错误: %v\n", root.error());
    printFormat("✗ 默认需要 ext4 外置硬盘，也可在提示时选择使用 %s 继续\n", config.internalStorage);
    return 1;
  }
  const std::string& storageRoot = root.value();
  printFormat("✓ 检测到硬盘挂载点: %s\n", storageRoot);
  printLine();

  // The storage disk is writable by every app with storage access: the download cache is reached
  // without following links, kept to root alone, and used only through its descriptor.
  const std::string cacheDir = joinPath(storageRoot, "Cache", "installer");
  Result<HeldDir> cache = openPrivateDir(storageRoot, "Cache/installer", 0700);
  if (!cache) {
    printFormat("✗ 错误: 无法创建临时目录 %s: %v\n", cacheDir, cache.error());
    return 1;
  }
  printFormat("✓ 临时目录: %s\n", cacheDir);
  printLine();

  // [2/5] release manifest
  printLine("[2/5] 获取版本信息...");
  Result<VersionInfo> manifest = getVersionInfo(client, cache.value(), config.mirrors);
  if (!manifest) return fail("✗ 错误: 无法获取版本信息: %v\n", manifest.error());
  const VersionInfo& info = manifest.value();
  printFormat("✓ 版本: %s\n", info.Version);
  printFormat("✓ 架构: %s\n", info.Architecture);
  printLine();

  const std::string engineName = format("docker-%s.tar.gz", info.Version);
  const std::string enginePath = joinPath(cacheDir, engineName);
  const std::string toolsName = format("velmora-bin-%s-%s.tar.gz", info.Version, info.Architecture);
  const std::string toolsPath = joinPath(cacheDir, toolsName);
  const std::string scratchDir = joinPath(config.dockerDir, "tmp_bin_extract");
  const std::string script = joinPath(config.dockerDir, "deploy-in-android.sh");

  // [3/5] archives
  printLine("[3/5] 下载安装文件...");
  (void)tidyDownloadCache(cache.value(), {"version.txt"}, {engineName, toolsName});
  // Each archive stays open from its digest check to the end of its extraction: what is unpacked
  // is what was verified, whatever happens to the names in the cache meanwhile.
  printFormat("⏳ 下载 %s...\n", engineName);
  Result<UniqueFd> engine =
      downloadFile(client, config.mirrors, cache.value(), engineName, info.DockerSHA256);
  if (!engine) return fail("✗ 错误: 下载失败: %v\n", engine.error());
  printFormat("✓ %s 下载完成\n", engineName);
  printFormat("⏳ 下载 %s...\n", toolsName);
  Result<UniqueFd> tools =
      downloadFile(client, config.mirrors, cache.value(), toolsName, info.BinSHA256);
  if (!tools) return fail("✗ 错误: 下载失败: %v\n", tools.error());
  printFormat("✓ %s 下载完成\n", toolsName);
  printLine();

  // [3.5/5] the previous installation's supervisor
  printLine("[3.5/5] 停止现有服务...");
  stopSupervisord(config.supervisor);
  printLine();

  // [4/5] unpack and place the binaries
  printLine("[4/5] 解压安装文件...");
  printFormat("⏳ 解压 %s 到 %s...\n", engineName, config.dockerDir);
  if (Status s = extractTarGz(engine.value().get(), enginePath, config.dataLocal); !s) {
    return fail("✗ 错误: 解压失败: %v\n", s.error());
  }
  printFormat("✓ %s 解压完成\n", engineName);

  // The engine archive may have left links of its own under the data directory: the scratch
  // directory, the bin directory and the script are never reached through one.
  if (Status s = checkNoSymlinkBelow(config.dataLocal, scratchDir); !s) {
    return fail("✗ 错误: 创建临时解压目录失败: %v\n", s.error());
  }
  (void)removeAll(scratchDir);
  if (Status s = mkdirAll(scratchDir, 0755); !s) {
    return fail("✗ 错误: 创建临时解压目录失败: %v\n", s.error());
  }
  printFormat("⏳ 解压 %s 到临时目录 %s...\n", toolsName, scratchDir);
  if (Status s = extractTarGz(tools.value().get(), toolsPath, scratchDir); !s) {
    return fail("✗ 错误: 解压失败: %v\n", s.error());
  }
  printFormat("✓ %s 解压完成\n", toolsName);

  if (Status s = checkNoSymlinkBelow(config.dataLocal, config.binDir); !s) {
    return fail("✗ 错误: 创建二进制目录失败: %v\n", s.error());
  }
  if (pathState(config.binDir) == PathState::kAbsent) {
    if (Status s = mkdirAll(config.binDir, 0755); !s) {
      return fail("✗ 错误: 创建二进制目录失败: %v\n", s.error());
    }
  }
  if (Status s = moveBinFiles(joinPath(scratchDir, "arm64_bin"), config.binDir); !s) {
    return fail("✗ 错误: 移动 arm64_bin 文件失败: %v\n", s.error());
  }
  printFormat("✓ arm64_bin 文件已移动到 %s\n", config.binDir);
  if (Status s = setBinPermissions(config.binDir); !s) {
    printFormat("⚠ 警告: 设置二进制文件权限失败: %v\n", s.error());
  }
  printLine();

  // [5/5] the release's own deployment script
  printLine("[5/5] 执行部署脚本...");
  if (pathState(script) == PathState::kAbsent) {
    printFormat("✗ 错误: 部署脚本不存在: %s\n", script);
    return 1;
  }
  if (Status s = checkNoSymlinkBelow(config.dataLocal, script); !s) {
    return fail("✗ 错误: 部署脚本执行失败: %v\n", s.error());
  }
  if (Status s = executeScript(script, storageRoot); !s) {
    return fail("✗ 错误: 部署脚本执行失败: %v\n", s.error());
  }
  printLine();

  printLine("⏳ 清理临时文件...");
  (void)removeHeldDir(cache.value());
  printLine("✓ 清理完成");
  printLine();

  printLine(kRule);
  printLine("安装完成！");
  printLine(kRule);
  return 0;
}

}  // namespace velmora
