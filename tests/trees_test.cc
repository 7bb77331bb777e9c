#include "trees.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fs.h"
#include "stage_mark.h"
#include "test_util.h"

namespace velmora {
namespace {

using testing::readFileOrDie;
using testing::TempDir;
using testing::writeFile;

// --- The record ---------------------------------------------------------------------------------

TEST(InstallRecordTest, WrittenAndReadBack) {
  const InstallRecord r{
      "27.5.1", std::string(64, 'a'), std::string(64, 'b'), "/mnt/media_rw/usb disk",
      "1.1.0",  int64_t(1765000000)};
  const std::string text = formatRecord(r);
  EXPECT_EQ(text, "VERSION=27.5.1\nDOCKER_SHA256=" + std::string(64, 'a') +
                      "\nBIN_SHA256=" + std::string(64, 'b') +
                      "\nSTORAGE_ROOT=/mnt/media_rw/usb disk\nINSTALLER_VERSION=1.1.0\n"
                      "INSTALLED_AT=1765000000\n");
  Result<InstallRecord> back = parseRecord(text);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back.value().version, "27.5.1");
  EXPECT_EQ(back.value().storageRoot, "/mnt/media_rw/usb disk");
  EXPECT_EQ(back.value().installedAt, int64_t(1765000000));

  InstallRecord unknown = r;
  unknown.installedAt.reset();
  Result<InstallRecord> u = parseRecord(formatRecord(unknown));
  ASSERT_TRUE(u.ok()) << u.message();
  EXPECT_FALSE(u.value().installedAt.has_value());
  // Lines of a newer installer, blank lines and CRLF line ends are read past.
  Result<InstallRecord> newer = parseRecord("FUTURE_KEY=x\r\n\n" + formatRecord(r));
  ASSERT_TRUE(newer.ok()) << newer.message();
  EXPECT_EQ(newer.value().binSha256, std::string(64, 'b'));
}

TEST(InstallRecordTest, RefusesWhatItDoesNotWrite) {
  const std::string good = formatRecord({"1", "d", "b", "/s", "1.1.0", int64_t(5)});
  auto without = [&](const std::string& key) {
    std::string out;
    for (std::string_view line : split(good, '\n')) {
      if (!line.empty() && !line.starts_with(key + "=")) out += std::string(line) + "\n";
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"missing key", without("STORAGE_ROOT"), "installation record: no STORAGE_ROOT"},
      {"repeated key", good + "VERSION=2\n", "installation record: VERSION given twice"},
      {"control character", without("VERSION") + "VERSION=1\x1b[2J\n",
       "installation record: VERSION holds a control character"},
      {"line without =", good + "garbage\n", "installation record: a line without '='"},
      {"negative time", without("INSTALLED_AT") + "INSTALLED_AT=-5\n",
       "installation record: INSTALLED_AT is neither a time nor unknown"},
      {"time with text", without("INSTALLED_AT") + "INSTALLED_AT=12abc\n",
       "installation record: INSTALLED_AT is neither a time nor unknown"},
      {"empty time", without("INSTALLED_AT") + "INSTALLED_AT=\n",
       "installation record: INSTALLED_AT is neither a time nor unknown"},
      {"too long", good + "X=" + std::string(kMaxRecordBytes, 'x') + "\n",
       "installation record longer than 8192 bytes"},
  };
  for (const Case& c : cases) {
    Result<InstallRecord> r = parseRecord(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), c.message) << c.name;
  }
}

TEST(InstallRecordTest, TimeBeforeTheBuildIsUnknown) {
  EXPECT_EQ(recordTime(2000, 1000), int64_t(2000));
  EXPECT_EQ(recordTime(1000, 1000), int64_t(1000));
  EXPECT_FALSE(recordTime(999, 1000).has_value());  // a device clock that was never set
  EXPECT_GT(installerBuildTime(), 0);
}

