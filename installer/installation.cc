#include "installation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>

#include "console.h"
#include "download_lines.h"
#include "extract.h"
#include "free_space.h"
#include "fs.h"
#include "healthcheck.h"
#include "lifecycle.h"
#include "manifest.h"
#include "signals.h"
#include "stage_build.h"
#include "stage_mark.h"
#include "transport.h"
#include "trees.h"

namespace velmora {

namespace {

constexpr int64_t kMiB = int64_t(1) << 20;

// Prints the driver's failure line for `err`; the run then ends with status 1.
int fail(FormatString<Error> fmt, const Error& err) {
  printFormat<Error>(fmt, err);
  return 1;
}

// One archive to unpack, open since its digest check.
struct Unpack {
  int fd;
  const std::string& path;
  const std::string& destDir;
};

// The file system the archives are unpacked to: that of the docker directory once it exists as a
// directory of its own file system, else that of the data directory.
std::string roomDestination(const InstallConfig& config) {
  struct stat data, docker;
  if (::stat(config.dataLocal.c_str(), &data) == 0 &&
      ::lstat(config.dockerDir.c_str(), &docker) == 0 && S_ISDIR(docker.st_mode) &&
      docker.st_dev != data.st_dev) {
    return config.dockerDir;
  }
  return config.dataLocal;
}

// Android warns of low storage below 10 % of /data or 500 MB, whichever is smaller: a stage must
// leave at least that much free.
int64_t lowStorageThreshold(const struct statvfs& vfs, uint64_t blockSize) {
  const int64_t total = int64_t(uint64_t(vfs.f_blocks) * blockSize);
  return std::min<int64_t>(total / 10, 500 * 1000 * 1000);
}

}  // namespace

int64_t withRoomMargin(int64_t bytes) { return bytes + bytes / 64 + kMiB; }

PlacementChoice decidePlacement(const PlacementFacts& f) {
  // A destination that cannot be queried is left to the extraction to report.
  if (!f.known)
    return f.hasLive && !f.mounted ? PlacementChoice::kStaged : PlacementChoice::kInPlace;
  if (!f.mounted && f.stageCounted &&
      withRoomMargin(f.stageBytes) + f.lowStorage <= f.freeBytes + f.freedBytes &&
      (!f.inodeLimit || f.stageInodes <= f.freeInodes + f.freedInodes)) {
    return PlacementChoice::kStaged;
  }
  if (withRoomMargin(f.inPlaceBytes) > f.freeBytes) return PlacementChoice::kNoRoomBytes;
  if (f.inodeLimit && f.inPlaceInodes > f.freeInodes) return PlacementChoice::kNoRoomInodes;
  if (!f.hasLive) return PlacementChoice::kInPlace;  // a first install keeps nothing anyway
  if (f.clash) return PlacementChoice::kClash;
  return f.mounted ? PlacementChoice::kInPlaceMounted : PlacementChoice::kInPlaceNoRoom;
}

namespace {

// How [4/5] builds the new tree.
enum class Placement {
  kStaged,   // in the stage, switched in once complete; the previous tree is kept
  kInPlace,  // over the live tree, as the Parts describe it (no room for two trees, or no switch)
};

// Without `stageAllowed` (a stage was built as the archives arrived and did not fit) only the
// in-place way is considered.
// Room for both archives, decided by one pass over their headers (a gzip trailer is never
// trusted: it holds the last member's size alone, modulo 4 GiB) and decidePlacement(). Also
// refuses, before anything is stopped, an engine archive with entries outside docker/. Prints the
// line of a refusal (or the warning of an installation in place) and returns nothing then.
std::optional<Placement> choosePlacement(const InstallConfig& config, const TreePaths& trees,
                                         const Unpack& engine, const Unpack& tools,
                                         const std::string& engineName, bool stageAllowed) {
  const std::string dest = roomDestination(config);
  PlacementFacts f;
  f.hasLive = pathState(config.dockerDir) != PathState::kAbsent;
  f.mounted = isMountPoint(config.dockerDir);
  struct statvfs vfs;
  f.known = ::statvfs(dest.c_str(), &vfs) == 0;
  const uint64_t blockSize = f.known ? (vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize) : 4096;

  Result<ArchiveSurvey> engineSurvey =
      surveyArchive(engine.fd, engine.path, engine.destDir, "docker", blockSize);
  if (!engineSurvey) {
    fail("✗ 错误: 解压失败: %v\n", engineSurvey.error());
    return std::nullopt;
  }
  Result<ArchiveSurvey> toolsSurvey =
      surveyArchive(tools.fd, tools.path, tools.destDir, "", blockSize);
  if (!toolsSurvey) {
    fail("✗ 错误: 解压失败: %v\n", toolsSurvey.error());
    return std::nullopt;
  }
  if (const std::optional<std::string>& outside = engineSurvey.value().outside) {
    fail("✗ 错误: 解压失败: %v\n",
         Error(format("%s: %s lies outside %s", engineName, *outside, config.dockerDir)));
    return std::nullopt;
  }
  if (f.known) {
    f.freeBytes = int64_t(uint64_t(vfs.f_bavail) * blockSize);
    f.freeInodes = int64_t(vfs.f_favail);
    f.inodeLimit = vfs.f_files != 0;  // 0: a file system without a fixed number
    f.lowStorage = lowStorageThreshold(vfs, blockSize);
    if (!f.mounted && stageAllowed) {
      // The stage: the release as unpacked into an empty tree, the programs moved within it, and
      // what the live tree carries over; the tree before the previous one goes first.
      const RoomNeed unpacked = then(engineSurvey.value().fresh, toolsSurvey.value().fresh);
      TreeUsage carried, freed;
      f.stageCounted = true;
      if (f.hasLive) {
        Result<TreeUsage> c = carryUsage(config.dockerDir, engineSurvey.value().shape);
        Result<TreeUsage> d = treeUsage(trees.previous);
        f.stageCounted = c.ok() && d.ok();
        if (f.stageCounted) {
          carried = c.value();
          freed = d.value();
        }
      }
      f.stageBytes = unpacked.peakBytes + carried.bytes;
      f.stageInodes = unpacked.peakInodes + carried.inodes;
      f.freedBytes = freed.bytes;
      f.freedInodes = freed.inodes;
    }
    const RoomNeed need = then(engineSurvey.value().inPlace, toolsSurvey.value().inPlace);
    f.inPlaceBytes = need.peakBytes;
    f.inPlaceInodes = need.peakInodes;
    f.clash = engineSurvey.value().clash.has_value();
  }

  if (!stageAllowed && !f.known) return Placement::kInPlace;
  switch (decidePlacement(f)) {
    case PlacementChoice::kStaged:
      return Placement::kStaged;
    case PlacementChoice::kInPlace:
      return Placement::kInPlace;
    case PlacementChoice::kNoRoomBytes:
      printFormat("✗ 错误: 空间不足: %s 需要 %d MB，可用 %d MB\n", dest,
                  (withRoomMargin(f.inPlaceBytes) + kMiB - 1) / kMiB, f.freeBytes / kMiB);
      return std::nullopt;
    case PlacementChoice::kNoRoomInodes:
      printFormat("✗ 错误: 空间不足: %s 需要 %d 个 inode，可用 %d 个\n", dest, f.inPlaceInodes,
                  f.freeInodes);
      return std::nullopt;
    case PlacementChoice::kClash:
      fail("✗ 错误: 解压失败: %v\n",
           Error(format("%s: the release changes its kind, which an installation in place cannot "
                        "do; free room for a second copy of %s",
                        *engineSurvey.value().clash, config.dockerDir)));
      return std::nullopt;
    case PlacementChoice::kInPlaceMounted:
      printFormat("⚠ 警告: %s 是单独挂载的文件系统，无法保留之前的安装，将直接覆盖安装\n",
                  config.dockerDir);
      return Placement::kInPlace;
    case PlacementChoice::kInPlaceNoRoom:
      printFormat("⚠ 警告: %s 空间不足以保留之前的安装，将直接覆盖安装\n", dest);
      return Placement::kInPlace;
  }
  return std::nullopt;
}

// Flushes the file systems of the data and docker directories to their disks.
Status flushTree(const InstallConfig& config) {
  dev_t flushed = 0;
  bool any = false;
  for (const std::string& dir : {config.dataLocal, config.dockerDir}) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return sysError("open", dir);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return sysError("stat", dir);
    if (any && st.st_dev == flushed) continue;
    if (Status s = flushDirFd(fd.get(), dir); !s) return s;
    flushed = st.st_dev;
    any = true;
  }
  return {};
}

// Where [4/5] writes: the live tree's paths (in place), or the stage's. The console always
// names the live tree's.
struct Target {
  std::string dataDir;  // the engine archive is unpacked here
  std::string tree;     // ...and lands here
  std::string scratch;
  std::string bin;
  std::string script;
};

Target targetFor(const InstallConfig& config, const TreePaths& trees, Placement placement) {
  if (placement == Placement::kInPlace) {
    return {config.dataLocal, config.dockerDir, joinPath(config.dockerDir, kScratchName),
            config.binDir, joinPath(config.dockerDir, kDeployScriptName)};
  }
  return {trees.nextRoot, trees.stage, joinPath(trees.stage, kScratchName),
          joinPath(trees.stage, "bin"), joinPath(trees.stage, kDeployScriptName)};
}

// What the stage's file system keeps free while both archives are unpacked into it: Android's
// low-storage threshold, and a megabyte for what no count sees (directory and extent blocks).
RoomRule stageRule(const TreePaths& trees) {
  struct statvfs vfs;
  if (::statvfs(trees.nextRoot.c_str(), &vfs) != 0) return {};
  const uint64_t blockSize = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  return RoomRule{lowStorageThreshold(vfs, blockSize) + kMiB, 0};
}

// Whether what the live tree carries over into a stage of this shape still fits, leaving the
// low-storage threshold free: counted before anything is stopped.
bool carryFits(const InstallConfig& config, const ReleaseShape& shape) {
  Result<TreeUsage> carried = carryUsage(config.dockerDir, shape);
  struct statvfs vfs;
  if (!carried || ::statvfs(config.dataLocal.c_str(), &vfs) != 0) return false;
  const uint64_t blockSize = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  const int64_t freeBytes = int64_t(uint64_t(vfs.f_bavail) * blockSize);
  return withRoomMargin(carried.value().bytes) + lowStorageThreshold(vfs, blockSize) <= freeBytes &&
         (vfs.f_files == 0 || carried.value().inodes <= int64_t(vfs.f_favail));
}

// The plain files of `dir` a release places in bin, as "bin/NAME" (they keep the mode and owner
// the release gives them).
std::vector<std::string> programsIn(const std::string& dir) {
  std::vector<std::string> placed;
  if (Result<std::vector<DirEntry>> listed = readDirSorted(dir)) {
    for (const DirEntry& e : listed.value()) {
      if (!e.isDir && !e.name.starts_with('.')) placed.push_back("bin/" + e.name);
    }
  }
  return placed;
}

InstallRecord installRecord(const VersionInfo& info, const std::string& storageRoot) {
  return {info.Version,    info.DockerSHA256,
          info.BinSHA256,  storageRoot,
          VELMORA_VERSION, recordTime(int64_t(::time(nullptr)), installerBuildTime())};
}

// Whether the release's engine can run on this device's kernel: prints a warning for each
// feature it certainly lacks, and on a first install stops the run for one the manifest needs.
int checkDevice(const InstallConfig& config, const VersionInfo& info) {
  // An earlier installation, whole or not, is the user's own: a reinstall is only warned.
  const bool firstInstall = pathState(config.dockerDir) == PathState::kAbsent &&
                            pathState(config.supervisor.supervisordPath) == PathState::kAbsent;
  const std::vector<Finding> findings =
      checkKernel(readKernelFacts(config.deviceProbe), info.KernelFeatures);
  const InstallVerdict verdict = judgeInstall(findings, info.KernelFeatures, firstInstall);
  for (const std::string& line : verdict.warnings) printLine(line);
  if (verdict.blockers.empty()) return 0;
  printFormat("✗ 错误: %s\n", blockedMessage(verdict.blockers));
  return 1;
}

// Where [2/5] and [3/5] take the release from: the mirrors through `client`, or a release
// directory (--from), each with its own lines.
struct Source {
  const InstallConfig& config;
  std::optional<HttpClient>& client;
  const HeldDir& cache;
  std::optional<LocalRelease> local;
};

Result<VersionInfo> readManifest(Source& from) {
  if (from.config.fromDir.empty()) {
    return getVersionInfo(*from.client, from.cache, from.config.mirrors, downloadLines());
  }
  printFormat("⏳ 读取本地版本信息 %s...\n",
              joinPath(cleanPath(from.config.fromDir), "version.txt"));
  Result<LocalRelease> opened = openLocalRelease(from.config.fromDir, from.config.fromRules);
  if (!opened) return opened.error();
  from.local.emplace(std::move(opened).value());
  return readLocalVersionInfo(*from.local);
}

// An archive of a release directory handed whole to its pass in the stage, which hashes exactly
// the bytes it unpacks: the pass's verdict is the archive's digest check, and nothing reads the
// archive before it.
struct StagedArchive {
  Result<LocalArchive> opened = Error("not opened");
  ArchivePass* pass = nullptr;
  bool changeable = false;  // another user could change it since: read again only as a copy

