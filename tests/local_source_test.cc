// A release read from a directory (--from DIR): what a build without a release key accepts as a
// place only root can change, what either build refuses (links, FIFOs, a wrong digest, a missing
// file, an unsigned manifest in a keyed build), and that what is handed on is what was verified.
#include "local_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_util.h"

namespace velmora {
namespace {

using testing::TempDir;
using testing::writeFile;

constexpr const char* kEngine = "docker-1.2.tar.gz";
constexpr const char* kTools = "velmora-bin-1.2-arm64.tar.gz";
const std::string kEngineBytes = "engine archive bytes\n";
const std::string kToolsBytes = "tools archive bytes\n";

std::string manifestText(const std::string& engineDigest = testing::sha256Hex(kEngineBytes)) {
  return "VERSION=1.2\nDOCKER_SHA256=" + engineDigest +
         "\nBIN_ARM64_SHA256=" + testing::sha256Hex(kToolsBytes) + "\n";
}

std::string contentOf(int fd) {
  Result<std::string> text = readFileAt(fd, "fd");
  return text ? text.value() : "<" + text.error().message + ">";
}

class LocalSourceTest : public ::testing::Test {
 public:
  void SetUp() override { freshTop(); }

  // A new directory to build in, where the walk to DIR starts.
  void freshTop() {
    top_ = std::make_unique<TempDir>();
    ASSERT_EQ(::chmod(top_->path().c_str(), 0755), 0);
    ::mkdir(at("copies").c_str(), 0700);
    rules_.top = top_->path();
    rules_.owner = ::geteuid();
    rules_.trustedOwners = {0, ::geteuid()};
    rules_.copyDir = at("copies");
  }
  std::string at(const std::string& rel) const { return *top_ / rel; }

  // A release directory at `rel` below the top (its parents made 0755), mode 0700.
  std::string release(const std::string& rel, const std::string& manifest = manifestText()) {
    std::string dir = top_->path();
    for (size_t start = 0; start < rel.size();) {
      size_t slash = rel.find('/', start);
      if (slash == std::string::npos) slash = rel.size();
      dir += "/" + rel.substr(start, slash - start);
      ::mkdir(dir.c_str(), 0755);
      start = slash + 1;
    }
    EXPECT_EQ(::chmod(dir.c_str(), 0700), 0);
    writeFile(dir + "/version.txt", manifest, 0600);
    writeFile(dir + "/" + kEngine, kEngineBytes, 0600);
    writeFile(dir + "/" + kTools, kToolsBytes, 0600);
    return dir;
  }

  // Opens `dir`, reads its manifest and both archives; "" when all of it passes, else the first
  // error. `events` gets the archives' events.
  std::string readAll(const std::string& dir, std::vector<DownloadEvent::Kind>* events = nullptr,
                      std::string* engineContent = nullptr) {
    Result<LocalRelease> from = openLocalRelease(dir, rules_);
    if (!from) return from.error().message;
    Result<VersionInfo> info = readLocalVersionInfo(from.value(), "arm64");
    if (!info) return info.error().message;
    DownloadSink sink = [&](const DownloadEvent& e) {
      if (events != nullptr) events->push_back(e.kind);
    };
    Result<UniqueFd> engine = readLocalArchive(from.value(), kEngine, info.value().DockerSHA256,
                                               archiveBound(info.value().DockerSize), sink);
    if (!engine) return engine.error().message;
    if (engineContent != nullptr) *engineContent = contentOf(engine.value().get());
    Result<UniqueFd> tools = readLocalArchive(from.value(), kTools, info.value().BinSHA256,
                                              archiveBound(info.value().BinSize), sink);
    if (!tools) return tools.error().message;
    return "";
  }

