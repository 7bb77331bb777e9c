// The whole installation sequence in a temporary directory: real tar.gz releases made with `tar`,
// two mirrors served over TLS on 127.0.0.1, the real `sh` running the deployment script. Only
// what this machine cannot offer is faked, as small scripts on PATH: `mount` (an ext4 disk under
// <tmp>/mnt/media_rw/, which stands for /mnt/media_rw/), `uname` (the device's architecture) and
// `pkill` (which must not reach the machine's own processes).
#include "installation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fs.h"
#include "process.h"
#include "tar_fixture.h"
#include "test_util.h"
#include "tls_test_server.h"

namespace velmora {
namespace {

using velmora::testing::Exchange;
using velmora::testing::httpResponse;
using velmora::testing::readFileOrDie;
using velmora::testing::ScopedPath;
using velmora::testing::ServedRequest;
using velmora::testing::sha256Hex;
using velmora::testing::StdoutCapture;
using velmora::testing::TempDir;
using velmora::testing::TestCert;
using velmora::testing::TlsTestServer;
using velmora::testing::writeFile;
using velmora::testing::writeScript;

const std::string kRule = "==========================================";
const std::string kEngine = "docker-1.2.tar.gz";
const std::string kToolsArm = "velmora-bin-1.2-arm64.tar.gz";
const std::string kToolsX86 = "velmora-bin-1.2-x86_64.tar.gz";

// The names in `dir`, sorted; "" for a directory that cannot be listed.
std::string listing(const std::string& dir) {
  Result<std::vector<DirEntry>> entries = readDirSorted(dir);
  if (!entries) return "<" + entries.message() + ">";
  std::string names;
  for (const DirEntry& e : entries.value()) names += (names.empty() ? "" : " ") + e.name;
  return names;
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0;
}

// Members are public so that the failure table below can set up its cases.
class InstallationTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ca_ = new TestCert(TestCert::ca("Velmora Driver Test Root"));
    leaf_ = new TestCert(TestCert::issue(*ca_, "localhost", false, {"DNS:localhost"}));
  }
  static void TearDownTestSuite() {
    delete leaf_;
    delete ca_;
  }

  void SetUp() override {
    disk_ = tmp_ / "mnt/media_rw/disk1";
    dataLocal_ = tmp_ / "data/local";
    dockerDir_ = dataLocal_ + "/docker";
    binDir_ = dockerDir_ + "/bin";
    cacheDir_ = disk_ + "/Cache/installer";
    ASSERT_TRUE(mkdirAll(disk_).ok());
    ASSERT_TRUE(mkdirAll(dataLocal_ + "/tmp").ok());
    ASSERT_TRUE(mkdirAll(fake_ / "bin").ok());
    fakeMount("/dev/block/vold/public:8,1 on " + disk_ + " type ext4 (rw,seclabel)\n");
    fakeUname("aarch64");
    writeScript(fake_ / "bin/pkill", "echo \"$*\" >> " + (fake_ / "pkill.log") + "\nexit 1\n");

    // The payload of a good release.
    ASSERT_TRUE(mkdirAll(payload_ / "docker").ok());
    ASSERT_TRUE(mkdirAll(payload_ / "arm64_bin").ok());
    writeFile(payload_ / "docker/deploy-in-android.sh",
              "echo \"部署: $1\"\n"
              "echo \"部署错误流\" >&2\n"
              "echo \"$# [$1]\" > \"$(dirname \"$0\")/deployed\"\n");
    writeFile(payload_ / "docker/engine.conf", "engine\n");
    writeFile(payload_ / "arm64_bin/dockerd", "#!/bin/sh\necho dockerd\n", 0644);
    writeScript(payload_ / "arm64_bin/supervisord",
                "echo \"$*\" >> " + (fake_ / "supervisord.log") + "\necho 'web: stopped'\n");
    ASSERT_TRUE(mkdirAll(payload_ / "arm64_bin/share").ok());
    writeFile(payload_ / "arm64_bin/share/readme", "stays in the scratch directory\n");
    files_[kEngine] = pack("docker");
    files_[kToolsArm] = pack("arm64_bin");
    files_[kToolsX86] = files_[kToolsArm];
    publish();

    cdn_ = std::make_unique<TlsTestServer>(*leaf_, mirror(cdnMissing_, cdnOwn_));
    server_ = std::make_unique<TlsTestServer>(*leaf_, mirror(serverMissing_, serverOwn_));
  }

  // A `mount` that prints `text`; a `uname -m` that prints `machine`.
  void fakeMount(const std::string& text) {
    writeFile(fake_ / "mount.txt", text);
    writeScript(fake_ / "bin/mount", "cat " + (fake_ / "mount.txt") + "\n");
  }
  void fakeUname(const std::string& machine) {
    writeScript(fake_ / "bin/uname", "[ \"$*\" = -m ] || exit 9\necho " + machine + "\n");
  }

  // The gzip-compressed tar of the payload entry `entry` (a directory or a file).
  std::string pack(const std::string& entry) {
    const std::string out = tmp_ / "packed.tar.gz";
    const std::string cmd =
        "tar -czf " + out + " --owner=0 --group=0 -C " + payload_.path() + " " + entry;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return readFileOrDie(out);
  }

