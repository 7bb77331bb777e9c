// The installation's trees on the device, and the moves between them.
//
// Layout, all on the file system of the data directory (/data/local):
//
//   docker                    the live tree: what runs, and what the deployment script set up
//   .velmora-next/docker      the stage: the next release, built here without touching the live
//                             tree; anything else below .velmora-next is left over from a run
//                             that was cut off, and is removed by the next run
//   .velmora-prev/docker      the previous tree, kept for a restore or a rollback (one only)
//
// .velmora-next and .velmora-prev are root's with mode 0700. A switch replaces the live tree with
// the stage in one step (renameat2 with RENAME_EXCHANGE) where the kernel and the file system
// have it, and with two renames where they do not (ENOSYS, EINVAL): the live tree is first
// renamed to the previous tree's name, then the stage to the live tree's. Between the two,
// /data/local/docker does not exist; repairTrees() finishes such a switch. While a switch is in
// progress a journal (.velmora-next/switch) names the two trees by their inode, so that a run
// cut off at any moment leaves the next run what it needs to find one whole tree for the live
// name.
//
// Each tree that the installer switches in holds its installation record, .velmora-release, a
// few key=value lines (see InstallRecord). A tree made by an older installer has none.
//
// No walk here (copy, removal, search) follows a symbolic link or descends into another file
// system mounted inside a tree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.h"

namespace velmora {

// Names at the top of a tree that belong to the release contract: shipped by a release, never
// carried from one tree into the next.
inline constexpr std::string_view kDeployScriptName = "deploy-in-android.sh";
inline constexpr std::string_view kHealthCheckName = "healthcheck-in-android.sh";
inline constexpr std::string_view kUninstallScriptName = "uninstall-in-android.sh";
inline constexpr std::string_view kRecordName = ".velmora-release";
inline constexpr std::string_view kScratchName = "tmp_bin_extract";
// Put into a tree that failed just before the previous one is switched back in: a run cut off
// before the failed tree is gone leaves the next run's repair to remove it, never to keep it.
inline constexpr std::string_view kFailedMarkName = ".velmora-failed";

// Where the trees are, for the data directory `dataLocal` and the live tree `liveDir` (its
// "docker" directory; both from InstallConfig).
struct TreePaths {
  std::string dataLocal;  // /data/local
  std::string live;       // /data/local/docker
  std::string nextRoot;   // /data/local/.velmora-next
  std::string stage;      // /data/local/.velmora-next/docker
  std::string prevRoot;   // /data/local/.velmora-prev
  std::string previous;   // /data/local/.velmora-prev/docker
  std::string journal;    // /data/local/.velmora-next/switch
  std::string discard;    // /data/local/.velmora-next/discard: a tree on its way out
};
TreePaths treePaths(const std::string& dataLocal, const std::string& liveDir);

// --- The installation record ----------------------------------------------------------------

// What a tree holds: the release's version and both archive digests as the manifest named them,
// the storage root its deployment script was given, the installer's version, and when it was
// switched in (seconds since the epoch; nothing when the device's clock was earlier than the
// installer's build time, written as "unknown").
struct InstallRecord {
  std::string version;
  std::string dockerSha256;
  std::string binSha256;
  std::string storageRoot;
  std::string installerVersion;
  std::optional<int64_t> installedAt;
};

// A record file is at most this long; a longer one is refused.
inline constexpr size_t kMaxRecordBytes = 8192;

// VERSION=, DOCKER_SHA256=, BIN_SHA256=, STORAGE_ROOT=, INSTALLER_VERSION=, INSTALLED_AT= lines.
std::string formatRecord(const InstallRecord& record);
// Reads the lines formatRecord writes. Unknown keys and blank lines are ignored, so a newer
// installer may add keys; a value holding a control character, a repeated key, a missing key, an
// INSTALLED_AT that is neither "unknown" nor a decimal number, or more than kMaxRecordBytes fail.
Result<InstallRecord> parseRecord(std::string_view text);
// The time a record says for a switch at `now`, when the installer was built at `buildTime`
// (both seconds since the epoch): nothing when the clock is earlier than the build.
std::optional<int64_t> recordTime(int64_t now, int64_t buildTime);
// The installer's build time, seconds since the epoch (from the build's SOURCE_DATE_EPOCH or the
// commit's date).
int64_t installerBuildTime();

// The record of the tree `tree`: nothing when it has none (a tree of an older installer). A
// record that is a link, not a regular file or cannot be parsed fails.
Result<std::optional<InstallRecord>> readRecord(const std::string& tree);
// Writes the record into `tree` (a new file renamed into place, mode 0644).
Status writeRecord(const std::string& tree, const InstallRecord& record);

// --- Building a stage -----------------------------------------------------------------------

// Whether `path` is a directory of its own file system (a mount point): no switch is possible
// there.
bool isMountPoint(const std::string& path);

// What happens to one entry of the live tree when the stage is built (carryDecision).
enum class Carry {
  kSkip,          // not carried: the release's entry of that name, or nothing, takes its place
  kKeepMetadata,  // the stage holds the same kind: it takes the live entry's owner and mode
  kDescend,       // both are directories: the same decision for each entry inside
  kCopy,          // absent from the stage: copied (a directory with everything inside it)
};
// The decision for the live entry `rel` (relative to the tree, "a/b"), of file type `liveType`
// (S_IFREG, S_IFDIR, S_IFLNK, ...), when the stage holds an entry of type `stageType` there (0:
// nothing). Not carried: the release contract's names and the scratch directory at the top of
// the tree, the installer's temporary names (.velmora-tmp-...) anywhere, FIFOs, sockets and
// devices. A link never takes metadata: the release's link or file replaces it.
Carry carryDecision(std::string_view rel, mode_t liveType, mode_t stageType);

// Brings into the stage what the live tree holds and the release does not ship, by
// carryDecision(): copies (never shared inodes) keeping owner, mode, times and security.*
// extended attributes (SELinux labels, file capabilities); entries of the same kind take the
// live entry's owner and mode. Entries named in `releaseOwned` (relative paths, such as the
// programs just moved into bin) keep what the release gave them. A mount point inside the live
// tree becomes an empty directory with its owner and mode: nothing below it is copied. File data
// is copied with copy_file_range, or read and written where the kernel or the file systems lack
// it. Nothing in the live tree changes.
Status carryIntoStage(const std::string& live, const std::string& stage,
                      const std::vector<std::string>& releaseOwned);

// What a release makes below its tree, by relative path ("bin/dockerd"), as a pass over its
// archives' headers finds it: enough to tell what carrying the live tree will copy before
// anything is unpacked. Paths are kept as 64-bit hashes, so memory stays small for any archive.
class ReleaseShape {
 public:
  void add(std::string_view rel, bool isDir);
  bool has(std::string_view rel) const;
  bool isDir(std::string_view rel) const;