TEST(InstallRecordTest, ReadFromATree) {
  TempDir tmp;
  Result<std::optional<InstallRecord>> none = readRecord(tmp.path());
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_FALSE(none.value().has_value());  // a tree of an older installer
  const InstallRecord r{"2", "d", "b", "/s", "1.1.0", std::nullopt};
  ASSERT_TRUE(writeRecord(tmp.path(), r).ok());
  Result<std::optional<InstallRecord>> read = readRecord(tmp.path());
  ASSERT_TRUE(read.ok() && read.value().has_value()) << read.message();
  EXPECT_EQ(read.value()->version, "2");
  struct stat st;
  ASSERT_EQ(::stat((tmp / ".velmora-release").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::unlink((tmp / ".velmora-release").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (tmp / ".velmora-release").c_str()), 0);
  EXPECT_FALSE(readRecord(tmp.path()).ok());  // never read through a link
}

// --- What is carried into a stage -------------------------------------------------------------

TEST(CarryDecisionTest, Table) {
  struct Case {
    const char* rel;
    mode_t live, stage;
    Carry want;
  } cases[] = {
      {"notes", S_IFREG, 0, Carry::kCopy},            // the release does not ship it
      {"data", S_IFDIR, 0, Carry::kCopy},             // with everything in it
      {"lib.so", S_IFLNK, 0, Carry::kCopy},           // a link of the user's
      {".velmora-failed", S_IFREG, 0, Carry::kSkip},  // a failed tree's mark stays with it
      {"engine.conf", S_IFREG, S_IFREG, Carry::kKeepMetadata},
      {"conf", S_IFDIR, S_IFDIR, Carry::kDescend},
      {"swap", S_IFREG, S_IFDIR, Carry::kSkip},  // the release's shape wins
      {"swap", S_IFDIR, S_IFREG, Carry::kSkip},
      {"current", S_IFLNK, S_IFLNK, Carry::kSkip},  // the release's link replaces it
      {"libfoo.so", S_IFLNK, S_IFREG, Carry::kSkip},
      {"daemon.json", S_IFREG, S_IFLNK, Carry::kSkip},
      {"run/ctl", S_IFIFO, 0, Carry::kSkip},
      {"run/sock", S_IFSOCK, 0, Carry::kSkip},
      {"dev/null", S_IFCHR, 0, Carry::kSkip},
      {"dev/disk", S_IFBLK, 0, Carry::kSkip},
      // The release contract's names and the scratch directory, at the top only.
      {"deploy-in-android.sh", S_IFREG, 0, Carry::kSkip},
      {"healthcheck-in-android.sh", S_IFREG, 0, Carry::kSkip},
      {"uninstall-in-android.sh", S_IFREG, 0, Carry::kSkip},
      {".velmora-release", S_IFREG, 0, Carry::kSkip},
      {"tmp_bin_extract", S_IFDIR, 0, Carry::kSkip},
      {"old/deploy-in-android.sh", S_IFREG, 0, Carry::kCopy},
      {"data/tmp_bin_extract", S_IFDIR, 0, Carry::kCopy},
      // A temporary name of a run that was cut off, anywhere.
      {"bin/.velmora-tmp-12-3", S_IFREG, 0, Carry::kSkip},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(carryDecision(c.rel, c.live, c.stage), c.want) << c.rel;
  }
}

TEST(CarryTest, CopiesNeverShareAndKeepMetadata) {
  TempDir tmp;
  const std::string live = tmp / "live", stage = tmp / "stage";
  ASSERT_TRUE(mkdirAll(live + "/data/deep").ok());
  ASSERT_TRUE(mkdirAll(live + "/bin").ok());
  ASSERT_TRUE(mkdirAll(stage + "/bin").ok());
  writeFile(live + "/data/deep/state", "state\n", 0640);
  ASSERT_EQ(::link((live + "/data/deep/state").c_str(), (live + "/data/hard").c_str()), 0);
  writeFile(live + "/engine.conf", "user's edit\n", 0600);
  writeFile(stage + "/engine.conf", "the release's\n", 0644);
  writeFile(live + "/bin/dockerd", "old\n", 0700);
  writeFile(stage + "/bin/dockerd", "new\n", 0755);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((live + "/data/deep/state").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chown((live + "/engine.conf").c_str(), 1000, 1000), 0);
    (void)::setxattr((live + "/data/deep/state").c_str(), "security.velmora-test", "l", 1, 0);
  }
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (live + "/data/deep/state").c_str(), old, 0), 0);

  ASSERT_TRUE(carryIntoStage(live, stage, {"bin/dockerd"}).ok());
  struct stat a, b;
  ASSERT_EQ(::stat((live + "/data/deep/state").c_str(), &a), 0);
  ASSERT_EQ(::stat((stage + "/data/deep/state").c_str(), &b), 0);
  EXPECT_NE(a.st_ino, b.st_ino);
  EXPECT_EQ(b.st_nlink, 1u);
  EXPECT_EQ(b.st_mode & 07777, 0640u);
  EXPECT_EQ(b.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(b.st_mtim.tv_nsec, 5);
  EXPECT_EQ(readFileOrDie(stage + "/data/hard"), "state\n");
  EXPECT_EQ(readFileOrDie(stage + "/engine.conf"), "the release's\n");
  ASSERT_EQ(::stat((stage + "/engine.conf").c_str(), &b), 0);
  EXPECT_EQ(b.st_mode & 07777, 0600u);
  // A program the release placed keeps what the release gave it.
  EXPECT_EQ(readFileOrDie(stage + "/bin/dockerd"), "new\n");
  ASSERT_EQ(::stat((stage + "/bin/dockerd").c_str(), &b), 0);
  EXPECT_EQ(b.st_mode & 07777, 0755u);
  if (root) {
    ASSERT_EQ(::stat((stage + "/data/deep/state").c_str(), &b), 0);
    EXPECT_EQ(b.st_uid, 1234u);
    EXPECT_EQ(b.st_gid, 5678u);
    ASSERT_EQ(::stat((stage + "/engine.conf").c_str(), &b), 0);
    EXPECT_EQ(b.st_uid, 1000u);
    char value[4] = {};
    if (::getxattr((live + "/data/deep/state").c_str(), "security.velmora-test", value, 4) == 1) {
      EXPECT_EQ(::getxattr((stage + "/data/deep/state").c_str(), "security.velmora-test", value, 4),
                1);
    }
  }
  // The live tree is as it was.
  EXPECT_EQ(readFileOrDie(live + "/engine.conf"), "user's edit\n");
}

