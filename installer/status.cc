/*
 * Gathers and prints what --status reports. gatherStatus checks the live and previous trees (an
 * lstat, then the install record), scans procDir for supervisord processes and probes the run
 * lock. A record or lock probe that fails is kept as a problem text in the report instead of
 * ending the run. statusText turns the report into Chinese lines and statusPorcelainText into
 * key=value lines. runStatus prints one of them and returns statusExitCode.
 */
#include "status.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "fs.h"
#include "lock.h"
#include "text.h"

namespace velmora {

namespace {

// lstat does not follow links, so a symbolic link to a directory counts as no tree.
bool isDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A non-directory gets no record lookup. When the read succeeds with no record, both record and
// recordProblem stay empty; only a failed read fills recordProblem.
TreeStatus treeStatus(const std::string& tree) {
  TreeStatus t;
  t.present = isDirectory(tree);
  if (!t.present) return t;
  Result<std::optional<InstallRecord>> record = readRecord(tree);
  if (record) {
    t.record = std::move(record.value());
  } else {
    t.recordProblem = record.message();
  }
  return t;
}

// Comma and space between PIDs, e.g. {12, 345} gives "12, 345"; empty for no PIDs.
std::string pidList(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t pid : pids) {
    if (!text.empty()) text.append(", ");
    text.append(std::to_string(pid));
  }
  return text;
}

// The lines for one tree that is present: its version on the first line (after `heading`), the
// record's details indented below it.
void appendTree(std::string& out, std::string_view heading, const TreeStatus& tree) {
  // Without a record the version shows as unknown. The warning follows only when reading failed,
  // not when the record is merely absent.
  if (!tree.record) {
    out.append(format("✓ %s: 版本未知（没有安装记录）\n", heading));
    if (!tree.recordProblem.empty()) {
      out.append(format("⚠ 安装记录无法读取: %s\n", tree.recordProblem));
    }
    return;
  }
  const InstallRecord& r = *tree.record;
  out.append(format("✓ %s: 版本 %s\n", heading, r.version));
  out.append(format("  存储目录: %s\n", r.storageRoot));
  out.append(format("  安装时间: %s\n", recordTimeText(r.installedAt)));
}

}  // namespace

// Shown in UTC. A missing time, a value gmtime_r cannot convert, or a strftime result that does
// not fit the buffer all give 未知.
std::string recordTimeText(std::optional<int64_t> epochSeconds) {
  if (!epochSeconds) return "未知";
  const time_t t = time_t(*epochSeconds);
  struct tm tm;
  char buf[64];
  if (::gmtime_r(&t, &tm) == nullptr ||
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return "未知";
  }
  return buf;
}

// Four parts in a fixed order: live tree, previous tree, supervisord, installer lock. A lock
// problem is reported instead of any holder.
std::string statusText(const StatusReport& report) {
  std::string out;
  if (report.live.present) {
    appendTree(out, "已安装", report.live);
  } else {
    out.append(format("✗ 未安装: %s 不存在\n", report.livePath));
  }
  if (report.previous.present) {
    appendTree(out, "上一版本（可用 --rollback 切换）", report.previous);
  } else {
    out.append("⚠ 没有保留的上一版本\n");
  }
  if (report.supervisors.empty()) {
    out.append("⚠ supervisord 未运行\n");
  } else {
    out.append(format("✓ supervisord 正在运行 (PID %s)\n", pidList(report.supervisors)));
  }
  if (!report.lockProblem.empty()) {
    out.append(format("⚠ 无法检查安装锁: %s\n", report.lockProblem));
  } else if (!report.runHolder) {
    out.append("✓ 没有正在运行的安装程序\n");
  } else {
    out.append(format("⏳ 安装程序正在运行 (PID %s)\n", holderText(*report.runHolder)));
  }
  return out;
}

std::string statusPorcelainText(const StatusReport& report) {
  std::string out;
  // Values go through escapeUntrusted, so a newline or control character in a version or path
  // cannot start a second key line. Keys are written as they are.
  auto put = [&out](std::string_view key, std::string_view value) {
    out.append(key).append("=").append(escapeUntrusted(value)).append("\n");
  };
  const auto& live = report.live.record;
  put("installed", report.live.present ? "yes" : "no");
  put("version", live ? live->version : "");
  // The install time is the raw epoch seconds here, not the UTC text statusText shows.
  put("installed_at", live && live->installedAt ? std::to_string(*live->installedAt) : "");
  put("storage_root", live ? live->storageRoot : "");
  put("previous", report.previous.present ? "yes" : "no");
  put("previous_version", report.previous.record ? report.previous.record->version : "");
  put("running", report.supervisors.empty() ? "no" : "yes");
  std::string pids = pidList(report.supervisors);
  // Drops the spaces pidList adds: "12, 345" becomes "12,345".
  pids.erase(std::remove(pids.begin(), pids.end(), ' '), pids.end());
  put("supervisord_pids", pids);
  put("lock", !report.lockProblem.empty() ? "unknown" : report.runHolder ? "held" : "free");
  // A holder PID that is not positive leaves lock_pid empty while lock still reads held.
  put("lock_pid",
      report.runHolder && *report.runHolder > 0 ? std::to_string(*report.runHolder) : "");
  return out;
}

std::vector<pid_t> supervisordProcesses(const std::string& procDir) {
  std::vector<pid_t> found;
  // closedir runs on every return path. An unreadable procDir gives an empty list.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procDir.c_str()), ::closedir);
  if (!dir) return found;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    // Only names of 1 to 10 decimal digits are taken as process entries; others such as "self" are
    // skipped before std::stol sees them.
    if (name.empty() || name.size() > 10 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const pid_t pid = pid_t(std::stol(std::string(name)));
    // The running process itself is never counted.
    if (pid == self) continue;
    // A process that ends meanwhile is simply not counted.
    Result<std::string> comm = readFile(joinPath(procDir, name, "comm"), 64);
    // trimSpace removes the trailing newline of comm. The match is exact, so a longer name that
    // only starts with supervisord is not counted.
    if (comm && trimSpace(comm.value()) == "supervisord") found.push_back(pid);
  }
  // Sorted so the printed PIDs do not depend on readdir's order.
  std::sort(found.begin(), found.end());
  return found;
}

StatusReport gatherStatus(const InstallConfig& config, const std::string& procDir) {
  const TreePaths trees = treePaths(config.dataLocal, config.dockerDir);
  StatusReport report;
  report.livePath = trees.live;
  report.live = treeStatus(trees.live);
  report.previous = treeStatus(trees.previous);
  report.supervisors = supervisordProcesses(procDir);
  Result<std::optional<pid_t>> holder = probeRunLock(config.lockPath);
  if (holder) {
    // An empty optional here means the probe worked and nobody holds the lock.
    report.runHolder = holder.value();
  } else {
    report.lockProblem = holder.message();
  }
  return report;
}

int runStatus(const InstallConfig& config, bool porcelain) {
  const StatusReport report = gatherStatus(config);
  // Nowhere left to report a console that fails.
  (void)writeAll(STDOUT_FILENO, porcelain ? statusPorcelainText(report) : statusText(report),
                 "standard output");
  // The exit status depends only on the live tree, not on whether printing succeeded.
  return statusExitCode(report);
}

}  // namespace velmora