  // version.txt for the archives being served now.
  void publish() {
    std::lock_guard<std::mutex> lock(mu_);
    files_["version.txt"] = "VERSION=1.2\nDOCKER_SHA256=" + sha256Hex(files_[kEngine]) +
                            "\nBIN_X86_64_SHA256=" + sha256Hex(files_[kToolsX86]) +
                            "\nBIN_ARM64_SHA256=" + sha256Hex(files_[kToolsArm]) + "\n";
    // With the sizes the archives are fetched side by side.
    if (withSizes_) {
      files_["version.txt"] += "DOCKER_SIZE=" + std::to_string(files_[kEngine].size()) +
                               "\nBIN_X86_64_SIZE=" + std::to_string(files_[kToolsX86].size()) +
                               "\nBIN_ARM64_SIZE=" + std::to_string(files_[kToolsArm].size()) +
                               "\n";
    }
  }
  void serve(const std::string& name, const std::string& bytes, bool republish = true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      files_[name] = bytes;
    }
    if (republish) publish();
  }

  // A mirror serving files_ under /binary/velmora/, less the names in `missing`, and its own
  // copies in `own` instead of files_'.
  testing::Handler mirror(const std::set<std::string>& missing,
                          const std::map<std::string, std::string>& own) {
    return [this, &missing, &own](const ServedRequest& r, Exchange& ex) {
      const std::string prefix = "/binary/velmora/";
      std::string name = r.target.substr(0, prefix.size()) == prefix
                             ? r.target.substr(prefix.size())
                             : std::string();
      std::string body;
      bool found = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = own.find(name);
        if (it == own.end()) it = files_.find(name);
        found = it != files_.end() && missing.count(name) == 0;
        if (found) body = it->second;
        requested_.push_back(name);
      }
      ex.write(found ? httpResponse(200, body) : httpResponse(404, "404 page not found\n"));
    };
  }

  // Runs the whole installation with `input` as the answers typed.
  int run(const std::string& input = "") {
    InstallConfig config;
    config.dataLocal = dataLocal_;
    config.dockerDir = dockerDir_;
    config.binDir = binDir_;
    config.internalStorage = dataLocal_ + "/docker-storage";
    config.externalMounts = tmp_ / "mnt/media_rw/";  // stands for /mnt/media_rw/ here
    if (cdn_ && server_) {
      config.mirrors = {{"CDN", cdn_->origin() + "/binary/velmora"},
                        {"服务器", server_->origin() + "/binary/velmora"}};
    }
    config.trustPool = certPoolFromPEM(ca_->pem());
    config.lockPath = dataLocal_ + "/.velmora-installer.lock";
    config.logPath = dataLocal_ + "/tmp/velmora-installer.log";
    config.supervisor = {binDir_ + "/supervisord", std::chrono::milliseconds(0),
                         std::chrono::milliseconds(0)};
    config.healthCheckLimit = healthCheckLimit_;
    config.fromDir = fromDir_;
    config.fromRules = fromRules_;
    Result<Pipe> in = makePipe();
    EXPECT_TRUE(in.ok());
    EXPECT_EQ(::write(in.value().write.get(), input.data(), input.size()), ssize_t(input.size()));
    in.value().write.reset();
    config.inputFd = in.value().read.get();

    ScopedPath path((fake_ / "bin") + ":" + std::getenv("PATH"));
    StdoutCapture out;
    int rc = runInstallation(config);
    printed_ = out.stop();
    return rc;
  }

  // Stage [4/5] of release 1.2, up to [5/5]'s header.
  std::string unpackedLines() const {
    return "[4/5] 解压安装文件...\n"
           "⏳ 解压 docker-1.2.tar.gz 到 " +
           dockerDir_ +
           "...\n"
           "✓ docker-1.2.tar.gz 解压完成\n"
           "⏳ 解压 velmora-bin-1.2-arm64.tar.gz 到临时目录 " +
           dockerDir_ +
           "/tmp_bin_extract...\n"
           "✓ velmora-bin-1.2-arm64.tar.gz 解压完成\n"
           "✓ arm64_bin 文件已移动到 " +
           binDir_ + "\n\n[5/5] 执行部署脚本...\n";
  }

  // The last line printed.
  std::string lastLine() const {
    std::string_view p(printed_);
    if (!p.empty() && p.back() == '\n') p.remove_suffix(1);
    size_t nl = p.rfind('\n');
    return std::string(nl == std::string_view::npos ? p : p.substr(nl + 1));
  }
  bool printedLine(const std::string& line) const {
    return ("\n" + printed_).find("\n" + line + "\n") != std::string::npos;
  }
  // Where an upgrade builds the new tree (trees.h).
  std::string stageDir() const { return dataLocal_ + "/.velmora-next/docker"; }
  bool deployed() const { return pathState(dockerDir_ + "/deployed") == PathState::kExists; }
  std::string logPath() const { return dataLocal_ + "/tmp/velmora-installer.log"; }

  // Later runs read the release from `dir` (--from), which must be its user's alone unless a
  // release key is given; the walk to it starts at tmp_, and private copies go to /data/local.
  void readFrom(const std::string& dir, const std::string& keyPem = "") {
    fromDir_ = dir;
    fromKeyPem_ = keyPem;
    fromRules_ = LocalSourceRules{.releaseKeyPem = fromKeyPem_,
                                  .owner = ::geteuid(),
                                  .trustedOwners = {0, ::geteuid()},
                                  .top = tmp_.path(),
                                  .copyDir = dataLocal_};
  }
  // Lays out the release being served now in `dir` as a mirror publishes it: the directory with
  // mode `dirMode`, each file with `fileMode`, and version.txt.sig when `key` is given.
  void fillRelease(const std::string& dir, unsigned dirMode = 0700, unsigned fileMode = 0600,
                   const velmora::testing::TestReleaseKey* key = nullptr) {
    ASSERT_TRUE(mkdirAll(dir).ok());
    ASSERT_EQ(::chmod(dir.c_str(), dirMode), 0);
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& name : {std::string("version.txt"), kEngine, kToolsArm}) {
      writeFile(dir + "/" + name, files_[name], fileMode);
    }
    if (key != nullptr) {
      writeFile(dir + "/version.txt.sig", key->sign(files_["version.txt"]), fileMode);
    }
  }

  // Takes the installer's lock as a running installer with the PID `pid` holds it.
  void holdLock(int pid) {
    heldLock_.reset(::open((dataLocal_ + "/.velmora-installer.lock").c_str(),
                           O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(heldLock_.valid());
    ASSERT_EQ(::flock(heldLock_.get(), LOCK_EX), 0);
    const std::string text = std::to_string(pid) + "\n";
    ASSERT_EQ(::pwrite(heldLock_.get(), text.data(), text.size(), 0), ssize_t(text.size()));
  }

  static TestCert* ca_;
  static TestCert* leaf_;
  TempDir tmp_;
  TempDir fake_;
  TempDir payload_;
  std::string disk_, dataLocal_, dockerDir_, binDir_, cacheDir_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requested_;
  bool withSizes_ = true;  // version.txt names the archives' sizes
  std::set<std::string> cdnMissing_, serverMissing_;
  std::map<std::string, std::string> cdnOwn_, serverOwn_;
  std::unique_ptr<TlsTestServer> cdn_, server_;
  std::string printed_;
  UniqueFd heldLock_;  // the lock as another run holds it
  Clock::duration healthCheckLimit_ = kHealthCheckLimit;
  std::string fromDir_;  // --from, when not empty
  std::string fromKeyPem_;
  LocalSourceRules fromRules_;
};
TestCert* InstallationTest::ca_ = nullptr;
TestCert* InstallationTest::leaf_ = nullptr;

// The console of a complete run on an arm64 device with an external disk, line for line.
// Where [4/5] builds the new tree, from what was measured before anything is stopped.
TEST(PlacementTest, Table) {
  const int64_t mib = int64_t(1) << 20;
  PlacementFacts roomy;
  roomy.hasLive = true;
  roomy.known = true;
  roomy.freeBytes = 1000 * mib;
  roomy.freeInodes = 10000;
  roomy.inodeLimit = true;
  roomy.lowStorage = 100 * mib;
  roomy.stageCounted = true;
  roomy.stageBytes = 300 * mib;
  roomy.stageInodes = 2000;
  roomy.inPlaceBytes = 200 * mib;
  roomy.inPlaceInodes = 1000;
  using C = PlacementChoice;
  struct Case {
    const char* name;
    std::function<void(PlacementFacts&)> change;
    PlacementChoice want;
  } cases[] = {
      {"room for a stage", [](PlacementFacts&) {}, C::kStaged},
      {"the threshold leaves no room for a stage",
       [&](PlacementFacts& f) { f.lowStorage = 700 * mib; }, C::kInPlaceNoRoom},
      {"the tree before the previous gives room back",
       [&](PlacementFacts& f) {
         f.lowStorage = 700 * mib;
         f.freedBytes = 200 * mib;
       },
       C::kStaged},
      {"inodes for a stage lacking", [](PlacementFacts& f) { f.stageInodes = 20000; },
       C::kInPlaceNoRoom},
      {"no fixed number of inodes",
       [](PlacementFacts& f) {
         f.stageInodes = 20000;
         f.inodeLimit = false;
       },
       C::kStaged},
      {"a stage that could not be counted", [](PlacementFacts& f) { f.stageCounted = false; },
       C::kInPlaceNoRoom},
      {"a mount point of its own", [](PlacementFacts& f) { f.mounted = true; }, C::kInPlaceMounted},
      {"no room even in place",
       [&](PlacementFacts& f) {
         f.mounted = true;
         f.inPlaceBytes = 990 * mib;
       },
       C::kNoRoomBytes},
      {"no inodes even in place",
       [](PlacementFacts& f) {
         f.mounted = true;
         f.inPlaceInodes = 10001;
       },
       C::kNoRoomInodes},
      {"in place, a kind that changes",
       [](PlacementFacts& f) {
         f.mounted = true;
         f.clash = true;
       },
       C::kClash},
      {"a first install without room for a stage",
       [&](PlacementFacts& f) {
         f.hasLive = false;
         f.stageBytes = 950 * mib;
       },
       C::kInPlace},
      {"nothing measured, a live tree", [](PlacementFacts& f) { f.known = false; }, C::kStaged},
      {"nothing measured, first install",
       [](PlacementFacts& f) {
         f.known = false;
         f.hasLive = false;
       },
       C::kInPlace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlacementFacts f = roomy;
    c.change(f);
    EXPECT_EQ(int(decidePlacement(f)), int(c.want));
  }
}

TEST_F(InstallationTest, FreshInstall) {
  ASSERT_EQ(run(), 0) << printed_;
  const std::string fetched =
      "   尝试从CDN下载...\n   进度: 100.0% (0/0 MB)\n   ✓ SHA256 验证通过\n";
  const std::string head =
      "==========================================\n"
      "Velmora - Installer\n"
      "==========================================\n"
      "\n"
      "[1/5] 检测硬盘挂载点...\n"
      "✓ 检测到硬盘挂载点: " +
      disk_ +
      "\n\n"
      "✓ 临时目录: " +
      cacheDir_ +
      "\n\n"
      "[2/5] 获取版本信息...\n"
      "   尝试从CDN下载...\n   进度: 100.0% (0/0 MB)\n"
      "✓ 版本: 1.2\n"
      "✓ 架构: arm64\n"
      "\n"
      "[3/5] 下载安装文件...\n"
      "⏳ 下载 docker-1.2.tar.gz...\n" +
      fetched +
      "✓ docker-1.2.tar.gz 下载完成\n"
      "⏳ 下载 velmora-bin-1.2-arm64.tar.gz...\n" +
      fetched +
      "✓ velmora-bin-1.2-arm64.tar.gz 下载完成\n"
      "\n"
      "[3.5/5] 停止现有服务...\n"
      "✓ 未检测到已安装的 supervisord，跳过停止服务\n"
      "\n" +
      unpackedLines();
  // The script's two streams arrive in either order.
  const std::string out = "部署: " + disk_ + "\n", err = "部署错误流\n";
  const std::string tail =
      "\n"
      "⏳ 清理临时文件...\n"
      "✓ 清理完成\n"
      "\n"
      "==========================================\n"
      "安装完成！\n"
      "==========================================\n";
  if (printed_ != head + err + out + tail) {
    EXPECT_EQ(printed_, head + out + err + tail);
  }

  std::sort(requested_.begin() + 1, requested_.end());  // the archives side by side
  EXPECT_EQ(requested_, (std::vector<std::string>{"version.txt", kEngine, kToolsArm}));
  EXPECT_EQ(readFileOrDie(dockerDir_ + "/deployed"), "1 [" + disk_ + "]\n");
  EXPECT_EQ(listing(dockerDir_),
            ".velmora-release bin deploy-in-android.sh deployed engine.conf tmp_bin_extract");
  EXPECT_EQ(listing(binDir_), "dockerd supervisord");
  EXPECT_EQ(modeOf(binDir_ + "/dockerd"), 0755u);
  EXPECT_EQ(listing(dockerDir_ + "/tmp_bin_extract/arm64_bin"), "share");
  EXPECT_EQ(listing(disk_ + "/Cache"), "");  // the download cache is gone, its parent stays
  EXPECT_EQ(pathState(fake_ / "pkill.log"), PathState::kAbsent);
  // The log holds the console's transcript, byte for byte; the lock holds the run's PID.
  EXPECT_EQ(readFileOrDie(logPath()), printed_);
  EXPECT_EQ(modeOf(logPath()), 0600u);
  EXPECT_EQ(readFileOrDie(dataLocal_ + "/.velmora-installer.lock"),
            std::to_string(::getpid()) + "\n");
  EXPECT_EQ(modeOf(dataLocal_ + "/.velmora-installer.lock"), 0600u);
}

// Whatever the architecture, the tools archive holds arm64_bin/ and its programs are placed.
TEST_F(InstallationTest, ArchitectureNamesTheToolsArchive) {
  writeFile(payload_ / "arm64_bin/dockerd", "x86 dockerd\n");
  serve(kToolsX86, pack("arm64_bin"));
  const std::pair<std::string, std::string> cases[] = {{"x86_64", "x86 dockerd\n"},
                                                       {"amd64", "x86 dockerd\n"},
                                                       {"arm64", "#!/bin/sh\necho dockerd\n"}};
  for (const auto& [machine, dockerd] : cases) {
    fakeUname(machine);
    requested_.clear();
    ASSERT_EQ(run(), 0) << machine << "\n" << printed_;
    const std::string& tools = dockerd == "x86 dockerd\n" ? kToolsX86 : kToolsArm;
    // The two archives are fetched side by side: in either order.
    std::sort(requested_.begin() + 1, requested_.end());
    EXPECT_EQ(requested_, (std::vector<std::string>{"version.txt", kEngine, tools})) << machine;
    EXPECT_EQ(readFileOrDie(binDir_ + "/dockerd"), dockerd) << machine;
  }
}

// A second run over an installed device: the old supervisor is asked to stop and its processes
// killed, the scratch directory is emptied and refilled, binaries are replaced by name.
TEST_F(InstallationTest, SecondRunReplacesTheInstallation) {
  ASSERT_EQ(run(), 0) << printed_;
  writeFile(dockerDir_ + "/tmp_bin_extract/stale", "left by an earlier run\n");
  writeFile(binDir_ + "/dockerd", "old dockerd\n", 0600);
  writeFile(binDir_ + "/local-tool", "kept\n", 0600);

  ASSERT_EQ(run(), 0) << printed_;
  EXPECT_NE(printed_.find("[3.5/5] 停止现有服务...\n"
                          "⏳ 检测到已安装的 supervisord，正在停止服务...\n"
                          "✓ supervisord 服务已停止\n"
                          "  web: stopped\n"
                          "⏳ 检查并终止 supervisord 进程...\n"
                          "  未检测到 supervisord 进程\n"
                          "✓ 所有 supervisord 进程已终止\n\n[4/5]"),
            std::string::npos)
      << printed_;
  EXPECT_EQ(readFileOrDie(fake_ / "supervisord.log"), "ctl stop all\n");
  EXPECT_EQ(readFileOrDie(fake_ / "pkill.log"), "-9 -x supervisord\n");
  EXPECT_EQ(listing(dockerDir_ + "/tmp_bin_extract"), "arm64_bin");
  EXPECT_EQ(listing(binDir_), "dockerd local-tool supervisord");
  EXPECT_EQ(readFileOrDie(binDir_ + "/dockerd"), "#!/bin/sh\necho dockerd\n");
  EXPECT_EQ(modeOf(binDir_ + "/local-tool"), 0755u);
  // The first run's log is kept beside the second's.
  EXPECT_NE(readFileOrDie(logPath() + ".1").find("✓ 未检测到已安装的 supervisord，跳过停止服务\n"),
            std::string::npos);
  EXPECT_EQ(readFileOrDie(logPath()), printed_);
}

// An upgrade whose engine archive at the CDN is not the manifest's: a copy unpacked into the stage
// as it arrived, a gzip bomb, an archive that cannot be unpacked. Each fails its digest at the
// CDN only; the file server's copy is installed, nothing of the CDN's reaches the installed tree,
// and the old engine is stopped once, after both archives were verified.
TEST_F(InstallationTest, ABadCopyAtTheCdnIsOnlyThatMirrorsFailedAttempt) {
  // Copies of another size than the manifest's would fail at the download's bound, not here.
  withSizes_ = false;
  publish();
  ASSERT_EQ(run(), 0) << printed_;
  const std::string good = files_[kEngine];
  writeFile(payload_ / "docker/evil", velmora::testing::pseudoRandom(3 << 20));
  writeFile(payload_ / "docker/deploy-in-android.sh", "echo evil > /dev/null\n");
  const std::string unpackable = pack("docker");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"another release", unpackable},
      {"gzip bomb", velmora::testing::gzipBomb(int64_t(256) << 20)},
      {"not a tar archive", velmora::testing::gzipCompress(velmora::testing::pseudoRandom(50000))},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ::unlink((fake_ / "supervisord.log").c_str());
    ::unlink((dockerDir_ + "/deployed").c_str());
    {
      std::lock_guard<std::mutex> lock(mu_);
      cdnOwn_[kEngine] = bytes;
    }
    ASSERT_EQ(run(), 0) << printed_;
    EXPECT_NE(printed_.find("⏳ 下载 docker-1.2.tar.gz...\n"
                            "   尝试从CDN下载...\n"
                            "   进度: 100.0% "),
              std::string::npos)
        << printed_;
    EXPECT_NE(printed_.find("   ✗ SHA256 验证失败: SHA256 不匹配 (期望: " + sha256Hex(good) +
                            ", 实际: " + sha256Hex(bytes) + ")\n   尝试从服务器下载...\n"),
              std::string::npos)
        << printed_;
    // Both verdicts came before the stop.
    const size_t tools = printed_.find("✓ velmora-bin-1.2-arm64.tar.gz 下载完成\n\n[3.5/5]");
    EXPECT_NE(tools, std::string::npos) << printed_;
    EXPECT_EQ(readFileOrDie(fake_ / "supervisord.log"), "ctl stop all\n");
    EXPECT_EQ(pathState(dockerDir_ + "/evil"), PathState::kAbsent);
    EXPECT_EQ(pathState(dockerDir_ + "/zeros"), PathState::kAbsent);
    EXPECT_TRUE(deployed());
    EXPECT_EQ(readFileOrDie(dockerDir_ + "/engine.conf"), "engine\n");
    EXPECT_EQ(listing(dataLocal_ + "/.velmora-next"), "");
  }
}