TEST(CarryTest, UsageCountsWhatIsCopied) {
  TempDir tmp;
  const std::string live = tmp / "live";
  ASSERT_TRUE(mkdirAll(live + "/data").ok());
  ASSERT_TRUE(mkdirAll(live + "/tmp_bin_extract").ok());
  writeFile(live + "/data/a", std::string(10000, 'a'));
  writeFile(live + "/shipped", std::string(50000, 's'));
  writeFile(live + "/tmp_bin_extract/big", std::string(90000, 'x'));
  ReleaseShape shape;
  shape.add("shipped", false);
  Result<TreeUsage> carried = carryUsage(live, shape);
  ASSERT_TRUE(carried.ok()) << carried.message();
  EXPECT_EQ(carried.value().inodes, 2);  // data and data/a
  EXPECT_GE(carried.value().bytes, 10000);
  EXPECT_LT(carried.value().bytes, 50000);
  Result<TreeUsage> all = treeUsage(live);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value().inodes, 6);
  EXPECT_GE(all.value().bytes, 150000);
}

// --- Repairing a switch that was cut off --------------------------------------------------------

// A device's data directory with two whole trees, "old" (the one that ran) and "new" (the stage
// of an upgrade), each named by a file inside it, set out as a run cut off at some moment left
// them.
class RepairTest : public ::testing::Test {
 public:
  void SetUp() override {
    paths_ = treePaths(tmp_ / "data/local", tmp_ / "data/local/docker");
    ASSERT_TRUE(mkdirAll(paths_.dataLocal).ok());
    ASSERT_TRUE(prepareTreeRoots(paths_).ok());
  }
  // The mark that the stage's archives were verified, naming its record's digests.
  void markVerified() {
    Result<InstallRecord> r = parseRecord(record());
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(
        markStageVerified(paths_.nextRoot, {r.value().dockerSha256, r.value().binSha256}).ok());
  }