  std::unique_ptr<TempDir> top_;
  LocalSourceRules rules_{.releaseKeyPem = ""};
};

TEST_F(LocalSourceTest, ARootOnlyDirectoryIsReadAndEachArchiveChecked) {
  const std::string dir = release("data/local/velmora-release");
  std::vector<DownloadEvent::Kind> events;
  std::string engine;
  EXPECT_EQ(readAll(dir, &events, &engine), "");
  EXPECT_EQ(engine, kEngineBytes);
  EXPECT_EQ(events, (std::vector{DownloadEvent::kVerified, DownloadEvent::kVerified}));
  // A directory above DIR that root's group may write is root's still: /data is the system's.
  ASSERT_EQ(::chmod((at("data")).c_str(), 0771), 0);
  EXPECT_EQ(readAll(dir), "");
  EXPECT_EQ(readAll(at("data/local/velmora-release/.")), "");
}

// Each row spoils a good release directory in one way; the run must refuse it with this text.
TEST_F(LocalSourceTest, WhatABuildWithoutAKeyRefuses) {
  struct Case {
    const char* what;
    std::function<std::string(LocalSourceTest&)> make;  // the DIR given
    std::string refusal;                                // a part of the error, "$DIR" expanded
  };
  const std::string wrong(64, 'a');
  const Case cases[] = {
      {"a wrong digest", [&](LocalSourceTest& t) { return t.release("r", manifestText(wrong)); },
       "$DIR/docker-1.2.tar.gz: SHA256 不匹配 (期望: " + wrong +
           ", 实际: " + testing::sha256Hex(kEngineBytes) + ")"},
      {"a missing archive",
       [](LocalSourceTest& t) {
         std::string d = t.release("r");
         ::unlink((d + "/" + kTools).c_str());
         return d;
       },
       "$DIR/velmora-bin-1.2-arm64.tar.gz: no such file or directory"},
      {"no manifest",
       [](LocalSourceTest& t) {
         std::string d = t.release("r");
         ::unlink((d + "/version.txt").c_str());
         return d;
       },
       "$DIR/version.txt: no such file or directory"},
      {"an archive that is a link to a good copy",
       [](LocalSourceTest& t) {
         std::string d = t.release("r");
         ::rename((d + "/" + kEngine).c_str(), (d + "/real").c_str());
         EXPECT_EQ(::symlink("real", (d + "/" + kEngine).c_str()), 0);
         return d;
       },
       "$DIR/docker-1.2.tar.gz: is a symbolic link, which is never followed"},
      {"an archive that is a FIFO (never waited on)",
       [](LocalSourceTest& t) {
         std::string d = t.release("r");
         ::unlink((d + "/" + kEngine).c_str());
         EXPECT_EQ(::mkfifo((d + "/" + kEngine).c_str(), 0600), 0);
         return d;
       },
       "$DIR/docker-1.2.tar.gz: not a regular file"},
      {"DIR a link to a good directory",
       [](LocalSourceTest& t) {
         t.release("r");
         EXPECT_EQ(::symlink("r", (t.at("link")).c_str()), 0);
         return t.at("link");
       },
       "$DIR: $TOP/link is a symbolic link"},
      {"a link above DIR",
       [](LocalSourceTest& t) {
         t.release("a/r");
         EXPECT_EQ(::symlink("a", (t.at("b")).c_str()), 0);
         return t.at("b/r");
       },
       "$TOP/b is a symbolic link"},
      {"DIR below a directory every user may write (/data/local/tmp, /tmp)",
       [](LocalSourceTest& t) {
         std::string d = t.release("tmp/r");
         EXPECT_EQ(::chmod((t.at("tmp")).c_str(), 01777), 0);
         return d;
       },
       "$TOP/tmp is writable by every user (mode 1777); an installer built without a release key "
       "reads a release only from a directory that only root can change"},
      {"DIR below a directory of another group's",
       [](LocalSourceTest& t) {
         std::string d = t.release("g/r");
         EXPECT_EQ(::chown((t.at("g")).c_str(), -1, 1015), 0);
         EXPECT_EQ(::chmod((t.at("g")).c_str(), 0775), 0);
         return d;
       },
       "$TOP/g is writable by group 1015 (mode 0775)"},
      {"DIR writable by others",
       [](LocalSourceTest& t) {
         std::string d = t.release("r");
         EXPECT_EQ(::chmod(d.c_str(), 0770), 0);
         return d;
       },
       "/r is writable by others (mode 0770)"},
      {"an archive writable by others",
       [](LocalSourceTest& t) {
         std::string d = t.release("r");
         EXPECT_EQ(::chmod((d + "/" + kTools).c_str(), 0646), 0);
         return d;
       },
       "$DIR/velmora-bin-1.2-arm64.tar.gz: is writable by others (mode 0646)"},
      {"a relative DIR",
       [](LocalSourceTest& t) {
         t.release("r");
         return std::string("r");
       },
       "r: not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshTop();
    const std::string dir = c.make(*this);
    std::string refusal = c.refusal;
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"$DIR", dir}, {"$TOP", top_->path()}}) {
      for (size_t i; (i = refusal.find(name)) != std::string::npos;) {
        refusal.replace(i, name.size(), value);
      }
    }
    const std::string got = readAll(dir);
    EXPECT_NE(got.find(refusal), std::string::npos) << got;
  }
}

