// The stage built while the archives arrive: the engine archive unpacked into the stage and the
// tools archive beside it, each by its own pass (archive_pass.h) as its download fills it, with
// the stage's writes counted against the room rule (unpack_room.h). Once both archives are
// verified, the tools archive's files take the stage's scratch directory (tmp_bin_extract).
//
// The tools archive is unpacked into a directory of its own below the stage root, never inside
// the engine's tree: what the engine archive makes there (a link, a file of that name) cannot
// lead the other pass anywhere, and the scratch directory is put in place only once both are
// done.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "archive_pass.h"
#include "download.h"
#include "download_events.h"
#include "error.h"
#include "growing_file.h"
#include "trees.h"
#include "unpack_room.h"

namespace velmora {

// The tools archive's own directory below the stage root, until both archives are verified.
inline constexpr std::string_view kToolsUnpackName = "bin-extract";

// Where a stage is built.
struct StageLayout {
  std::string nextRoot;   // .velmora-next: the engine archive is unpacked here...
  std::string stage;      // ...and its tree lands here (.velmora-next/docker)
  std::string shownData;  // the data directory as messages name it (/data/local)
};

struct StageArchive {
  std::string path;  // the archive in the download cache, for messages
  std::string sha256;
};

// How building the stage ended.
struct StageOutcome {
  enum Kind {
    kBuilt,       // both archives verified and unpacked; the scratch directory is in place
    kNoRoom,      // both verified, and the stage does not fit: it is to be removed
    kFailed,      // both verified, and one of them cannot be unpacked (`error`: its cause)
    kUnverified,  // an archive was never verified (its download failed or was abandoned)
  } kind = kUnverified;
  std::optional<Error> error;
  bool scratch = false;  // kFailed: the scratch directory could not be put in place
};

class StageBuild {
 public:
  // The stage root must exist and be empty (prepareTreeRoots); the rule is what its file system
  // must keep free while both archives are unpacked.
  StageBuild(StageLayout layout, const StageArchive& engine, const StageArchive& tools,
             const RoomRule& rule);

  // Makes the tools archive's directory and starts both passes.
  Status start();

  // What each download reports to (its events passed on to `lines`, its prefix followed by the
  // pass, which the download helps to hash between its writes), and the pass's verdict on each
  // whole copy.
  DownloadSink engineSink(DownloadSink lines) {
    return sinkFor(engineFile_, enginePass_, std::move(lines));
  }
  DownloadSink toolsSink(DownloadSink lines) {
    return sinkFor(toolsFile_, toolsPass_, std::move(lines));
  }
  // `meanwhile` runs once the copy is the pass's, before its verdict is awaited.
  CopyJudge engineJudge(std::function<void()> meanwhile = {}) {
    return judgeFor(engineFile_, enginePass_, std::move(meanwhile));
  }
  CopyJudge toolsJudge() { return judgeFor(toolsFile_, toolsPass_, {}); }
  // Every mirror failed, or the run stops: both passes end and leave nothing.
  void abandon();

  // What each download reports to, and asks for its verdict.
  GrowingFile& engineFile() { return engineFile_; }
  GrowingFile& toolsFile() { return toolsFile_; }
  ArchivePass& enginePass() { return *enginePass_; }
  ArchivePass& toolsPass() { return *toolsPass_; }

  // Waits for both passes (each file completed and judged, or abandoned). A verified archive
  // that packs tighter than the bound on untrusted data is unpacked once more without it, and
  // judged again. On success the tools archive's files are moved to the stage's scratch
  // directory, replacing whatever the engine archive put there.
  StageOutcome finish();

  // What the engine archive makes below its tree (valid after finish()).
  const ReleaseShape& shape() const { return shape_; }

 private:
  static DownloadSink sinkFor(GrowingFile& file, std::unique_ptr<ArchivePass>& pass,
                              DownloadSink lines);
  static CopyJudge judgeFor(GrowingFile& file, std::unique_ptr<ArchivePass>& pass,
                            std::function<void()> meanwhile);
  PassResult again(GrowingFile& file, const StageArchive& archive, const std::string& destDir,
                   const UnpackOptions& options);
  Status placeScratch();

  const StageLayout layout_;
  const StageArchive engine_, tools_;
  const std::string toolsDir_;
  std::unique_ptr<UnpackRoom> room_;
  RoomRule rule_;
  ReleaseShape shape_;
  GrowingFile engineFile_, toolsFile_;
  UnpackOptions engineOptions_, toolsOptions_;
  std::unique_ptr<ArchivePass> enginePass_, toolsPass_;
};

}  // namespace velmora