  void makeTree(const std::string& at, const std::string& name) {
    ASSERT_TRUE(mkdirAll(at + "/bin").ok());
    writeFile(at + "/which", name);
    writeFile(at + "/bin/dockerd", name);
  }
  // The journal a switch writes first: the tree coming in and the one going out, by inode.
  void journalFor(const std::string& in, const std::string& out) {
    struct stat a, b;
    ASSERT_EQ(::stat(in.c_str(), &a), 0);
    ASSERT_EQ(::stat(out.c_str(), &b), 0);
    writeFile(paths_.journal, "in " + std::to_string(a.st_dev) + " " + std::to_string(a.st_ino) +
                                  "\nout " + std::to_string(b.st_dev) + " " +
                                  std::to_string(b.st_ino) + "\n");
  }
  std::string record() const {
    return formatRecord({"2.0", std::string(64, 'a'), std::string(64, 'b'), "/mnt/media_rw/d",
                         "test", std::nullopt});
  }
  std::string which(const std::string& at) const {
    return pathState(at + "/which") == PathState::kExists ? readFileOrDie(at + "/which") : "-";
  }
  std::string listing(const std::string& dir) const {
    Result<std::vector<DirEntry>> entries = readDirSorted(dir);
    std::string out;
    if (!entries) return "-";
    for (const DirEntry& e : entries.value()) out += (out.empty() ? "" : " ") + e.name;
    return out;
  }

  TempDir tmp_;
  TreePaths paths_;
};