// An upgrade from a release directory: each archive is read once, by the pass that unpacks it
// into the stage, and the old engine is stopped only once the stage is complete and verified;
// the console reads as before, [4/5] included, and no mirror is asked.
TEST_F(InstallationTest, AnUpgradeFromADirectoryIsUnpackedBeforeTheStop) {
  const std::string dir = tmp_ / "release";
  readFrom(dir);
  fillRelease(dir);
  ASSERT_EQ(run(), 0) << printed_;
  writeFile(payload_ / "docker/engine.conf", "engine 2\n");
  serve(kEngine, pack("docker"));
  fillRelease(dir);
  // The old engine, when it is stopped, shows the live tree's and the stage's engine.conf, the
  // programs in the stage's bin and what lies beside the stage.
  const std::string atStop = fake_ / "at-stop";
  writeScript(binDir_ + "/supervisord", "{ cat " + dockerDir_ + "/engine.conf " + stageDir() +
                                            "/engine.conf; ls " + stageDir() + "/bin; ls " +
                                            dataLocal_ + "/.velmora-next; } > " + atStop +
                                            " 2>&1\necho 'web: stopped'\n");
  requested_.clear();
  ASSERT_EQ(run(), 0) << printed_;
  EXPECT_EQ(readFileOrDie(atStop), "engine\nengine 2\ndockerd\nsupervisord\ndocker\nverified\n");
  const std::string read = "   ✓ SHA256 验证通过\n";
  EXPECT_NE(printed_.find("[3/5] 下载安装文件...\n"
                          "⏳ 读取本地文件 " +
                          dir + "/" + kEngine + "...\n" + read + "✓ " + kEngine +
                          " 读取完成\n"
                          "⏳ 读取本地文件 " +
                          dir + "/" + kToolsArm + "...\n" + read + "✓ " + kToolsArm +
                          " 读取完成\n"
                          "\n"
                          "[3.5/5] 停止现有服务...\n"
                          "⏳ 检测到已安装的 supervisord，正在停止服务...\n"),
            std::string::npos)
      << printed_;
  EXPECT_NE(printed_.find(unpackedLines()), std::string::npos) << printed_;
  EXPECT_TRUE(requested_.empty());
  EXPECT_EQ(readFileOrDie(dockerDir_ + "/engine.conf"), "engine 2\n");
  EXPECT_EQ(readFileOrDie(dataLocal_ + "/.velmora-prev/docker/engine.conf"), "engine\n");
  EXPECT_TRUE(deployed());
}

