// The switch between the trees, its journal, the repair of a switch cut off, and the removal of
// a tree. Every name is reached from the data directory held open, without following a link at
// any component: .velmora-next and .velmora-prev are held as directories or not used at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "fs.h"
#include "fs_ops.h"
#include "mounts.h"
#include "stage_mark.h"
#include "text.h"
#include "trees.h"

namespace velmora {

namespace {

// This is the most that is read of a journal. A well-formed one is two short lines of decimal
// numbers.
constexpr size_t kMaxJournalBytes = 256;
// The journal and the discard name live in .velmora-next, next to the stage.
constexpr std::string_view kJournalName = "switch";
constexpr std::string_view kDiscardName = "discard";
constexpr std::string_view kAsidePrefix = ".velmora-stuck-";

// Trees are recognised by device and inode, which a rename keeps. The journal can therefore find a
// tree under whatever name it ended up.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::string leafOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One name below a held directory.
struct Name {
  int dir = -1;  // -1: its directory is not there as a directory
  std::string leaf;
  std::string path;
};

// What stands at a name, never followed.
struct Node {
  TreeKind kind = TreeKind::kAbsent;
  Identity id;
  mode_t mode = 0;
};

// Any fstatat failure, not only ENOENT, reads as kAbsent. A link is never followed, so it reads as
// kOther.
Node nodeAt(const Name& n) {
  Node node;
  if (n.dir < 0) return node;
  struct stat st;
  if (::fstatat(n.dir, n.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return node;
  node.mode = st.st_mode;
  node.kind = S_ISDIR(st.st_mode) ? TreeKind::kDirectory : TreeKind::kOther;
  node.id = {st.st_dev, st.st_ino};
  return node;
}

// The data directory and the two roots of the trees, held.
class Site {
 public:
  // Only a reference to paths is kept, so the TreePaths must outlive the Site.
  explicit Site(const TreePaths& paths) : paths_(paths) {}

  // Holds the data directory, and each root that is a directory (`make`: created where missing,
  // and made private). A root that is a link or a file is not held.
  Status open(bool make) {
    // The data directory is opened by its full path. Every later name is reached relative to this
    // descriptor.
    data_.reset(::open(paths_.dataLocal.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!data_.valid()) return sysError("open", paths_.dataLocal);
    // The next root is held before the previous root. A failure there returns before prev is
    // tried.
    if (Status s = holdRoot(next_, paths_.nextRoot, make); !s) return s;
    return holdRoot(prev_, paths_.prevRoot, make);
  }

  int data() const { return data_.get(); }
  int next() const { return next_.get(); }
  const TreePaths& paths() const { return paths_; }

  // live sits directly in the data directory; stage, discard and journal sit in the next root;
  // previous sits in the previous root. A name whose root is not held gets dir -1.
  Name live() const { return {data_.get(), leafOf(paths_.live), paths_.live}; }
  Name stage() const { return {next_.get(), leafOf(paths_.stage), paths_.stage}; }
  Name previous() const { return {prev_.get(), leafOf(paths_.previous), paths_.previous}; }
  Name discard() const { return {next_.get(), std::string(kDiscardName), paths_.discard}; }
  Name journal() const { return {next_.get(), std::string(kJournalName), paths_.journal}; }
  Name nextRoot() const { return {data_.get(), leafOf(paths_.nextRoot), paths_.nextRoot}; }
  Name prevRoot() const { return {data_.get(), leafOf(paths_.prevRoot), paths_.prevRoot}; }

  // A path that is none of the known ones is taken as a leaf of the data directory.
  Name byPath(const std::string& tree) const {
    if (tree == paths_.stage) return stage();
    if (tree == paths_.previous) return previous();
    if (tree == paths_.discard) return discard();
    if (tree == paths_.live) return live();
    if (tree == paths_.nextRoot) return nextRoot();
    if (tree == paths_.prevRoot) return prevRoot();
    return {data_.get(), leafOf(tree), tree};
  }

  Status makePrevRoot() { return holdRoot(prev_, paths_.prevRoot, true); }
  Status makeNextRoot() { return holdRoot(next_, paths_.nextRoot, true); }

  Status flush() { return flushDirFd(data_.get(), paths_.dataLocal); }

 private:
  // A root already held stays held: the names taken from it keep their descriptor.
  Status holdRoot(UniqueFd& fd, const std::string& path, bool make) {
    if (fd.valid()) return {};
    const std::string leaf = leafOf(path);
    if (make) {
      Result<UniqueFd> held = privateDirAt(data_.get(), leaf, path);
      if (!held) return held.error();
      fd = std::move(held.value());
      return {};
    }
    // Without make, a root that is missing or is not a directory reached by the walk just stays
    // unheld. That is not an error.
    Result<Walk> walk = reachDir(data_.get(), paths_.dataLocal, leaf, O_RDONLY);
    if (!walk) return walk.error();
    if (walk.value().end == WalkEnd::kReached) fd = std::move(walk.value().dir);
    return {};
  }

  const TreePaths& paths_;
  UniqueFd data_, next_, prev_;
};

// If either side is unheld, this fails with ENOENT and nothing is touched.
Status renameName(const Name& from, const Name& to) {
  if (from.dir < 0 || to.dir < 0 ||
      ::renameat(from.dir, from.leaf.c_str(), to.dir, to.leaf.c_str()) != 0) {
    return sysError("rename", from.path + " " + to.path,
                    from.dir < 0 || to.dir < 0 ? ENOENT : errno);
  }
  return {};
}

// --- The journal of a switch -----------------------------------------------------------------

struct Journal {
  // in is the tree being switched in, and out is the tree being switched out.
  Identity in, out;
};

// The text is written to switch.new, synced, and renamed over switch, and then the directory is
// synced. A crash therefore leaves either no new journal or a complete one.
Status writeJournal(Site& site, const Journal& j) {
  const std::string text = format("in %d %d\nout %d %d\n", uint64_t(j.in.dev), uint64_t(j.in.ino),
                                  uint64_t(j.out.dev), uint64_t(j.out.ino));
  const Name journal = site.journal();
  const std::string tmpName = std::string(kJournalName) + ".new";
  Result<UniqueFd> fd = createFileAt(site.next(), tmpName, journal.path + ".new", 0600);
  if (!fd) return fd.error();
  if (Status s = writeAll(fd.value().get(), text, journal.path); !s) return s;
  if (::fsync(fd.value().get()) != 0) return sysError("fsync", journal.path);
  fd.value().reset();
  if (::renameat(site.next(), tmpName.c_str(), site.next(), journal.leaf.c_str()) != 0) {
    return sysError("rename", journal.path);
  }
  if (::fsync(site.next()) != 0) return sysError("fsync", site.paths().nextRoot);
  return {};
}

// The journal: nothing when there is none; a journal that cannot be read is kGarbage.
JournalState readJournal(const Site& site, Journal& j) {
  const Name journal = site.journal();
  if (journal.dir < 0) return JournalState::kNone;
  struct stat st;
  if (::fstatat(journal.dir, journal.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A stat error other than ENOENT means something may be there, so it counts as garbage rather
    // than none.
    return errno == ENOENT ? JournalState::kNone : JournalState::kGarbage;
  }
  Result<UniqueFd> fd = openRegularFileAt(journal.dir, journal.leaf, journal.path);
  if (!fd) return JournalState::kGarbage;
  Result<std::string> text = readFileAt(fd.value().get(), journal.path, kMaxJournalBytes);
  if (!text) return JournalState::kGarbage;
  // Bit 1 marks an in line and bit 2 an out line. A file with only an in line gives 1 and is
  // kGarbage. Lines of any other shape are skipped, and of two lines with the same key the later
  // wins.
  int found = 0;
  for (std::string_view line : split(text.value(), '\n')) {
    std::vector<std::string_view> f = split(line, ' ');
    if (f.size() != 3) continue;
    uint64_t dev = 0, ino = 0;
    if (std::from_chars(f[1].data(), f[1].data() + f[1].size(), dev).ec != std::errc() ||
        std::from_chars(f[2].data(), f[2].data() + f[2].size(), ino).ec != std::errc()) {
      continue;
    }
    if (f[0] == "in") {
      j.in = {dev_t(dev), ino_t(ino)};
      found |= 1;
    } else if (f[0] == "out") {
      j.out = {dev_t(dev), ino_t(ino)};
      found |= 2;
    }
  }
  return found == 3 ? JournalState::kReadable : JournalState::kGarbage;
}

Status removeJournal(Site& site) {
  const Name journal = site.journal();
  // A journal that is already gone is not an error. The data directory is synced in either case.
  if (journal.dir >= 0 && ::unlinkat(journal.dir, journal.leaf.c_str(), 0) != 0 &&
      errno != ENOENT) {
    return sysError("unlinkat", journal.path);
  }
  return site.flush();
}

// --- Removal ----------------------------------------------------------------------------------

// A free name below the data directory for a tree that cannot be removed.
Name asideName(const Site& site) {
  // Tries .velmora-stuck-1, -2 and so on, and takes the first name that stat reports as ENOENT.
  // Any other stat error moves on to the next number.
  for (int i = 1;; ++i) {
    const std::string leaf = format("%s%d", kAsidePrefix, i);
    struct stat st;
    if (::fstatat(site.data(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      return {site.data(), leaf, joinPath(site.paths().dataLocal, leaf)};
    }
  }
}

// Removes the directory `n` and everything in it: the mounts inside detached first; when one
// stays, the directory is renamed aside (to `aside`'s list) and the removal counts as done.
Status removeDirAt(Site& site, const Name& n, SetAsides& aside) {
  // Mounts are detached before the tree is opened. What comes back is the mount points that
  // stayed.
  std::vector<std::string> stuck = detachMountsBelow(n.path);
  UniqueFd fd(::openat(n.dir, n.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? Status() : Status(sysError("open", n.path));
  Status emptied = emptyDirAt(fd.get(), n.path);
  if (emptied && ::unlinkat(n.dir, n.leaf.c_str(), AT_REMOVEDIR) == 0) return {};
  // The tree emptied but rmdir failed, or emptying stopped at EXDEV. If detachMountsBelow reported
  // nothing, the mount table is read again to find a mount below the tree.
  if (emptied || emptied.code() == std::errc::cross_device_link) {
    if (stuck.empty()) {
      if (std::optional<std::vector<MountEntry>> table = readMountTable()) {
        stuck = mountPointsBelow(*table, n.path);
      }
    }
    // The tree is moved aside and its first stuck mount is rewritten to the new place. Example:
    // /d/.velmora-next/discard with a mount at …/discard/proc, moved to /d/.velmora-stuck-1,
    // records /d/.velmora-stuck-1/proc.
    if (!stuck.empty() || emptied.code() == std::errc::cross_device_link) {
      const Name to = asideName(site);
      if (Status s = renameName(n, to); !s) return s;
      std::string mount = stuck.empty() ? std::string() : stuck.front();
      if (!mount.empty() && mount.starts_with(n.path))
        mount = to.path + mount.substr(n.path.size());
      aside.push_back({to.path, mount});
      return {};
    }
  }
  if (!emptied) return emptied;
  return sysError("unlinkat", n.path);
}

// Removes whatever is at `n`: a directory by way of the discard name, anything else itself.
Status discardAt(Site& site, const Name& n, SetAsides& aside) {
  const Node node = nodeAt(n);
  if (node.kind == TreeKind::kAbsent) return {};
  if (node.kind == TreeKind::kOther) {
    if (::unlinkat(n.dir, n.leaf.c_str(), 0) != 0 && errno != ENOENT) {
      return sysError("unlinkat", n.path);
    }
    return {};
  }
  // The roots are removed in place, because the discard name lies inside the next root.
  if (n.path == site.paths().nextRoot || n.path == site.paths().prevRoot) {
    return removeDirAt(site, n, aside);
  }
  // The discard name lives in .velmora-next, so that root is created when missing.
  if (Status s = site.makeNextRoot(); !s) return s;
  const Name discard = site.discard();
  // Anything already at the discard name is removed first by a call that skips this branch. The
  // rename then makes the tree leave its own name in one step, before the slow removal.
  if (n.path != discard.path) {
    if (Status s = discardAt(site, discard, aside); !s) return s;
    if (Status s = renameName(n, discard); !s) return s;
  }
  return removeDirAt(site, discard, aside);
}

// Empties .velmora-next but for the names in `keep`.
Status clearNext(Site& site, SetAsides& aside) {
  // Without a held next root there is nothing to clear.
  if (site.next() < 0) return {};
  Result<std::vector<DirEntry>> names = readDirSorted(site.next(), site.paths().nextRoot);
  if (!names) return names.error();
  for (const DirEntry& e : names.value()) {
    const Name n{site.next(), e.name, joinPath(site.paths().nextRoot, e.name)};
    // Directories go through removeDirAt so that mounts inside them are handled. Everything else
    // is unlinked, and ENOENT is tolerated.
    if (nodeAt(n).kind == TreeKind::kDirectory) {
      if (Status s = removeDirAt(site, n, aside); !s) return s;
    } else if (::unlinkat(n.dir, n.leaf.c_str(), 0) != 0 && errno != ENOENT) {
      return sysError("unlinkat", n.path);
    }
  }
  return {};
}

// The failed mark is looked for by name inside the tree, whatever its kind.
bool holdsMark(const Name& tree) {
  if (nodeAt(tree).kind != TreeKind::kDirectory) return false;
  UniqueFd fd(
      ::openat(tree.dir, tree.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  return fd.valid() &&
         ::fstatat(fd.get(), std::string(kFailedMarkName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A record that cannot be read counts as none.
bool holdsRecord(const Name& tree) {
  if (nodeAt(tree).kind != TreeKind::kDirectory) return false;
  Result<std::optional<InstallRecord>> r = readRecord(tree.path);
  return r.ok() && r.value().has_value();
}

// --- Switching --------------------------------------------------------------------------------

Result<SwitchWay> switchInAt(Site& site) {
  const TreePaths& paths = site.paths();
  const Node stage = nodeAt(site.stage());
  if (stage.kind != TreeKind::kDirectory) {
    return Error(format("switch %s: no staged tree", paths.stage), errnoCode(ENOENT));
  }
  // The staged tree is synced before any name points live at it.
  if (Status s = flushDir(paths.stage); !s) return s.error();
  const Node live = nodeAt(site.live());
  if (live.kind == TreeKind::kOther) {
    return Error(format("switch %s: %s", paths.live, kindText(live.mode)), errnoCode(ENOTDIR));
  }
  // With no live tree a single atomic rename is enough. There is no tree to keep, so no journal is
  // needed.
  if (live.kind == TreeKind::kAbsent) {
    if (Status s = renameName(site.stage(), site.live()); !s) return s.error();
    if (Status s = site.flush(); !s) return s.error();
    return SwitchWay::kFirst;
  }
  if (Status s = site.makePrevRoot(); !s) return s.error();
  // The tree switched out would have nowhere to go, so the switch is refused.
  if (nodeAt(site.previous()).kind != TreeKind::kAbsent) {
    return Error(format("switch %s: %s is still there", paths.live, paths.previous),
                 errnoCode(EEXIST));
  }
  // The journal is written before the first rename. If the switch is cut off, repairTrees can tell
  // by identity which tree was going in and which was going out.
  if (Status s = writeJournal(site, {stage.id, live.id}); !s) return s.error();
  SwitchWay way = SwitchWay::kExchange;
  const Name st = site.stage(), lv = site.live();
  // After the atomic exchange the stage name holds the old live tree, which then moves to
  // previous.
  if (exchangeAt(st.dir, st.leaf, lv.dir, lv.leaf)) {
    if (Status s = renameName(site.stage(), site.previous()); !s) return s.error();
  } else if (exchangeMissing(errno)) {
    way = SwitchWay::kRenames;
    // The one moment without a live tree: repairTrees() puts the stage in place.
    if (Status s = renameName(site.live(), site.previous()); !s) {
      (void)removeJournal(site);
      return s.error();
    }
    // If this rename fails, the live name is empty. The journal is kept so repairTrees can put the
    // stage in place.
    if (Status s = renameName(site.stage(), site.live()); !s) return s.error();
  } else {
    // Nothing has moved, so the journal is dropped before the error is returned.
    Error err = sysError("rename", paths.stage + " " + paths.live);
    (void)removeJournal(site);
    return err;
  }
  // The renames are synced before the journal goes, so a crash never leaves moved trees without
  // their journal.
  if (Status s = site.flush(); !s) return s.error();
  if (Status s = removeJournal(site); !s) return s.error();
  return way;
}

Result<SwitchWay> switchBackAt(Site& site) {
  const TreePaths& paths = site.paths();
  const Node prev = nodeAt(site.previous());
  if (prev.kind != TreeKind::kDirectory) {
    return Error(format("switch %s: no previous tree at %s", paths.live, paths.previous),
                 errnoCode(ENOENT));
  }
  const Node live = nodeAt(site.live());
  if (live.kind == TreeKind::kOther) {
    return Error(format("switch %s: %s", paths.live, kindText(live.mode)), errnoCode(ENOTDIR));
  }
  if (live.kind == TreeKind::kAbsent) {
    if (Status s = renameName(site.previous(), site.live()); !s) return s.error();
    if (Status s = site.flush(); !s) return s.error();
    return SwitchWay::kFirst;
  }
  if (Status s = site.makeNextRoot(); !s) return s.error();
  SetAsides aside;
  // The discard name is the temporary slot for the live tree in the renames path, so it is freed
  // first.
  if (Status s = discardAt(site, site.discard(), aside); !s) return s.error();
  if (Status s = writeJournal(site, {prev.id, live.id}); !s) return s.error();
  SwitchWay way = SwitchWay::kExchange;
  const Name pv = site.previous(), lv = site.live();
  // On success previous and live have swapped: the tree that was live is now the previous one.
  if (!exchangeAt(pv.dir, pv.leaf, lv.dir, lv.leaf)) {
    if (!exchangeMissing(errno)) {
      Error err = sysError("rename", paths.previous + " " + paths.live);
      (void)removeJournal(site);
      return err;
    }
    way = SwitchWay::kRenames;
    // If this first rename fails, nothing has moved and the journal is dropped. A failure in the
    // two renames after it keeps the journal for repairTrees.
    if (Status s = renameName(site.live(), site.discard()); !s) {
      (void)removeJournal(site);
      return s.error();
    }
    if (Status s = renameName(site.previous(), site.live()); !s) return s.error();
    if (Status s = renameName(site.discard(), site.previous()); !s) return s.error();
  }
  if (Status s = site.flush(); !s) return s.error();
  if (Status s = removeJournal(site); !s) return s.error();
  return way;
}

}  // namespace

TreeName treeName(const TreePaths& paths, const std::string& tree) {
  TreeName out;
  Site site(paths);
  // If the data directory cannot be opened, the result is left as default-constructed.
  if (!site.open(false)) return out;
  auto named = [&](const Name& n) {
    const Node node = nodeAt(n);
    out.kind = node.kind;
    if (node.kind == TreeKind::kOther) out.problem = format("%s: %s", n.path, kindText(node.mode));
    return node.kind;
  };
  // For the stage and the previous tree, the root is checked first. Example: .velmora-next is a
  // link, so kind is kOther, inRoot is true, and the problem names the root.
  if (tree == paths.stage || tree == paths.previous) {
    const Name root = tree == paths.stage ? site.nextRoot() : site.prevRoot();
    if (named(root) != TreeKind::kDirectory) {
      out.inRoot = out.kind == TreeKind::kOther;
      return out;
    }
  }
  named(site.byPath(tree));
  return out;
}

Status checkTreeNames(const TreePaths& paths) {
  // The first name taken by something other than a directory is returned.
  for (const std::string* tree : {&paths.live, &paths.stage, &paths.previous}) {
    TreeName t = treeName(paths, *tree);
    if (t.kind == TreeKind::kOther) return Error(t.problem, errnoCode(ENOTDIR));
  }
  return {};
}

Result<SetAsides> prepareTreeRoots(const TreePaths& paths) {
  Site site(paths);
  // open(true) creates both roots where missing; then the next root is emptied.
  if (Status s = site.open(true); !s) return s.error();
  SetAsides aside;
  if (Status s = clearNext(site, aside); !s) return s.error();
  return aside;
}

Result<SwitchWay> switchIn(const TreePaths& paths) {
  Site site(paths);
  if (Status s = site.open(false); !s) return s.error();
  // No held next root means there can be no stage below it.
  if (site.next() < 0) {
    return Error(format("switch %s: no staged tree", paths.stage), errnoCode(ENOENT));
  }
  return switchInAt(site);
}

Result<SwitchWay> switchBack(const TreePaths& paths) {
  Site site(paths);
  if (Status s = site.open(false); !s) return s.error();
  // A previous root taken by a link or file is refused before anything is moved.
  if (nodeAt(site.prevRoot()).kind == TreeKind::kOther) {
    return Error(format("switch %s: %s: %s", paths.live, paths.prevRoot,
                        kindText(nodeAt(site.prevRoot()).mode)),
                 errnoCode(ENOTDIR));
  }
  return switchBackAt(site);
}

Status markFailed(const TreePaths& paths) {
  Site site(paths);
  if (Status s = site.open(false); !s) return s;
  const Name live = site.live();
  UniqueFd fd(
      ::openat(live.dir, live.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", live.path);
  const std::string mark(kFailedMarkName);
  // The mark is created inside the live tree. The tree directory is then synced so the mark
  // survives a crash.
  Result<UniqueFd> f = createFileAt(fd.get(), mark, joinPath(live.path, mark), 0600);
  if (!f) return f.error();
  if (::fsync(fd.get()) != 0) return sysError("fsync", live.path);
  return {};
}

Result<SetAsides> discardTree(const TreePaths& paths, const std::string& tree) {
  // The stage's verification mark goes with it.
  if (tree == paths.stage) clearStageMark(paths.nextRoot);
  Site site(paths);
  if (Status s = site.open(false); !s) return s.error();
  SetAsides aside;
  Name n = site.byPath(tree);
  // For names below a root, an unheld root (n.dir < 0) means there is nothing to remove.
  if (tree == paths.stage || tree == paths.previous || tree == paths.discard) {
    // Below a root that is not a directory there is nothing of ours.
    if (n.dir < 0) return aside;
  } else if (tree != paths.live && tree != paths.nextRoot && tree != paths.prevRoot) {
    // Another directory of the installer's (its kept copy): removed where it is.
    const size_t slash = tree.rfind('/');
    // The parent is opened by its path. Only the last component is reached without following a
    // link.
    UniqueFd parent(::open(slash == 0 ? "/" : tree.substr(0, slash).c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return errno == ENOENT ? Result<SetAsides>(aside) : sysError("open", tree);
    const Name other{parent.get(), leafOf(tree), tree};
    const Node node = nodeAt(other);
    if (node.kind == TreeKind::kOther) {
      if (::unlinkat(other.dir, other.leaf.c_str(), 0) != 0 && errno != ENOENT) {
        return sysError("unlinkat", tree);
      }
    } else if (node.kind == TreeKind::kDirectory) {
      if (Status s = removeDirAt(site, other, aside); !s) return s.error();
    }
    return aside;
  }
  // Live, the roots and the names below the roots all go through discardAt.
  if (Status s = discardAt(site, n, aside); !s) return s.error();
  return aside;
}

RepairPlan repairAction(const RepairFacts& f) {
  RepairPlan plan;
  TreeKind live = f.live;
  Place outAt = f.out;
  bool previousFree = f.previous == TreeKind::kAbsent;
  bool liveIsIn = false;
  // f.in and f.out are the places where the journal's two identities were found.
  if (f.journal == JournalState::kReadable) {
    liveIsIn = f.in == Place::kLive;
    if (live == TreeKind::kAbsent) {
      // Prefer the tree that was going in; else put the tree going out back. Example from a cut
      // switch-back: live absent, in=kPrevious, out=kDiscard gives intoLive=kPrevious. That frees
      // previous, so toPrevious=kDiscard.
      const Place from = f.in != Place::kNowhere ? f.in : f.out;
      if (from != Place::kNowhere) {
        plan.intoLive = from;
        live = TreeKind::kDirectory;
        liveIsIn = from == f.in;
        if (from == Place::kPrevious) previousFree = true;
        // When in was not found, the out tree goes back to live, so it is no longer a candidate
        // for previous.
        if (from == outAt) outAt = Place::kLive;
      }
    }
    // Switched: the tree switched out is the previous one now. Not switched: the other one was
    // never live, and goes with the rest below .velmora-next.
    if (liveIsIn && (outAt == Place::kStage || outAt == Place::kDiscard) && previousFree) {
      plan.toPrevious = outAt;
      previousFree = false;
    }
  } else if (live == TreeKind::kAbsent) {
    // Nothing says what was going on: the only whole trees are the kept one, and a stage that
    // was complete.
    if (f.previous == TreeKind::kDirectory) {
      plan.intoLive = Place::kPrevious;
      return plan;
    }
    // A stage becomes live only when it is complete.
    if (f.stage == TreeKind::kDirectory && f.stageComplete) plan.intoLive = Place::kStage;
    return plan;
  }
  // A failed tree is never kept as the previous one. The flags describe the trees where they
  // were found.
  auto failedAt = [&](Place p) {
    return (p == Place::kLive && f.liveFailed) || (p == Place::kPrevious && f.previousFailed) ||
           (p == Place::kDiscard && f.discardFailed);
  };
  // liveFrom and prevFrom are the places the future live and previous trees come from, which
  // selects the flags that apply.
  const Place liveFrom = plan.intoLive != Place::kNowhere ? plan.intoLive
                         : live == TreeKind::kDirectory   ? Place::kLive
                                                          : Place::kNowhere;
  const Place prevFrom = plan.toPrevious != Place::kNowhere ? plan.toPrevious
                         : f.previous == TreeKind::kDirectory && plan.intoLive != Place::kPrevious
                             ? Place::kPrevious
                             : Place::kNowhere;
  // Example: a live tree with the failed mark and an unmarked previous tree give a switch back.
  // The failed tree then sits at previous and is dropped.
  if (liveFrom != Place::kNowhere && failedAt(liveFrom) && prevFrom != Place::kNowhere &&
      !failedAt(prevFrom)) {
    plan.switchBackFailed = true;
    plan.dropPrevious = true;
  } else if (prevFrom != Place::kNowhere && failedAt(prevFrom)) {
    plan.dropPrevious = true;
  }
  return plan;
}

Result<SetAsides> repairTrees(const TreePaths& paths) {
  Site site(paths);
  if (Status s = site.open(false); !s) return s.error();
  SetAsides aside;
  RepairFacts f;
  const Name names[] = {site.live(), site.stage(), site.previous(), site.discard()};
  const Place places[] = {Place::kLive, Place::kStage, Place::kPrevious, Place::kDiscard};
  Node nodes[4];
  // Every decision below uses this single snapshot of the four names.
  for (int i = 0; i < 4; ++i) nodes[i] = nodeAt(names[i]);
  f.live = nodes[0].kind;
  f.stage = nodes[1].kind;
  f.previous = nodes[2].kind;
  // Complete: a record, and the mark that both archives were verified, naming the same digests
  // (the archives are unpacked into the stage before their verdicts).
  f.stageComplete = false;
  // The record's digests are lower-cased before they are compared with the mark.
  if (holdsRecord(names[1])) {
    Result<std::optional<InstallRecord>> record = readRecord(paths.stage);
    std::optional<StageVerdicts> mark = readStageMark(paths.nextRoot);
    f.stageComplete = record.ok() && record.value() && mark &&
                      *mark == StageVerdicts{toLower(record.value()->dockerSha256),
                                             toLower(record.value()->binSha256)};
  }
  f.liveFailed = holdsMark(names[0]);
  f.previousFailed = holdsMark(names[2]);
  f.discardFailed = holdsMark(names[3]);
  Journal j;
  f.journal = readJournal(site, j);
  if (f.journal == JournalState::kReadable) {
    for (int i = 0; i < 4; ++i) {
      if (nodes[i].kind != TreeKind::kDirectory) continue;
      // If an identity appears at more than one name, the first match wins, in the order live,
      // stage, previous, discard.
      if (nodes[i].id == j.in && f.in == Place::kNowhere) f.in = places[i];
      if (nodes[i].id == j.out && f.out == Place::kNowhere) f.out = places[i];
    }
  }
  // A live name or a root taken by a link or a file is left as it is: nothing is moved there.
  const bool usable =
      f.live != TreeKind::kOther && nodeAt(site.prevRoot()).kind != TreeKind::kOther;
  const RepairPlan plan = usable ? repairAction(f) : RepairPlan{};
  auto nameOf = [&](Place p) { return names[int(p) - 1]; };
  bool moved = false;
  // intoLive runs before toPrevious, because taking live from previous is what frees previous.
  if (plan.intoLive != Place::kNowhere) {
    if (Status s = renameName(nameOf(plan.intoLive), site.live()); !s) return s.error();
    moved = true;
  }
  if (plan.toPrevious != Place::kNowhere) {
    if (Status s = site.makePrevRoot(); !s) return s.error();
    if (Status s = renameName(nameOf(plan.toPrevious), site.previous()); !s) return s.error();
    moved = true;
  }
  // Moves are synced before the journal is removed, and the journal is removed even when
  // unreadable.
  if (moved || f.journal != JournalState::kNone) {
    if (Status s = site.flush(); !s) return s.error();
  }
  const Name journal = site.journal();
  if (f.journal != JournalState::kNone && ::unlinkat(journal.dir, journal.leaf.c_str(), 0) != 0 &&
      errno != ENOENT) {
    return sysError("unlinkat", journal.path);
  }
  if (plan.switchBackFailed) {
    // switchBackAt writes and removes its own journal.
    Result<SwitchWay> back = switchBackAt(site);
    if (!back) return back.error();
  }
  if (plan.dropPrevious) {
    // This runs after any switch back, so the failed tree, by then at previous, is the one
    // dropped.
    if (Status s = discardAt(site, site.previous(), aside); !s) return s.error();
  }
  // Finally the next root is emptied: a leftover stage, the discard name, and anything else in it.
  if (Status s = clearNext(site, aside); !s) return s.error();
  return aside;
}

}  // namespace velmora