// Each step of the switch of an upgrade (old live, stage new), the exchange and the two renames,
// and of a switch back (new live, previous old), interrupted after `steps` of its moves: the
// repair leaves one whole tree live, the other one previous, or removed when it was a stage that
// was never switched in.
TEST_F(RepairTest, EveryMomentOfASwitch) {
  struct Case {
    const char* name;
    std::function<void(RepairTest&)> cutOff;
    std::string live, previous;
  } cases[] = {
      {"stage being built",
       [](RepairTest& t) {
         t.makeTree(t.paths_.live, "old");
         t.makeTree(t.paths_.stage, "new");
       },
       "old", "-"},
      {"tree being removed",
       [](RepairTest& t) {
         t.makeTree(t.paths_.live, "old");
         t.makeTree(t.paths_.discard, "older");
       },
       "old", "-"},
      // The journal of an upgrade is written, then nothing or each move happens.
      {"journal only",
       [](RepairTest& t) {
         t.makeTree(t.paths_.live, "old");
         t.makeTree(t.paths_.stage, "new");
         t.journalFor(t.paths_.stage, t.paths_.live);
       },
       "old", "-"},
      {"exchanged, not yet moved to previous",
       [](RepairTest& t) {
         t.makeTree(t.paths_.live, "new");
         t.makeTree(t.paths_.stage, "old");
         t.journalFor(t.paths_.live, t.paths_.stage);
       },
       "new", "old"},
      {"first of two renames",
       [](RepairTest& t) {
         t.makeTree(t.paths_.previous, "old");
         t.makeTree(t.paths_.stage, "new");
         t.journalFor(t.paths_.stage, t.paths_.previous);
       },
       "new", "old"},
      {"both renames, journal still there",
       [](RepairTest& t) {
         t.makeTree(t.paths_.live, "new");
         t.makeTree(t.paths_.previous, "old");
         t.journalFor(t.paths_.live, t.paths_.previous);
       },
       "new", "old"},
      // A switch back: new live, old previous; the journal names old as the one coming in.
      {"switch back, first of three renames",
       [](RepairTest& t) {
         t.makeTree(t.paths_.discard, "new");
         t.makeTree(t.paths_.previous, "old");
         t.journalFor(t.paths_.previous, t.paths_.discard);
       },
       "old", "new"},
      {"switch back, second of three renames",
       [](RepairTest& t) {
         t.makeTree(t.paths_.discard, "new");
         t.makeTree(t.paths_.live, "old");
         t.journalFor(t.paths_.live, t.paths_.discard);
       },
       "old", "new"},
      // No journal that can be read, and no live tree: the kept tree is put in place, else a
      // stage that is complete (it holds its record), never anything else.
      {"garbage journal, the kept tree",
       [](RepairTest& t) {
         t.makeTree(t.paths_.previous, "old");
         t.makeTree(t.paths_.stage, "new");
         writeFile(t.paths_.journal, std::string(300, '\x9b'));
       },
       "old", "-"},
      {"garbage journal, a complete stage",
       [](RepairTest& t) {
         t.makeTree(t.paths_.stage, "new");
         writeFile(t.paths_.stage + "/.velmora-release", t.record());
         t.markVerified();
         writeFile(t.paths_.journal, "in 1 2\nout x");
       },
       "new", "-"},
      // The archives are unpacked into the stage before their verdicts: a record without the
      // mark that both were verified (or with another release's) is no complete stage.
      {"garbage journal, a stage with a record but never verified",
       [](RepairTest& t) {
         t.makeTree(t.paths_.stage, "new");
         writeFile(t.paths_.stage + "/.velmora-release", t.record());
         writeFile(t.paths_.journal, "in 1 2\nout x");
       },
       "-", "-"},
      {"garbage journal, a stage marked verified for other archives",
       [](RepairTest& t) {
         t.makeTree(t.paths_.stage, "new");
         writeFile(t.paths_.stage + "/.velmora-release", t.record());
         ASSERT_TRUE(
             markStageVerified(t.paths_.nextRoot, {std::string(64, 'e'), std::string(64, 'f')})
                 .ok());
         writeFile(t.paths_.journal, "in 1 2\nout x");
       },
       "-", "-"},
      {"no journal, a stage still being built",
       [](RepairTest& t) { t.makeTree(t.paths_.stage, "new"); }, "-", "-"},
      // A restore cut off: the failed tree is never kept as the previous one.
      {"restore, failed tree switched back out",
       [](RepairTest& t) {
         t.makeTree(t.paths_.live, "old");
         t.makeTree(t.paths_.previous, "new");
         writeFile(t.paths_.previous + "/.velmora-failed", "");
       },
       "old", "-"},
      {"restore, failed tree still live",
       [](RepairTest& t) {
         t.makeTree(t.paths_.live, "new");
         writeFile(t.paths_.live + "/.velmora-failed", "");
         t.makeTree(t.paths_.previous, "old");
       },
       "old", "-"},
      {"restore, first of three renames",
       [](RepairTest& t) {
         t.makeTree(t.paths_.discard, "new");
         writeFile(t.paths_.discard + "/.velmora-failed", "");
         t.makeTree(t.paths_.previous, "old");
         t.journalFor(t.paths_.previous, t.paths_.discard);
       },
       "old", "-"},
      {"switch back, journal only",
       [](RepairTest& t) {
         t.makeTree(t.paths_.live, "new");
         t.makeTree(t.paths_.previous, "old");
         t.journalFor(t.paths_.previous, t.paths_.live);
       },
       "new", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {paths_.live, paths_.previous}) ASSERT_TRUE(removeAll(p).ok());
    ASSERT_TRUE(prepareTreeRoots(paths_).ok());
    c.cutOff(*this);
    ASSERT_TRUE(repairTrees(paths_).ok());
    EXPECT_EQ(which(paths_.live), c.live);
    EXPECT_EQ(which(paths_.previous), c.previous);
    EXPECT_EQ(listing(paths_.nextRoot), "");
    // Run again: nothing more to do.
    ASSERT_TRUE(repairTrees(paths_).ok());
    EXPECT_EQ(which(paths_.live), c.live);
  }
}

