#include "stage_build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs.h"

namespace velmora {

namespace {

// The most the gzip data of an archive that is not verified yet may decode to, in times its
// compressed size (beyond 64 MiB): releases pack their programs 3-4 times, deflate at best
// about 1,000 times.
constexpr uint32_t kUntrustedRatio = 32;

}  // namespace

StageBuild::StageBuild(StageLayout layout, const StageArchive& engine, const StageArchive& tools,
                       const RoomRule& rule)
    : layout_(std::move(layout)),
      engine_(engine),
      tools_(tools),
      toolsDir_(joinPath(layout_.nextRoot, kToolsUnpackName)),
      rule_(rule) {}

Status StageBuild::start() {
  if (::mkdir(toolsDir_.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", toolsDir_);
  UniqueFd root(::open(layout_.nextRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return sysError("open", layout_.nextRoot);
  room_ = std::make_unique<UnpackRoom>(root.get(), layout_.stage, rule_);
  auto room = [this](int64_t bytes, int64_t inodes) { return room_->take(bytes, inodes); };
  engineOptions_.tree = "docker";
  engineOptions_.shownDest = layout_.shownData;
  engineOptions_.room = room;
  engineOptions_.maxRatio = kUntrustedRatio;
  engineOptions_.shape = &shape_;
  toolsOptions_.room = room;
  toolsOptions_.maxRatio = kUntrustedRatio;
  enginePass_ = std::make_unique<ArchivePass>(engineFile_, engine_.path, engine_.sha256,
                                              layout_.nextRoot, engineOptions_);
  toolsPass_ = std::make_unique<ArchivePass>(toolsFile_, tools_.path, tools_.sha256, toolsDir_,
                                             toolsOptions_);
  if (Status s = enginePass_->start(); !s) return s;
  return toolsPass_->start();
}

void StageBuild::abandon() {
  engineFile_.abandon();
  toolsFile_.abandon();
}

DownloadSink StageBuild::sinkFor(GrowingFile& file, std::unique_ptr<ArchivePass>& pass,
                                 DownloadSink lines) {
  return [&file, &pass, lines = std::move(lines)](const DownloadEvent& e) {
    if (e.kind == DownloadEvent::kPrefix && e.fd >= 0) {
      file.report(e.fd, e.bytes);
      pass->help();
    }
    if (lines) lines(e);
  };
}

CopyJudge StageBuild::judgeFor(GrowingFile& file, std::unique_ptr<ArchivePass>& pass,
                               std::function<void()> meanwhile) {
  return [&file, &pass, meanwhile = std::move(meanwhile)](int fd, int64_t size) -> Status {
    // The copy as it is now: the file that was filled (or one found complete in the cache).
    file.begin(fd, size);
    file.complete(size);
    if (meanwhile) meanwhile();
    return pass->verdict();
  };
}

PassResult StageBuild::again(GrowingFile& file, const StageArchive& archive,
                             const std::string& destDir, const UnpackOptions& options) {
  // The verified fill, read once more through the same descriptor and judged again: the disk
  // may have changed it meanwhile.
  const GrowingFile::View v = file.now();
  GrowingFile whole;
  UnpackOptions unbounded = options;
  unbounded.maxRatio = 0;
  ArchivePass pass(whole, archive.path, archive.sha256, destDir, unbounded);
  if (Status s = pass.start(); !s) return PassResult{true, s, false, false};
  whole.begin(v.fd->get(), v.total);
  whole.complete(v.total);
  if (Status verdict = pass.verdict(); !verdict) {
    PassResult r = pass.finish();
    r.verified = true;
    r.unpacked = verdict;
    return r;
  }
  return pass.finish();
}

StageOutcome StageBuild::finish() {
  PassResult engine = enginePass_->finish();
  PassResult tools = toolsPass_->finish();
  StageOutcome out;
  if (!engine.verified || !tools.verified) return out;
  if (engine.overBound && !room_->exhausted()) {
    shape_ = ReleaseShape();
    engine = again(engineFile_, engine_, layout_.nextRoot, engineOptions_);
  }
  if (tools.overBound && !room_->exhausted()) {
    tools = again(toolsFile_, tools_, toolsDir_, toolsOptions_);
  }
  if (engine.noRoom || tools.noRoom || room_->exhausted()) {
    out.kind = StageOutcome::kNoRoom;
    return out;
  }
  for (const PassResult* r : {&engine, &tools}) {
    if (!r->unpacked) {
      out.kind = StageOutcome::kFailed;
      out.error = r->unpacked.error();
      if (r == &engine && out.error->code == Errc::kArchive &&
          out.error->message.find(" lies outside ") != std::string::npos) {
        // The entry's place, named with the archive that holds it.
        const std::string name = engine_.path.substr(engine_.path.rfind('/') + 1);
        out.error->message = name + ": " + out.error->message;
      }
      return out;
    }
  }
  if (Status s = placeScratch(); !s) {
    out.kind = StageOutcome::kFailed;
    out.error = s.error();
    out.scratch = true;
    return out;
  }
  out.kind = StageOutcome::kBuilt;
  return out;
}

Status StageBuild::placeScratch() {
  // The engine archive may have made the stage itself, or its scratch name, a link: nothing is
  // moved through one.
  const std::string scratch = joinPath(layout_.stage, kScratchName);
  if (Status s = checkNoSymlinkBelow(layout_.nextRoot, scratch); !s) return s;
  if (Status s = mkdirAll(layout_.stage, 0755); !s) return s;
  if (Status s = removeAll(scratch); !s) return s;
  if (::chmod(toolsDir_.c_str(), 0755) != 0) return sysError("chmod", toolsDir_);
  if (::rename(toolsDir_.c_str(), scratch.c_str()) != 0) {
    return sysError("rename", toolsDir_ + " " + scratch);
  }
  return {};
}

}  // namespace velmora