  // Opens `name` as readLocalArchive does and hands it to the pass that follows `file`.
  void open(const Source& from, const std::string& name, int64_t size, GrowingFile& file,
            ArchivePass& stagePass) {
    opened = openLocalArchive(*from.local, name, archiveBound(size));
    if (!opened) return;
    pass = &stagePass;
    changeable = opened.value().changeable;
    file.begin(opened.value().fd.get(), opened.value().size);
    file.complete(opened.value().size);
  }

  // The pass's verdict, told as a digest check; the archive's descriptor once it matched.
  Result<UniqueFd> judged() {
    if (!opened) return opened.error();
    ArchivePass* p = pass;
    Status v = judgeLocalArchive(
        opened.value(), [p](int, int64_t) { return p->verdict(); }, downloadLines());
    if (!v) return v.error();
    return std::move(opened.value().fd);
  }
};

// One archive of [3/5] read from a release directory, open once its digest matches, with the
// lines around it: judged by its pass in the stage (`staged`), or hashed here.
Result<UniqueFd> fetchArchive(Source& from, const std::string& name, const std::string& digest,
                              int64_t size, StagedArchive* staged) {
  printFormat("⏳ 读取本地文件 %s...\n", from.local->pathOf(name));
  Result<UniqueFd> fd = staged != nullptr ? staged->judged()
                                          : readLocalArchive(*from.local, name, digest,
                                                             archiveBound(size), downloadLines());
  if (fd) printFormat("✓ %s 读取完成\n", name);
  return fd;
}

}  // namespace