TEST_F(RepairTest, SwitchesInAndBack) {
  makeTree(paths_.live, "old");
  makeTree(paths_.stage, "new");
  Result<SwitchWay> in = switchIn(paths_);
  ASSERT_TRUE(in.ok()) << in.message();
  EXPECT_EQ(which(paths_.live), "new");
  EXPECT_EQ(which(paths_.previous), "old");
  EXPECT_EQ(listing(paths_.nextRoot), "");
  Result<SwitchWay> back = switchBack(paths_);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back.value(), in.value());
  EXPECT_EQ(which(paths_.live), "old");
  EXPECT_EQ(which(paths_.previous), "new");
  ASSERT_TRUE(discardTree(paths_, paths_.previous).ok());
  EXPECT_EQ(pathState(paths_.previous), PathState::kAbsent);
  EXPECT_FALSE(switchBack(paths_).ok());  // nothing kept to go back to
  EXPECT_EQ(which(paths_.live), "old");
  // A first install renames its stage into place.
  ASSERT_TRUE(removeAll(paths_.live).ok());
  makeTree(paths_.stage, "first");
  Result<SwitchWay> first = switchIn(paths_);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(first.value(), SwitchWay::kFirst);
  EXPECT_EQ(which(paths_.live), "first");
}

// What stands at a tree's name that is not a directory (a link, a file) is never followed, never
// moved and never removed through: the repair leaves it, an install's and a rollback's checks
// name it, and a removal takes the entry itself.
TEST_F(RepairTest, NamesThatAreNotDirectories) {
  const std::string victim = tmp_ / "victim";
  makeTree(victim + "/docker", "foreign");
  writeFile(victim + "/other", "keep");
  makeTree(paths_.live, "old");
  struct Case {
    const char* name;
    std::string at;
    bool link;
    std::string problem;
  } cases[] = {
      {"link at .velmora-prev", paths_.prevRoot, true, paths_.prevRoot + ": is a symbolic link"},
      {"file at .velmora-prev", paths_.prevRoot, false, paths_.prevRoot + ": is a regular file"},
      {"link at .velmora-next", paths_.nextRoot, true, paths_.nextRoot + ": is a symbolic link"},
      {"link at the previous tree", paths_.previous, true,
       paths_.previous + ": is a symbolic link"},
      // Below .velmora-next everything is the installer's: the repair removes the link itself.
      {"link at the stage", paths_.stage, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(removeAll(paths_.prevRoot).ok());
    ASSERT_TRUE(removeAll(paths_.nextRoot).ok());
    if (c.at == paths_.previous || c.at == paths_.stage) {
      ASSERT_EQ(::mkdir((c.at == paths_.stage ? paths_.nextRoot : paths_.prevRoot).c_str(), 0700),
                0);
    }
    if (c.link) {
      ASSERT_EQ(
          ::symlink((c.at.ends_with("docker") ? victim + "/docker" : victim).c_str(), c.at.c_str()),
          0);
    } else {
      writeFile(c.at, "junk");
    }
    ASSERT_TRUE(repairTrees(paths_).ok());
    EXPECT_EQ(which(paths_.live), "old");
    struct stat st;
    if (c.problem.empty()) {
      EXPECT_NE(::lstat(c.at.c_str(), &st), 0);
      EXPECT_EQ(which(victim + "/docker"), "foreign");
      continue;
    }
    Status names = checkTreeNames(paths_);
    EXPECT_EQ(names.message(), c.problem);
    EXPECT_EQ(treeName(paths_, c.at).problem, c.problem);
    // Never switched with, never emptied.
    EXPECT_FALSE(switchBack(paths_).ok());
    EXPECT_FALSE(prepareTreeRoots(paths_).ok() && c.at == paths_.nextRoot);
    EXPECT_EQ(which(paths_.live), "old");
    EXPECT_EQ(which(victim + "/docker"), "foreign");
    // The entry itself goes.
    Result<SetAsides> gone = discardTree(paths_, c.at);
    ASSERT_TRUE(gone.ok()) << gone.message();
    EXPECT_NE(::lstat(c.at.c_str(), &st), 0);
    EXPECT_EQ(which(victim + "/docker"), "foreign");
    EXPECT_EQ(readFileOrDie(victim + "/other"), "keep");
  }
  // A link at the live name: a switch refuses it, naming it.
  ASSERT_TRUE(removeAll(paths_.live).ok());
  ASSERT_EQ(::symlink((victim + "/docker").c_str(), paths_.live.c_str()), 0);
  EXPECT_EQ(checkTreeNames(paths_).message(), paths_.live + ": is a symbolic link");
  ASSERT_TRUE(prepareTreeRoots(paths_).ok());
  makeTree(paths_.stage, "new");
  Result<SwitchWay> in = switchIn(paths_);
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.message(), "switch " + paths_.live + ": is a symbolic link");
  EXPECT_EQ(which(victim + "/docker"), "foreign");
}