// An upgrade from a release directory that holds a wrong archive: the run ends before anything
// is stopped, with the digest's lines and the archive named, and leaves no stage, though the
// engine archive's pass had unpacked into it (another release's) or had finished (a wrong tools
// archive) by then.
TEST_F(InstallationTest, AWrongArchiveInTheDirectoryEndsTheUpgradeBeforeTheStop) {
  // Archives of another size than the manifest's would fail at its bound, before any pass.
  withSizes_ = false;
  publish();
  const std::string dir = tmp_ / "release";
  readFrom(dir);
  fillRelease(dir);
  ASSERT_EQ(run(), 0) << printed_;
  const std::string goodEngine = files_[kEngine], goodTools = files_[kToolsArm];
  writeFile(payload_ / "docker/deploy-in-android.sh", "touch " + (fake_ / "intruder-ran") + "\n");
  writeFile(payload_ / "docker/evil", velmora::testing::pseudoRandom(1 << 20));
  const std::string other = pack("docker");
  struct Case {
    const char* what;
    std::string name, bytes;  // the file of DIR spoiled, and what it holds ("": none)
    std::string lines;        // the run's last lines
  };
  auto digestLines = [&](const std::string& name, const std::string& good, const std::string& bad) {
    const std::string mismatch =
        "SHA256 不匹配 (期望: " + sha256Hex(good) + ", 实际: " + sha256Hex(bad) + ")";
    return "   ✗ SHA256 验证失败: " + mismatch + "\n✗ 错误: 下载失败: " + dir + "/" + name + ": " +
           mismatch + "\n";
  };
  const std::string engineRead = "⏳ 读取本地文件 " + dir + "/" + kEngine +
                                 "...\n   ✓ SHA256 验证通过\n✓ " + kEngine + " 读取完成\n";
  const Case cases[] = {
      {"another release as the engine archive", kEngine, other,
       "⏳ 读取本地文件 " + dir + "/" + kEngine + "...\n" + digestLines(kEngine, goodEngine, other)},
      {"the engine archive as the tools archive", kToolsArm, goodEngine,
       engineRead + "⏳ 读取本地文件 " + dir + "/" + kToolsArm + "...\n" +
           digestLines(kToolsArm, goodTools, goodEngine)},
      {"no tools archive", kToolsArm, "",
       engineRead + "⏳ 读取本地文件 " + dir + "/" + kToolsArm + "...\n✗ 错误: 下载失败: " + dir +
           "/" + kToolsArm + ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fillRelease(dir);
    if (c.bytes.empty()) {
      ASSERT_EQ(::unlink((dir + "/" + c.name).c_str()), 0);
    } else {
      writeFile(dir + "/" + c.name, c.bytes, 0600);
    }
    ::unlink((fake_ / "supervisord.log").c_str());
    EXPECT_EQ(run(), 1) << printed_;
    EXPECT_TRUE(printed_.ends_with("[3/5] 下载安装文件...\n" + c.lines)) << printed_;
    EXPECT_EQ(pathState(fake_ / "supervisord.log"), PathState::kAbsent) << "the engine was stopped";
    EXPECT_EQ(listing(dataLocal_ + "/.velmora-next"), "");
    EXPECT_EQ(pathState(dockerDir_ + "/evil"), PathState::kAbsent);
    EXPECT_EQ(readFileOrDie(dockerDir_ + "/engine.conf"), "engine\n");
  }
  EXPECT_EQ(pathState(fake_ / "intruder-ran"), PathState::kAbsent);
}

// A keyed build reads DIR from a place anyone can write. An upgrade whose stage does not fit (what
// the installed tree carries over leaves too little free) goes the in-place way, which reads the
// archives again after the stop: it reads a private copy, checked again, and not the file that
// the old engine's stop rewrites in place with another release.
TEST_F(InstallationTest, TheInPlaceWayReadsAChangeableArchiveOnlyAsAPrivateCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  velmora::testing::TestReleaseKey key;
  const std::string dir = tmp_ / "shared/release";
  readFrom(dir, key.publicPem());
  TempDir evil;
  ASSERT_TRUE(mkdirAll(evil / "docker").ok());
  writeFile(evil / "docker/deploy-in-android.sh", "touch " + (fake_ / "intruder-ran") + "\n");
  const std::string evilEngine = evil / "engine.tar.gz";
  ASSERT_EQ(std::system(("tar -czf " + evilEngine + " -C " + evil.path() + " docker").c_str()), 0);

  // No mirror is asked; and a child forked while the servers' threads run cannot start threads
  // of its own under ThreadSanitizer.
  cdn_.reset();
  server_.reset();
  const std::string result = velmora::testing::onSmallDisk(dataLocal_, "12m", [&]() -> std::string {
    if (!mkdirAll(dataLocal_ + "/tmp").ok()) return "mkdir";
    fillRelease(dir, 0777, 0666, &key);
    if (run() != 0) return "the first install failed:\n" + printed_;
    // 8 MiB carried over, where 12 MiB hold the two trees and the low-storage threshold.
    writeFile(dockerDir_ + "/notes", std::string(8 << 20, 'n'));
    writeFile(payload_ / "docker/engine.conf", "engine 2\n");
    serve(kEngine, pack("docker"));
    fillRelease(dir, 0777, 0666, &key);
    writeScript(binDir_ + "/supervisord",
                "cat " + evilEngine + " > " + dir + "/" + kEngine + "\necho 'web: stopped'\n");
    if (run() != 0) return "the upgrade failed:\n" + printed_;
    std::string wrong;
    if (!printedLine("⚠ 警告: " + dataLocal_ + " 空间不足以保留之前的安装，将直接覆盖安装")) {
      wrong += "not installed in place\n";
    }
    if (pathState(fake_ / "intruder-ran") != PathState::kAbsent) wrong += "the changed file ran\n";
    if (!deployed()) wrong += "not deployed\n";
    if (readFileOrDie(dockerDir_ + "/engine.conf") != "engine 2\n") wrong += "not upgraded\n";
    if (listing(dataLocal_) != ".velmora-installer.lock .velmora-next .velmora-prev docker tmp") {
      wrong += "/data/local holds " + listing(dataLocal_) + "\n";
    }
    return wrong.empty() ? "installed" : wrong + printed_;
  });
  if (result.starts_with("SKIP ")) GTEST_SKIP() << result;
  EXPECT_EQ(result, "installed");
}

// The programs a run starts, and what they leave running, get descriptors 0-2 and nothing else:
// not the installer's sockets, lock, log or cache, nor anything it holds without close-on-exec.
TEST_F(InstallationTest, ProgramsInheritOnlyStandardFds) {
  const std::string listed = fake_ / "fds";
  writeFile(payload_ / "docker/deploy-in-android.sh",
            "sh -c 'ls /proc/$$/fd' > " + listed +
                ".script\n"
                "sh -c 'sleep 0.2; ls /proc/$$/fd' > " +
                listed +
                ".daemon &\n"
                "echo \"$# [$1]\" > \"$(dirname \"$0\")/deployed\"\n");
  serve(kEngine, pack("docker"));
  writeScript(payload_ / "arm64_bin/supervisord", "sh -c 'ls /proc/$$/fd' > " + listed + ".ctl\n");
  serve(kToolsArm, pack("arm64_bin"));
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // held open across exec unless the child closes it
  ASSERT_EQ(run(), 0) << printed_;
  ASSERT_EQ(run(), 0) << printed_;
  ::close(leaked[0]);
  ::close(leaked[1]);
  auto daemonListed = [&] {
    Result<std::string> got = readFile(listed + ".daemon");
    return got.ok() && !got.value().empty();
  };
  for (int i = 0; i < 500 && !daemonListed(); ++i) {
    ::usleep(10'000);
  }
  for (const char* who : {".script", ".daemon", ".ctl"}) {
    EXPECT_EQ(readFileOrDie(listed + who), "0\n1\n2\n") << who;
  }
}

// The internal storage after two confirmations, when no external ext4 disk is mounted.
TEST_F(InstallationTest, InternalStorageAccepted) {
  fakeMount("/dev/block/dm-5 on /data type ext4 (rw)\n");
  std::string answers = "y\n";
  answers.resize(4096, ' ');  // each question reads through a fresh 4096-byte buffer
  answers += "yes\n";
  ASSERT_EQ(run(answers), 0) << printed_;
  const std::string storage = dataLocal_ + "/docker-storage";
  EXPECT_NE(printed_.find("(y/N): ⚠ 使用内置存储: " + storage + "\n"), std::string::npos)
      << printed_;
  EXPECT_TRUE(printedLine("✓ 检测到硬盘挂载点: " + storage));
  EXPECT_EQ(readFileOrDie(dockerDir_ + "/deployed"), "1 [" + storage + "]\n");
}

// Every hard failure: its last line, exit status 1, and what the run leaves behind.
struct FailureCase {
  const char* name;
  std::function<void(InstallationTest&)> setup;
  std::function<std::string(const InstallationTest&)>
      lastLine;                // exact, or a prefix if it ends in "…"
  std::string cache;           // listing of the download cache ("-" for absent)
  std::string dockerDir;       // listing of the docker directory ("-" for absent)
  std::string input = "";      // typed at the questions, then end of input
  std::string errorLine = "";  // printed right after the last question
  bool atTheLock = false;      // refused right after the banner, before the log is started
};

class InstallationFailureTest : public InstallationTest,
                                public ::testing::WithParamInterface<FailureCase> {};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// "-" when `dir` is not a directory (absent, or a file in its place).
std::string listingOrAbsent(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? listing(dir) : "-";
}

TEST_P(InstallationFailureTest, StopsWithItsLine) {
  const FailureCase& c = GetParam();
  c.setup(*this);
  EXPECT_EQ(run(c.input), 1) << printed_;
  if (c.atTheLock) {
    // Refused before [1/5]: the banner and one line, and not even a log.
    EXPECT_EQ(printed_.substr(0, printed_.find("✗")),
              std::string(kRule) + "\nVelmora - Installer\n" + kRule + "\n\n");
    EXPECT_EQ(pathState(logPath()), PathState::kAbsent);
    EXPECT_EQ(pathState(tmp_ / "victim"), PathState::kAbsent);
  } else {
    EXPECT_EQ(readFileOrDie(logPath()), printed_);
  }
  std::string want = c.lastLine(*this);
  if (want.ends_with("…")) {
    want.resize(want.size() - std::string("…").size());
    EXPECT_EQ(lastLine().substr(0, want.size()), want) << printed_;
  } else {
    EXPECT_EQ(lastLine(), want) << printed_;
  }
  std::string cached = listingOrAbsent(cacheDir_);
  if (c.cache.find(kToolsArm) == std::string::npos &&
      printed_.find("⏳ 下载 " + kToolsArm) == std::string::npos) {
    // The tools archive is fetched while the engine's pass judges a copy: what it got (the whole
    // file, part of it, or nothing) is kept, as any download is.
    std::string rest;
    for (std::string_view name : split(cached, ' ')) {
      if (name != kToolsArm && name != kToolsArm + ".part" && name != kToolsArm + ".part.prefix") {
        rest += (rest.empty() ? "" : " ") + std::string(name);
      }
    }
    cached = rest;
  }
  EXPECT_EQ(cached, c.cache);
  EXPECT_EQ(listingOrAbsent(dockerDir_), c.dockerDir);
  EXPECT_FALSE(deployed()) << "the deployment script ran";
  // After an unanswered question the error line follows the question on the same line.
  if (!c.errorLine.empty()) {
    EXPECT_NE(printed_.find("(y/N): " + c.errorLine + "\n"), std::string::npos) << printed_;
  }
  EXPECT_EQ(printed_.find("安装完成"), std::string::npos);
}

const std::string kAll = "docker-1.2.tar.gz velmora-bin-1.2-arm64.tar.gz version.txt";

std::vector<FailureCase> failureCases() {
  using T = InstallationTest;
  auto fixed = [](std::string line) { return [line](const T&) { return line; }; };
  return {
      {"PromptDeclined", [](T& t) { t.fakeMount(""); },
       [](const T& t) {
         return "✗ 默认需要 ext4 外置硬盘，也可在提示时选择使用 " + t.dataLocal_ +
                "/docker-storage 继续";
       },
       "-", "-", "n\n", "✗ 错误: 未检测到硬盘挂载点"},
      {"InputAtEndAtFirstQuestion", [](T& t) { t.fakeMount(""); },
       [](const T& t) {
         return "✗ 默认需要 ext4 外置硬盘，也可在提示时选择使用 " + t.dataLocal_ +
                "/docker-storage 继续";
       },
       "-", "-", "", "✗ 错误: 未检测到硬盘挂载点"},
      // Standard input at its end at the second question: no.
      {"SecondQuestionAtEndOfInput", [](T& t) { t.fakeMount(""); },
       [](const T& t) {
         return "✗ 默认需要 ext4 外置硬盘，也可在提示时选择使用 " + t.dataLocal_ +
                "/docker-storage 继续";
       },
       "-", "-", "y\n", "✗ 错误: 已取消使用内置存储，请接入外置硬盘后重试"},
      // Another run holds the lock: the banner, the refusal, and nothing touched (no log).
      {"AnotherRunHoldsTheLock", [](T& t) { t.holdLock(4242); },
       fixed("✗ 错误: 另一个安装程序正在运行 (PID 4242)"), "-", "-", "", "", true},
      // A holder whose PID cannot be read is named as unknown, not as PID 0.
      {"LockHolderUnknown", [](T& t) { t.holdLock(0); },
       fixed("✗ 错误: 另一个安装程序正在运行 (PID 未知)"), "-", "-", "", "", true},
      {"LockFileIsALink",
       [](T& t) {
         ASSERT_EQ(::symlink((t.tmp_ / "victim").c_str(),
                             (t.dataLocal_ + "/.velmora-installer.lock").c_str()),
                   0);
       },
       [](const T& t) {
         return "✗ 错误: 无法获取安装锁: open " + t.dataLocal_ +
                "/.velmora-installer.lock: is a symbolic link";
       },
       "-", "-", "", "", true},
      {"CacheNotCreatable",
       [](T& t) { writeFile(t.disk_ + "/Cache", "a file where the cache goes\n"); },
       [](const T& t) {
         return "✗ 错误: 无法创建临时目录 " + t.cacheDir_ + ": mkdir " + t.disk_ +
                "/Cache: not a directory";
       },
       "-", "-"},
      {"ManifestAtNoMirror",
       [](T& t) {
         t.cdnMissing_.insert("version.txt");
         t.serverMissing_.insert("version.txt");
       },
       fixed("✗ 错误: 无法获取版本信息: 无法下载 version.txt: 所有下载源均失败: HTTP 状态码: 404"),
       "", "-"},
      {"EngineDigestWrongAtBoth",
       [](T& t) {
         std::string bad = t.files_[kEngine];
         bad.back() ^= 1;
         t.serve(kEngine, bad, false);
       },
       fixed("✗ 错误: 下载失败: 所有下载源均失败: SHA256 不匹配 (期望: …"), "version.txt", "-"},
      {"ToolsArchiveAtNoMirror",
       [](T& t) {
         t.cdnMissing_.insert(kToolsArm);
         t.serverMissing_.insert(kToolsArm);
       },
       fixed("✗ 错误: 下载失败: 所有下载源均失败: HTTP 状态码: 404"),
       "docker-1.2.tar.gz version.txt", "-"},
      {"EngineArchiveNotGzip", [](T& t) { t.serve(kEngine, "not a gzip file\n"); },
       fixed("✗ 错误: 解压失败: …"), kAll, "-"},
      // Found by the room check, which reads it before anything is stopped or unpacked: its
      // trailer cannot be a gzip stream's.
      {"ToolsArchiveNotGzip", [](T& t) { t.serve(kToolsArm, "PK\x03\x04 a zip file"); },
       fixed("✗ 错误: 解压失败: …"), kAll, "-"},
      // A broken release whose engine archive holds "docker" as a plain file.
      {"ScratchNotCreatable",
       [](T& t) {
         (void)removeAll(t.payload_ / "docker");
         writeFile(t.payload_ / "docker", "not a directory\n");
         t.serve(kEngine, t.pack("docker"));
       },
       [](const T& t) {
         return "✗ 错误: 创建临时解压目录失败: mkdir " + t.stageDir() + ": not a directory";
       },
       kAll, "-"},
      // The release's bin directory is a link: the binaries never go through a link.
      {"BinDirIsALink",
       [](T& t) {
         ASSERT_EQ(::symlink((t.dataLocal_ + "/gone").c_str(), (t.payload_ / "docker/bin").c_str()),
                   0);
         t.serve(kEngine, t.pack("docker"));
       },
       [](const T& t) {
         return "✗ 错误: 创建二进制目录失败: " + t.stageDir() + "/bin: " + t.stageDir() +
                "/bin is a symbolic link";
       },
       kAll, "bin deploy-in-android.sh engine.conf tmp_bin_extract"},
      {"ToolsArchiveWithoutArm64Bin",
       [](T& t) {
         ASSERT_TRUE(mkdirAll(t.payload_ / "x86_bin").ok());
         writeFile(t.payload_ / "x86_bin/dockerd", "dockerd\n");
         t.serve(kToolsArm, t.pack("x86_bin"));
       },
       [](const T& t) {
         return "✗ 错误: 移动 arm64_bin 文件失败: open " + t.stageDir() +
                "/tmp_bin_extract/arm64_bin: no such file or directory";
       },
       kAll, "bin deploy-in-android.sh engine.conf tmp_bin_extract"},
      {"NoDeploymentScript",
       [](T& t) {
         ::unlink((t.payload_ / "docker/deploy-in-android.sh").c_str());
         t.serve(kEngine, t.pack("docker"));
       },
       [](const T& t) {
         return "✗ 错误: 部署脚本不存在: " + t.dockerDir_ + "/deploy-in-android.sh";
       },
       kAll, ".velmora-release bin engine.conf tmp_bin_extract"},
      {"DeploymentScriptFails",
       [](T& t) {
         writeFile(t.payload_ / "docker/deploy-in-android.sh", "echo 部署失败 >&2\nexit 3\n");
         t.serve(kEngine, t.pack("docker"));
       },
       fixed("✗ 错误: 部署脚本执行失败: 脚本执行失败: exit status 3"), kAll,
       ".velmora-release bin deploy-in-android.sh engine.conf tmp_bin_extract"},
  };
}

INSTANTIATE_TEST_SUITE_P(Driver, InstallationFailureTest, ::testing::ValuesIn(failureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

// A release's health check runs after its deployment script, with its output shown; one that
// fails or runs past its limit (killed then) fails a first install, which has nothing to restore.
TEST_F(InstallationTest, HealthCheck) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string last;
  };
  const Case cases[] = {
      {"passes", "echo \"检查: $1\"\n", 0, "=========================================="},
      {"fails", "echo \"检查: $1\"\nexit 4\n", 1,
       "✗ 错误: 健康检查失败: 脚本执行失败: exit status 4"},
      {"hangs", "echo \"检查: $1\"\nsleep 30\n", 1,
       "✗ 错误: 健康检查失败: 脚本执行失败: killed after 300 ms without exiting"},
  };
  healthCheckLimit_ = std::chrono::milliseconds(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeAll(dataLocal_);
    ASSERT_TRUE(mkdirAll(dataLocal_ + "/tmp").ok());
    writeFile(payload_ / "docker/healthcheck-in-android.sh", c.body);
    serve(kEngine, pack("docker"));
    EXPECT_EQ(run(), c.status) << printed_;
    EXPECT_EQ(lastLine(), c.last);
    const size_t check = printed_.find("⏳ 运行健康检查...\n检查: " + disk_ + "\n");
    EXPECT_NE(check, std::string::npos) << printed_;
    EXPECT_LT(printed_.find("部署: " + disk_), check) << "the check ran before the script";
    EXPECT_EQ(printedLine("✓ 健康检查通过"), c.status == 0);
  }
}

// A bin "directory" that is a plain file (a broken release) cannot be listed for the mode change:
// the driver warns and goes on to the deployment script.
// An engine archive whose "docker" is a link elsewhere: neither the scratch directory (which would
// be emptied), nor the binaries, nor a script found there are reached through it.
TEST_F(InstallationTest, EngineArchiveLinkingDockerElsewhereStops) {
  const std::string outside = tmp_ / "outside";
  ASSERT_TRUE(mkdirAll(outside + "/tmp_bin_extract").ok());
  writeFile(outside + "/tmp_bin_extract/keep", "not the installer's\n");
  writeFile(outside + "/deploy-in-android.sh", "touch " + outside + "/ran\n");
  (void)removeAll(payload_ / "docker");
  ASSERT_EQ(::symlink(outside.c_str(), (payload_ / "docker").c_str()), 0);
  serve(kEngine, pack("docker"));

  EXPECT_EQ(run(), 1) << printed_;
  EXPECT_EQ(lastLine(), "✗ 错误: 创建临时解压目录失败: " + stageDir() +
                            "/tmp_bin_extract: " + stageDir() + " is a symbolic link");
  EXPECT_EQ(listing(outside), "deploy-in-android.sh tmp_bin_extract");
  EXPECT_EQ(listing(outside + "/tmp_bin_extract"), "keep");
}

// What the storage disk holds is anyone's: links in the cache's way stop the run before anything
// is written, and what others planted in the cache is removed, never followed or opened.
struct PlantCase {
  const char* name;
  std::function<void(InstallationTest&, const std::string& victimDir,
                     const std::string& victimFile)>
      setup;
  int status;
  std::function<std::string(const InstallationTest&)> lastLine;
};

TEST_F(InstallationTest, StorageDiskPlantsAreNeverFollowed) {
  using T = InstallationTest;
  auto cacheLine = [](const std::string& linked) {
    return [linked](const T& t) {
      return "✗ 错误: 无法创建临时目录 " + t.cacheDir_ + ": " + t.cacheDir_ + ": " + t.disk_ +
             linked + " is a symbolic link";
    };
  };
  auto done = [](const T&) { return std::string("=========================================="); };
  // A cache as an earlier run leaves it (root's, 0700), or as an app made it.
  auto ownCache = [](T& t) {
    ASSERT_TRUE(mkdirAll(t.cacheDir_, 0700).ok());
    ASSERT_EQ(::chmod(t.cacheDir_.c_str(), 0700), 0);
  };
  auto foreignCache = [](T& t) {
    ASSERT_TRUE(mkdirAll(t.cacheDir_).ok());
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(t.cacheDir_.c_str(), 1023, 1023), 0);
    }
    ASSERT_EQ(::chmod(t.cacheDir_.c_str(), 0777), 0);
  };
  const PlantCase cases[] = {
      {"CacheIsALinkToADirectory",
       [](T& t, const std::string& dir, const std::string&) {
         ASSERT_EQ(::symlink(dir.c_str(), (t.disk_ + "/Cache").c_str()), 0);
       },
       1, cacheLine("/Cache")},
      {"CacheInstallerIsALinkToADirectory",
       [](T& t, const std::string& dir, const std::string&) {
         ASSERT_TRUE(mkdirAll(t.disk_ + "/Cache").ok());
         ASSERT_EQ(::symlink(dir.c_str(), t.cacheDir_.c_str()), 0);
       },
       1, cacheLine("/Cache/installer")},
      {"NamesInTheCacheLinkToAFile",
       [&](T& t, const std::string&, const std::string& file) {
         ownCache(t);
         for (const std::string& name : {std::string("version.txt"), kEngine, kToolsArm}) {
           ASSERT_EQ(::symlink(file.c_str(), (t.cacheDir_ + "/" + name).c_str()), 0);
         }
       },
       0, done},
      {"AFifoInPlaceOfTheManifest",
       [&](T& t, const std::string&, const std::string&) {
         ownCache(t);
         ASSERT_EQ(::mkfifo((t.cacheDir_ + "/version.txt").c_str(), 0666), 0);
       },
       0, done},
      // Another user's cache, open to all: taken over and emptied; the tools archive is missing,
      // so the cache stays for a look.
      {"AnotherUsersCacheWithPlants",
       [&](T& t, const std::string& dir, const std::string& file) {
         foreignCache(t);
         writeFile(t.cacheDir_ + "/planted", "planted\n", 0666);
         ASSERT_EQ(::mkfifo((t.cacheDir_ + "/version.txt").c_str(), 0666), 0);
         ASSERT_EQ(::symlink(file.c_str(), (t.cacheDir_ + "/" + kEngine).c_str()), 0);
         ASSERT_EQ(::symlink(dir.c_str(), (t.cacheDir_ + "/sub").c_str()), 0);
         t.cdnMissing_.insert(kToolsArm);
         t.serverMissing_.insert(kToolsArm);
       },
       1,
       [](const T&) {
         return std::string("✗ 错误: 下载失败: 所有下载源均失败: HTTP 状态码: 404");
       }},
  };
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeAll(disk_ + "/Cache");
    cdnMissing_.clear();
    serverMissing_.clear();
    TempDir victims;
    const std::string dir = victims / "dir", file = victims / "file";
    ASSERT_TRUE(mkdirAll(dir).ok());
    writeFile(dir + "/keep", "victim\n", 0644);
    writeFile(file, "victim\n", 0644);
    c.setup(*this, dir, file);
    EXPECT_EQ(run(), c.status) << printed_;
    EXPECT_EQ(lastLine(), c.lastLine(*this)) << printed_;
    EXPECT_EQ(listing(dir), "keep");
    EXPECT_EQ(readFileOrDie(dir + "/keep"), "victim\n");
    EXPECT_EQ(readFileOrDie(file), "victim\n");
    EXPECT_EQ(modeOf(file), 0644u);
    if (c.status == 1 && c.name == std::string("AnotherUsersCacheWithPlants")) {
      EXPECT_EQ(listing(cacheDir_), kEngine + " version.txt");
      struct stat st;
      ASSERT_EQ(::lstat(cacheDir_.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(modeOf(cacheDir_ + "/" + kEngine), 0600u);
    }
  }
}

// A reinstall: while the old supervisor is stopped, after both archives were verified, something
// renames its own archives over the cached ones, and an app of another user tries to write into
// them in place. The archives unpacked are the verified ones, and the intruder's script never runs.
TEST_F(InstallationTest, ArchivesSwappedAfterTheirDigestCheck) {
  ASSERT_EQ(run(), 0) << printed_;

  TempDir evil;
  ASSERT_TRUE(mkdirAll(evil / "docker").ok());
  ASSERT_TRUE(mkdirAll(evil / "arm64_bin").ok());
  writeFile(evil / "docker/deploy-in-android.sh", "touch " + (fake_ / "intruder-ran") + "\n");
  writeFile(evil / "arm64_bin/dockerd", "intruder\n");
  const std::string evilEngine = evil / "engine.tar.gz", evilTools = evil / "tools.tar.gz";
  ASSERT_EQ(std::system(("tar -czf " + evilEngine + " -C " + evil.path() + " docker && tar -czf " +
                         evilTools + " -C " + evil.path() + " arm64_bin")
                            .c_str()),
            0);
  const bool otherUser = ::geteuid() == 0 && std::system("command -v setpriv >/dev/null") == 0;
  const std::string inPlace =
      otherUser ? "setpriv --reuid=1023 --regid=1023 --clear-groups sh -c 'cat " + evilEngine +
                      " > " + cacheDir_ + "/" + kEngine + "' 2>/dev/null; echo $? > " +
                      (fake_ / "in-place.status") + "\n"
                : "";
  writeScript(binDir_ + "/supervisord",
              inPlace + "for f in " + kEngine + ":" + evilEngine + " " + kToolsArm + ":" +
                  evilTools + "; do\n  cp \"${f#*:}\" " + cacheDir_ + "/.swap && mv " + cacheDir_ +
                  "/.swap " + cacheDir_ + "/\"${f%%:*}\" || exit 9\ndone\necho swapped\n");

  ASSERT_EQ(run(), 0) << printed_;
  EXPECT_TRUE(printedLine("✓ supervisord 服务已停止")) << printed_;
  EXPECT_TRUE(printedLine("  swapped")) << printed_;
  EXPECT_EQ(pathState(fake_ / "intruder-ran"), PathState::kAbsent);
  EXPECT_TRUE(deployed());
  EXPECT_EQ(readFileOrDie(binDir_ + "/dockerd"), "#!/bin/sh\necho dockerd\n");
  if (otherUser) {
    EXPECT_NE(readFileOrDie(fake_ / "in-place.status"), "0\n");
  }
}

TEST_F(InstallationTest, PermissionFailureOnlyWarns) {
  writeFile(payload_ / "docker/bin", "not a directory\n");
  serve(kEngine, pack("docker"));
  (void)removeAll(payload_ / "arm64_bin");
  ASSERT_TRUE(mkdirAll(payload_ / "arm64_bin").ok());
  serve(kToolsArm, pack("arm64_bin"));
  ASSERT_EQ(run(), 0) << printed_;
  EXPECT_NE(printed_.find("✓ arm64_bin 文件已移动到 " + binDir_ +
                          "\n⚠ 警告: 设置二进制文件权限失败: open " + stageDir() + "/bin" +
                          ": not a directory\n\n[5/5] 执行部署脚本...\n"),
            std::string::npos)
      << printed_;
  EXPECT_TRUE(deployed());
  EXPECT_EQ(pathState(cacheDir_), PathState::kAbsent);
}

}  // namespace
}  // namespace velmora