TEST_F(LocalSourceTest, DirAndFilesMustBeTheOwnersInABuildWithoutAKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const std::string dir = release("r");
  ASSERT_EQ(::chown((dir + "/version.txt").c_str(), 2000, 2000), 0);
  EXPECT_NE(readAll(dir).find("/version.txt: belongs to user 2000, not 0 (mode 0600)"),
            std::string::npos);
  ASSERT_EQ(::chown((dir + "/version.txt").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir.c_str(), 2000, 2000), 0);
  EXPECT_NE(readAll(dir).find(dir + ": " + dir + " belongs to user 2000, not 0 (mode 0700)"),
            std::string::npos);
  // A directory above DIR that belongs to the shell user, as /data/local/tmp does.
  const std::string shell = release("tmp/r");
  ASSERT_EQ(::chown((at("tmp")).c_str(), 2000, 2000), 0);
  ASSERT_EQ(::chmod((at("tmp")).c_str(), 0771), 0);
  EXPECT_NE(readAll(shell).find(at("tmp") + " belongs to user 2000 (mode 0771)"),
            std::string::npos);
}

TEST_F(LocalSourceTest, AManifestOverItsLimitIsRefused) {
  const std::string dir = release("r", manifestText() + "#" + std::string(kMaxManifestBytes, 'x'));
  EXPECT_NE(readAll(dir).find(dir + "/version.txt: "), std::string::npos);
}