int runInstallation(const InstallConfig& config) {
  Run run(config);
  if (std::optional<int> end = run.start()) return *end;
  const TreePaths& trees = run.trees();
  // A tree's name taken by a link or a file is never used, nor what it points to.
  if (Status s = checkTreeNames(trees); !s) {
    return fail("✗ 错误: 安装目录无法使用: %v\n", s.error());
  }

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

  // The HTTP client, and with it every connection it keeps, lives through the downloads only; a
  // release read from a directory needs none.
  std::optional<HttpClient> client;
  if (config.fromDir.empty()) client.emplace(CreateHTTPClient(config.trustPool));
  Source source{config, client, cache.value(), std::nullopt};

  // [2/5] release manifest
  printLine("[2/5] 获取版本信息...");
  Result<VersionInfo> manifest = readManifest(source);
  if (!manifest) return fail("✗ 错误: 无法获取版本信息: %v\n", manifest.error());
  const VersionInfo& info = manifest.value();
  printFormat("✓ 版本: %s\n", info.Version);
  printFormat("✓ 架构: %s\n", info.Architecture);
  if (config.deviceCheck) {
    if (int status = checkDevice(config, info); status != 0) return status;
  }
  printLine();

  // The archives as messages name them: in the download cache, or in the release directory.
  const std::string engineName = engineArchiveName(info.Version);
  const std::string enginePath =
      source.local ? source.local->pathOf(engineName) : joinPath(cacheDir, engineName);
  const std::string toolsName = toolsArchiveName(info.Version, info.Architecture);
  const std::string toolsPath =
      source.local ? source.local->pathOf(toolsName) : joinPath(cacheDir, toolsName);
  const std::string scratchDir = joinPath(config.dockerDir, "tmp_bin_extract");
  const std::string script = joinPath(config.dockerDir, "deploy-in-android.sh");

  // [3/5] archives, each unpacked into the stage as it arrives (unless the docker directory is a
  // file system of its own, where no stage can be switched in): nothing of the stage is used
  // before both archives match their digests, and nothing the old engine uses changes.
  printLine("[3/5] 下载安装文件...");
  if (!source.local) {
    (void)tidyDownloadCache(cache.value(), {"version.txt"}, {engineName, toolsName});
  }
  const bool hadLive = pathState(config.dockerDir) != PathState::kAbsent;
  std::optional<StageBuild> build;
  auto prepareStage = [&]() -> Status {
    // The tree before the previous one goes now: one previous tree is kept.
    Result<SetAsides> prepared = prepareTreeRoots(trees);
    Result<SetAsides> dropped =
        prepared && hadLive ? discardTree(trees, trees.previous) : Result<SetAsides>(SetAsides());
    for (const Result<SetAsides>* r : {&prepared, &dropped}) {
      if (!*r) return r->error();
      warnSetAside(r->value());
    }
    return {};
  };
  // A release read from a directory goes into the stage the same way (each archive handed whole
  // to its pass below).
  if (!isMountPoint(config.dockerDir)) {
    if (Status s = prepareStage(); !s) return fail("✗ 错误: 解压失败: %v\n", s.error());
    build.emplace(StageLayout{trees.nextRoot, trees.stage, config.dataLocal},
                  StageArchive{enginePath, info.DockerSHA256},
                  StageArchive{toolsPath, info.BinSHA256}, stageRule(trees));
    if (!build->start()) build.reset();  // no thread for it: the archives are unpacked later
    if (build && hadLive) run.done(Done::kStageBuilt);
  }
  // A failure before the stop leaves no stage behind, but a first install's verified one (the
  // undo puts it in place, as a first install without a stage would leave what it unpacked).
  bool verified = false;
  auto failEarly = [&](const std::string& line) {
    if (build) build->abandon();
    build.reset();
    if (hadLive || !verified) (void)prepareTreeRoots(trees);
    return run.fail(line);
  };
  auto fetchTools = [&](const DownloadSink& lines) {
    return downloadFile(*client, config.mirrors, cache.value(), toolsName, info.BinSHA256,
                        archiveBound(info.BinSize), {}, build ? build->toolsSink(lines) : lines,
                        build ? build->toolsJudge() : CopyJudge());
  };
  // The engine archive's pass takes longer to reach its verdict than the engine's transfer (or
  // than finding it in the cache): the tools archive is fetched meanwhile, once the engine's copy
  // is the pass's and while the download waits for that verdict, and unpacked by its own pass
  // beside the engine's. Its lines are held until the engine's are out. Each
  // download keeps the reserve of the storage disk free counting its own bytes alone, so this is
  // done only when the disk holds both archives and the reserve (the manifest names both sizes);
  // and not with the request log on, whose lines would come among the engine's.
  const bool toolsEarly =
      build && !source.local && !client->transport->logRequests && info.DockerSize >= 0 &&
      info.BinSize >= 0 &&
      checkFreeSpace(cache.value().fd.get(), cacheDir, info.DockerSize + info.BinSize).ok();
  HeldLines heldTools;
  std::optional<Result<UniqueFd>> earlyTools;
  CopyJudge engineJudge;
  if (build) {
    engineJudge = build->engineJudge([&] {
      if (toolsEarly && !earlyTools) earlyTools.emplace(fetchTools(heldTools.sink()));
    });
  }
  // From a release directory into the stage: both archives are opened and handed to their passes
  // before either verdict is awaited, so that the two passes work side by side; their lines still
  // come one archive after the other, and one that cannot be opened fails in its turn.
  StagedArchive stagedEngine, stagedTools;
  if (source.local && build) {
    stagedEngine.open(source, engineName, info.DockerSize, build->engineFile(),
                      build->enginePass());
    if (stagedEngine.opened) {
      stagedTools.open(source, toolsName, info.BinSize, build->toolsFile(), build->toolsPass());
    }
  }
  // Each archive stays open from its digest check to the end of its extraction: what is unpacked
  // is what was verified, whatever happens to the names in the cache meanwhile.
  Result<UniqueFd> engine = Error("not read");
  if (source.local) {
    engine = fetchArchive(source, engineName, info.DockerSHA256, info.DockerSize,
                          build ? &stagedEngine : nullptr);
  } else {
    printFormat("⏳ 下载 %s...\n", engineName);
    engine =
        downloadFile(*client, config.mirrors, cache.value(), engineName, info.DockerSHA256,
                     archiveBound(info.DockerSize), {},
                     build ? build->engineSink(downloadLines()) : downloadLines(), engineJudge);
    if (engine) printFormat("✓ %s 下载完成\n", engineName);
  }
  if (!engine) return failEarly(format("✗ 错误: 下载失败: %v\n", engine.error()));
  Result<UniqueFd> tools = Error("not read");
  if (source.local) {
    tools = fetchArchive(source, toolsName, info.BinSHA256, info.BinSize,
                         build ? &stagedTools : nullptr);
  } else {
    printFormat("⏳ 下载 %s...\n", toolsName);
    if (earlyTools) {
      heldTools.release();
      tools = std::move(*earlyTools);
    } else {
      tools = fetchTools(downloadLines());
    }
    if (tools) printFormat("✓ %s 下载完成\n", toolsName);
  }
  if (!tools) return failEarly(format("✗ 错误: 下载失败: %v\n", tools.error()));
  client.reset();

  // Both archives are verified. Nothing has been stopped or changed yet: a release that cannot
  // be unpacked, or cannot fit, ends the run here.
  std::optional<Placement> placement;
  std::vector<std::string> placed;
  if (build) {
    const StageOutcome built = build->finish();
    if (built.kind == StageOutcome::kFailed && built.scratch) {
      verified = true;
      if (!hadLive) run.done(Done::kFirstStageBuilt);
      return failEarly(format("✗ 错误: 创建临时解压目录失败: %v\n", *built.error));
    }
    if (built.kind == StageOutcome::kFailed || built.kind == StageOutcome::kUnverified) {
      return failEarly(
          format("✗ 错误: 解压失败: %v\n",
                 built.error ? *built.error : Error("the archives were not verified")));
    }
    if (built.kind == StageOutcome::kBuilt && (!hadLive || carryFits(config, build->shape()))) {
      // The programs placed, the record written and the stage flushed, all before the stop.
      verified = true;
      if (!hadLive) run.done(Done::kFirstStageBuilt);
      const std::string bin = joinPath(trees.stage, "bin");
      if (Status s = checkNoSymlinkBelow(trees.nextRoot, bin); !s) {
        return failEarly(format("✗ 错误: 创建二进制目录失败: %v\n", s.error()));
      }
      if (pathState(bin) == PathState::kAbsent) {
        if (Status s = mkdirAll(bin, 0755); !s) {
          return failEarly(format("✗ 错误: 创建二进制目录失败: %v\n", s.error()));
        }
      }
      const std::string programs = joinPath(trees.stage, kScratchName, "arm64_bin");
      placed = programsIn(programs);
      if (Status s = moveBinFiles(programs, bin); !s) {
        return failEarly(format("✗ 错误: 移动 arm64_bin 文件失败: %v\n", s.error()));
      }
      Status s = writeRecord(trees.stage, installRecord(info, storageRoot));
      if (s) s = flushDir(trees.stage);
      if (s) s = markStageVerified(trees.nextRoot, {info.DockerSHA256, info.BinSHA256});
      if (!s) return failEarly(format("✗ 错误: 解压失败: %v\n", s.error()));
      placement = Placement::kStaged;
    }
    if (!placement) {
      // The stage does not fit: it goes, and the release is installed in place.
      if (Result<SetAsides> r = prepareTreeRoots(trees)) warnSetAside(r.value());
      // That reads the archives again: one from a release directory that another user could
      // have changed since its pass hashed it is read only as a private copy, checked again.
      auto privately = [&](Result<UniqueFd>& fd, const StagedArchive& staged,
                           const std::string& name, const std::string& digest, int64_t size) {
        if (staged.changeable) {
          fd = copyLocalArchive(*source.local, name, fd.value().get(), digest, archiveBound(size));
        }
        return fd.ok();
      };
      if (!privately(engine, stagedEngine, engineName, info.DockerSHA256, info.DockerSize)) {
        return failEarly(format("✗ 错误: 下载失败: %v\n", engine.error()));
      }
      if (!privately(tools, stagedTools, toolsName, info.BinSHA256, info.BinSize)) {
        return failEarly(format("✗ 错误: 下载失败: %v\n", tools.error()));
      }
    }
  }
  const Unpack engineUnpack{engine.value().get(), enginePath, config.dataLocal};
  const Unpack toolsUnpack{tools.value().get(), toolsPath, scratchDir};
  if (!placement) {
    placement = choosePlacement(config, trees, engineUnpack, toolsUnpack, engineName,
                                /*stageAllowed=*/!build);
    if (!placement) return 1;
  }
  const bool inPlace = *placement == Placement::kInPlace;
  const bool prebuilt = build.has_value() && !inPlace;
  build.reset();
  if (!inPlace && !prebuilt) {
    if (Status s = prepareStage(); !s) return fail("✗ 错误: 解压失败: %v\n", s.error());
  }
  printLine();
  const Target to = targetFor(config, trees, *placement);
  run.setRoots(storageRoot, storageRoot);

  // [3.5/5] the previous installation's supervisor; from here on a stop request lets the stage
  // in progress end, then puts the previous engine back.
  if (std::optional<int> end = run.step(OnStop::kAfterStep)) return *end;
  if (hadLive) run.done(Done::kEngineStopped);
  printLine("[3.5/5] 停止现有服务...");
  stopSupervisord(config.supervisor);
  printLine();

  // [4/5] unpack and place the binaries, into the stage or in place
  if (std::optional<int> end = run.step(OnStop::kAfterStep)) return *end;
  run.done(inPlace ? Done::kInPlace : hadLive ? Done::kStageBuilt : Done::kFirstStageBuilt);
  printLine("[4/5] 解压安装文件...");
  printFormat("⏳ 解压 %s 到 %s...\n", engineName, config.dockerDir);
  if (prebuilt) {
    // Built before the stop: what the installed tree carries over is all that had to wait.
    printFormat("✓ %s 解压完成\n", engineName);
    printFormat("⏳ 解压 %s 到临时目录 %s...\n", toolsName, scratchDir);
    printFormat("✓ %s 解压完成\n", toolsName);
    if (hadLive) {
      if (Status s = carryIntoStage(config.dockerDir, to.tree, placed); !s) {
        return run.failf("✗ 错误: 解压失败: %v\n", s.error());
      }
    }
    printFormat("✓ arm64_bin 文件已移动到 %s\n", config.binDir);
    if (Status s = setBinPermissions(to.bin); !s) {
      printFormat("⚠ 警告: 设置二进制文件权限失败: %v\n", s.error());
    }
    if (Status s = flushDir(to.tree); !s) return run.failf("✗ 错误: 解压失败: %v\n", s.error());
  } else {
    if (Status s = extractTarGz(engine.value().get(), enginePath, to.dataDir, inPlace && hadLive);
        !s) {
      return run.failf("✗ 错误: 解压失败: %v\n", s.error());
    }
    printFormat("✓ %s 解压完成\n", engineName);

    // The engine archive may have left links of its own under the data directory: the scratch
    // directory, the bin directory and the script are never reached through one.
    if (Status s = checkNoSymlinkBelow(to.dataDir, to.scratch); !s) {
      return run.failf("✗ 错误: 创建临时解压目录失败: %v\n", s.error());
    }
    (void)removeAll(to.scratch);
    if (Status s = mkdirAll(to.scratch, 0755); !s) {
      return run.failf("✗ 错误: 创建临时解压目录失败: %v\n", s.error());
    }
    printFormat("⏳ 解压 %s 到临时目录 %s...\n", toolsName, scratchDir);
    if (Status s = extractTarGz(tools.value().get(), toolsPath, to.scratch); !s) {
      return run.failf("✗ 错误: 解压失败: %v\n", s.error());
    }
    printFormat("✓ %s 解压完成\n", toolsName);

    if (Status s = checkNoSymlinkBelow(to.dataDir, to.bin); !s) {
      return run.failf("✗ 错误: 创建二进制目录失败: %v\n", s.error());
    }
    if (pathState(to.bin) == PathState::kAbsent) {
      if (Status s = mkdirAll(to.bin, 0755); !s) {
        return run.failf("✗ 错误: 创建二进制目录失败: %v\n", s.error());
      }
    }
    // The programs the release places keep the mode and owner it gives them.
    std::vector<std::string> placed;
    const std::string programs = joinPath(to.scratch, "arm64_bin");
    if (Result<std::vector<DirEntry>> listed = readDirSorted(programs)) {
      for (const DirEntry& e : listed.value()) {
        if (!e.isDir && !e.name.starts_with('.')) placed.push_back("bin/" + e.name);
      }
    }
    if (Status s = moveBinFiles(programs, to.bin); !s) {
      return run.failf("✗ 错误: 移动 arm64_bin 文件失败: %v\n", s.error());
    }
    if (!inPlace && hadLive) {
      if (Status s = carryIntoStage(config.dockerDir, to.tree, placed); !s) {
        return run.failf("✗ 错误: 解压失败: %v\n", s.error());
      }
    }
    printFormat("✓ arm64_bin 文件已移动到 %s\n", config.binDir);
    if (Status s = setBinPermissions(to.bin); !s) {
      printFormat("⚠ 警告: 设置二进制文件权限失败: %v\n", s.error());
    }
    if (Status s = writeRecord(to.tree, installRecord(info, storageRoot)); !s) {
      return run.failf("✗ 错误: 解压失败: %v\n", s.error());
    }
    // Every file was renamed into place unflushed: one flush of the whole tree before anything
    // runs from it.
    if (Status s = inPlace ? flushTree(config) : flushDir(to.tree); !s) {
      return run.failf("✗ 错误: 解压失败: %v\n", s.error());
    }
    if (!inPlace) {
      if (Status s = markStageVerified(trees.nextRoot, {info.DockerSHA256, info.BinSHA256}); !s) {
        return run.failf("✗ 错误: 解压失败: %v\n", s.error());
      }
    }
  }
  printLine();
  engine.value().reset();
  tools.value().reset();

  // [5/5] the release's own deployment script, once the stage is switched in
  if (std::optional<int> end = run.step(OnStop::kAfterStep)) return *end;
  printLine("[5/5] 执行部署脚本...");
  if (pathState(to.script) == PathState::kAbsent) {
    return run.failf("✗ 错误: 部署脚本不存在: %s\n", script);
  }
  if (Status s = checkNoSymlinkBelow(to.dataDir, to.script); !s) {
    return run.failf("✗ 错误: 部署脚本执行失败: %v\n", s.error());
  }
  if (!inPlace) {
    struct stat staged;
    const bool known = ::lstat(trees.stage.c_str(), &staged) == 0;
    Result<SwitchWay> way = switchIn(trees);
    if (!way) {
      // Whatever the switch left, the live name holds one whole tree again.
      if (Result<SetAsides> r = repairTrees(trees)) warnSetAside(r.value());
      struct stat live;
      if (known && ::lstat(config.dockerDir.c_str(), &live) == 0 && live.st_dev == staged.st_dev &&
          live.st_ino == staged.st_ino) {
        run.done(hadLive ? Done::kUpgradeSwitched : Done::kInPlace);
      }
      return run.failf("✗ 错误: 解压失败: %v\n", way.error());
    }
    run.done(hadLive ? Done::kUpgradeSwitched : Done::kInPlace);
    clearStageMark(trees.nextRoot);  // it vouched for the stage, which is the installed tree now
  }

  // The script and the health check get a stop request (as SIGTERM for their group).
  if (std::optional<int> end = run.step(OnStop::kForward)) return *end;
  Status deployed = executeScript(script, storageRoot);
  if (run.stopRequested()) return run.interrupted();
  if (!deployed) return run.failf("✗ 错误: 部署脚本执行失败: %v\n", deployed.error());
  Status checked = checkDeployment(config.dockerDir, storageRoot, config.healthCheckLimit);
  if (run.stopRequested()) return run.interrupted();
  if (!checked) return run.failf("✗ 错误: 健康检查失败: %v\n", checked.error());
  printLine();

  printLine("⏳ 清理临时文件...");
  if (!source.local) (void)removeHeldDir(cache.value());
  printLine("✓ 清理完成");
  printLine();

  printLine(kRule);
  printLine("安装完成！");
  printLine(kRule);
  return 0;
}

}  // namespace velmora