TEST(RepairActionTest, Table) {
  using K = TreeKind;
  using P = Place;
  using J = JournalState;
  struct Case {
    const char* name;
    RepairFacts facts;
    RepairPlan plan;
  } cases[] = {
      {"nothing at all", {}, {}},
      {"a live tree only", {.live = K::kDirectory}, {}},
      {"no live tree, no journal, a kept tree",
       {.stage = K::kDirectory, .previous = K::kDirectory},
       {.intoLive = P::kPrevious}},
      {"no live tree, garbage, a complete stage",
       {.stage = K::kDirectory, .stageComplete = true, .journal = J::kGarbage},
       {.intoLive = P::kStage}},
      {"no live tree, garbage, a stage being filled",
       {.stage = K::kDirectory, .journal = J::kGarbage},
       {}},
      {"between two renames",
       {.stage = K::kDirectory,
        .previous = K::kDirectory,
        .journal = J::kReadable,
        .in = P::kStage,
        .out = P::kPrevious},
       {.intoLive = P::kStage}},
      {"exchanged, out at the stage's name",
       {.live = K::kDirectory,
        .stage = K::kDirectory,
        .journal = J::kReadable,
        .in = P::kLive,
        .out = P::kStage},
       {.toPrevious = P::kStage}},
      {"not switched",
       {.live = K::kDirectory,
        .stage = K::kDirectory,
        .journal = J::kReadable,
        .in = P::kStage,
        .out = P::kLive},
       {}},
      {"failed tree kept",
       {.live = K::kDirectory, .previous = K::kDirectory, .previousFailed = true},
       {.dropPrevious = true}},
      {"failed tree live",
       {.live = K::kDirectory, .previous = K::kDirectory, .liveFailed = true},
       {.switchBackFailed = true, .dropPrevious = true}},
      {"restore between renames",
       {.previous = K::kDirectory,
        .discardFailed = true,
        .journal = J::kReadable,
        .in = P::kPrevious,
        .out = P::kDiscard},
       {.intoLive = P::kPrevious, .toPrevious = P::kDiscard, .dropPrevious = true}},
      {"a failed tree alone is kept live", {.live = K::kDirectory, .liveFailed = true}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RepairPlan got = repairAction(c.facts);
    EXPECT_EQ(int(got.intoLive), int(c.plan.intoLive));
    EXPECT_EQ(int(got.toPrevious), int(c.plan.toPrevious));
    EXPECT_EQ(got.switchBackFailed, c.plan.switchBackFailed);
    EXPECT_EQ(got.dropPrevious, c.plan.dropPrevious);
  }
}

}  // namespace
}  // namespace velmora