// A keyed build: the signature vouches, so DIR may be anywhere, but version.txt.sig must be
// there and hold; a copy others can change is copied as it is hashed, and the copy is used.
TEST_F(LocalSourceTest, AKeyedBuildNeedsTheSignatureAndUsesWhatItHashed) {
  testing::TestReleaseKey key, other;
  const std::string pem = key.publicPem();
  rules_.releaseKeyPem = pem;
  const std::string dir = release("tmp/r");
  ASSERT_EQ(::chmod((at("tmp")).c_str(), 01777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_EQ(readAll(dir), dir +
                              "/version.txt.sig: missing: this installer takes only a release "
                              "signed with its release key");

  writeFile(dir + "/version.txt.sig", other.sign(manifestText()), 0666);
  EXPECT_EQ(readAll(dir), dir + "/version.txt.sig: 签名与发布公钥不匹配");
  writeFile(dir + "/version.txt.sig", key.sign(manifestText() + "\n"), 0666);
  EXPECT_EQ(readAll(dir), dir + "/version.txt.sig: 签名与发布公钥不匹配");

  writeFile(dir + "/version.txt.sig", key.sign(manifestText()), 0666);
  ASSERT_EQ(::chmod((dir + "/" + kEngine).c_str(), 0666), 0);
  Result<LocalRelease> from = openLocalRelease(dir, rules_);
  ASSERT_TRUE(from.ok()) << from.error().message;
  Result<VersionInfo> info = readLocalVersionInfo(from.value(), "arm64");
  ASSERT_TRUE(info.ok()) << info.error().message;
  Result<UniqueFd> engine =
      readLocalArchive(from.value(), kEngine, info.value().DockerSHA256, -1, {});
  ASSERT_TRUE(engine.ok()) << engine.error().message;
  // Whoever can write the original changes it once it was checked: what was verified stays.
  writeFile(dir + "/" + kEngine, "something else entirely", 0666);
  EXPECT_EQ(contentOf(engine.value().get()), kEngineBytes);
  // The copy has no name: nothing is left behind.
  EXPECT_TRUE(readDirSorted(at("copies")).value().empty());
  // A wrong digest fails as in a build without a key.
  EXPECT_NE(readAll(dir).find(dir + "/docker-1.2.tar.gz: SHA256 不匹配"), std::string::npos);
}

// An archive opened for a judge that reads it once (the stage's pass, which hashes what it
// unpacks): the judge gets the file and its length, and its verdict is told as the digest's is.
// A keyed build's archive that others can change is read again only as a private copy, whose
// digest is checked again: a change since the verdict fails it.
TEST_F(LocalSourceTest, AnArchiveIsJudgedByItsReaderAndCopiedWhenOthersCanChangeIt) {
  const std::string dir = release("r");
  Result<LocalRelease> from = openLocalRelease(dir, rules_);
  ASSERT_TRUE(from.ok()) << from.error().message;
  const std::string path = dir + "/" + kEngine;
  const std::string mismatch = "SHA256 不匹配 (期望: x, 实际: y)";
  struct Case {
    const char* what;
    Status verdict;
    std::vector<DownloadEvent::Kind> events;
    std::string error;  // "" for none
  };
  const Case cases[] = {
      {"a match", Status(), {DownloadEvent::kVerified}, ""},
      {"a mismatch",
       Error(mismatch, Errc::kDigestMismatch),
       {DownloadEvent::kDigestFailed},
       path + ": " + mismatch},
      // Not a verdict on the bytes: told as no digest line.
      {"a read that failed",
       Error("计算哈希失败: read x: input/output error"),
       {},
       path + ": 计算哈希失败: read x: input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<LocalArchive> a = openLocalArchive(from.value(), kEngine, -1);
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(a.value().path, path);
    EXPECT_FALSE(a.value().changeable);
    std::vector<DownloadEvent::Kind> events;
    std::string seen;
    const Status v = judgeLocalArchive(
        a.value(),
        [&](int fd, int64_t size) {
          seen = contentOf(fd).substr(0, size_t(size));
          return c.verdict;
        },
        [&](const DownloadEvent& e) { events.push_back(e.kind); });
    EXPECT_EQ(seen, kEngineBytes);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(v.ok() ? "" : v.message(), c.error);
  }
  Result<LocalArchive> big =
      openLocalArchive(from.value(), kEngine, int64_t(kEngineBytes.size()) - 1);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, path + ": 21 bytes, more than the 20 the manifest allows");

  // A keyed build, DIR on a disk anyone can write.
  testing::TestReleaseKey key;
  const std::string pem = key.publicPem();
  rules_.releaseKeyPem = pem;
  freshTop();
  const std::string shared = release("tmp/r");
  ASSERT_EQ(::chmod((at("tmp")).c_str(), 01777), 0);
  ASSERT_EQ(::chmod((shared + "/" + kEngine).c_str(), 0666), 0);
  Result<LocalRelease> keyed = openLocalRelease(shared, rules_);
  ASSERT_TRUE(keyed.ok()) << keyed.error().message;
  Result<LocalArchive> a = openLocalArchive(keyed.value(), kEngine, -1);
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_TRUE(a.value().changeable);
  const std::string digest = testing::sha256Hex(kEngineBytes);
  Result<UniqueFd> copy = copyLocalArchive(keyed.value(), kEngine, a.value().fd.get(), digest, -1);
  ASSERT_TRUE(copy.ok()) << copy.error().message;
  writeFile(shared + "/" + kEngine, "changed after its verdict", 0666);
  EXPECT_EQ(contentOf(copy.value().get()), kEngineBytes);
  EXPECT_TRUE(readDirSorted(at("copies")).value().empty());
  copy = copyLocalArchive(keyed.value(), kEngine, a.value().fd.get(), digest, -1);
  ASSERT_FALSE(copy.ok());
  EXPECT_NE(copy.error().message.find(shared + "/" + kEngine + ": SHA256 不匹配 (期望: " + digest),
            std::string::npos)
      << copy.error().message;
  // A copy over the manifest's size is refused as it is made.
  copy = copyLocalArchive(keyed.value(), kEngine, a.value().fd.get(), digest, 5);
  ASSERT_FALSE(copy.ok());
  EXPECT_NE(copy.error().message.find("more than the 5 bytes the manifest allows"),
            std::string::npos)
      << copy.error().message;
}

}  // namespace
}  // namespace velmora