 private:
  std::unordered_set<uint64_t> entries_, dirs_;
};

// Blocks (in bytes) and inodes as the file system counts them.
struct TreeUsage {
  int64_t bytes = 0;
  int64_t inodes = 0;
};
// What the tree `tree` takes (what removing it gives back); absence is nothing.
Result<TreeUsage> treeUsage(const std::string& tree);
// What carryIntoStage() will copy from the live tree `live` into a stage of this shape.
Result<TreeUsage> carryUsage(const std::string& live, const ReleaseShape& shape);

// --- The trees' names -------------------------------------------------------------------------

// Every path below the data directory is reached from it without following a link at any
// component. What stands at one of the trees' names:
enum class TreeKind { kAbsent, kDirectory, kOther };
struct TreeName {
  TreeKind kind = TreeKind::kAbsent;
  std::string problem;  // kOther: "<path>: is a symbolic link" (the first component that is not
                        // a directory)
  bool inRoot = false;  // kOther: what is there is the tree's root (.velmora-next or
                        // .velmora-prev), not the tree itself
};
// live, stage or previous (with their roots .velmora-next and .velmora-prev).
TreeName treeName(const TreePaths& paths, const std::string& tree);

// The first of the live tree, .velmora-next, the stage, .velmora-prev and the previous tree that
// is something else than a directory (a link, a file): "<path>: is a symbolic link". An install
// and a rollback refuse such names before anything is stopped.
Status checkTreeNames(const TreePaths& paths);

// --- Switching --------------------------------------------------------------------------------

// A tree that could not be removed because a mount inside it could not be detached: renamed aside
// to `path` (below the data directory, a name the repair leaves alone), `mount` still in it.
struct SetAside {
  std::string path;
  std::string mount;
};

// What a removal or a repair set aside (usually nothing).
using SetAsides = std::vector<SetAside>;

// How a switch was made.
enum class SwitchWay { kExchange, kRenames, kFirst };

// Puts the stage in the live tree's place: syncfs of the stage, then the exchange (or two
// renames), the old live tree renamed to the previous tree's name (which must be free), and a
// flush of the data directory. With no live tree (a first install) the stage is renamed into
// place. On failure the trees are as they were, or repairTrees() puts them right.
Result<SwitchWay> switchIn(const TreePaths& paths);

// Swaps the live tree and the previous tree (a restore, a rollback): the exchange, or three
// renames (the live tree to the discard name, the previous one into place, the first to the
// previous name), then a flush. Fails when there is no previous tree.
Result<SwitchWay> switchBack(const TreePaths& paths);

// Makes .velmora-next and .velmora-prev root's directories with mode 0700 (created where
// missing), and removes whatever .velmora-next holds (what holds a mount is set aside). Fails when
// one of them is a link or not a directory, naming what is there.
Result<SetAsides> prepareTreeRoots(const TreePaths& paths);

// Marks the live tree as failed (kFailedMarkName), before a restore switches it out.
Status markFailed(const TreePaths& paths);

// Removes what is at the name `tree` (a tree, or a link or file where one belongs: the entry
// itself, never what it points to): a directory is first renamed to the discard name, so that a
// removal cut off halfway leaves nothing the next run could take for a tree, the mounts inside
// it detached (deepest first), then removed without descending into a mount. A tree that still
// holds a mount is renamed aside instead (SetAside). Absence is success.
Result<SetAsides> discardTree(const TreePaths& paths, const std::string& tree);

// What the repair finds, for repairAction().
enum class Place { kNowhere, kLive, kStage, kPrevious, kDiscard };
enum class JournalState { kNone, kReadable, kGarbage };
struct RepairFacts {
  TreeKind live = TreeKind::kAbsent, stage = TreeKind::kAbsent, previous = TreeKind::kAbsent;
  bool stageComplete = false;   // the stage holds a readable record and is marked verified
  bool liveFailed = false;      // kFailedMarkName in the live tree
  bool previousFailed = false;  // ... in the previous tree
  bool discardFailed = false;   // ... in a tree at the discard name
  JournalState journal = JournalState::kNone;
  Place in = Place::kNowhere, out = Place::kNowhere;  // where the journal's two trees are now
};
// What the repair does, in this order.
struct RepairPlan {
  Place intoLive = Place::kNowhere;    // renamed to the live name (which is free)
  Place toPrevious = Place::kNowhere;  // then renamed to the previous name (which is free)
  bool switchBackFailed = false;       // the live tree failed: the previous one back in
  bool dropPrevious = false;           // then the previous tree (a failed one) removed
  bool operator==(const RepairPlan&) const = default;
};
// The repair's decision: a switch in progress is finished or undone by the journal (when the live
// name is missing, the tree that was being switched in takes it, else the one switched out; the
// tree switched out is kept as the previous one); without a readable journal and without a live
// tree the kept previous tree is put in place, or else a stage that is complete; never anything
// else. A failed tree is never kept as the previous one. Whatever else is below .velmora-next
// goes afterwards.
RepairPlan repairAction(const RepairFacts& facts);

// At the start of a run, with the run lock held: repairAction() applied to the trees as they are,
// then everything else below .velmora-next removed (a stage that was never switched in, a
// half-removed tree). A link or a file at .velmora-next or .velmora-prev is left as it is (an
// install refuses it, --uninstall removes it). A failure is reported (the run then stops before
// anything is stopped); a tree that holds a mount never fails it: it is set aside.
Result<SetAsides> repairTrees(const TreePaths& paths);

}  // namespace velmora
