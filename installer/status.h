// "--status": what is installed, read without changing anything. It takes no lock, writes no
// log, opens no connection and creates no file: the live tree's installation record, the kept
// previous tree's, the supervisord processes (a scan of /proc) and whether an installer run holds
// the run lock (lock.h), as a few Chinese lines on standard output. The text is made by a plain
// function from what was found.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "installation.h"
#include "trees.h"

namespace velmora {

// One tree as --status finds it.
struct TreeStatus {
  bool present = false;                 // a directory at the tree's name
  std::optional<InstallRecord> record;  // nothing: none (an older installer's tree) or unreadable
  std::string recordProblem;            // why the record could not be read, when it could not
  std::string nameProblem;              // a link or a file there: "<path>: is a symbolic link"
};

struct StatusReport {
  std::string livePath;  // names the live tree when it is missing
  TreeStatus live;
  TreeStatus previous;
  std::vector<pid_t> supervisors;  // processes named supervisord
  std::optional<pid_t> runHolder;  // an installer run holds the lock: its PID (0: unknown)
  std::string lockProblem;         // why the lock could not be checked, when it could not
};

// A record's time as the status shows it: "2026-12-17 15:40:12 UTC", or "未知".
std::string recordTimeText(std::optional<int64_t> epochSeconds);

// The lines --status prints for `report`.
std::string statusText(const StatusReport& report);

// The same facts as key=value lines for programs (--status --porcelain), one a line, names
// stable (docs/using.md): installed, version, installed_at, storage_root, previous,
// previous_version, running, supervisord_pids, lock, lock_pid.
std::string statusPorcelainText(const StatusReport& report);

// 0 when an installation is there (the live tree), 1 otherwise.
inline int statusExitCode(const StatusReport& report) { return report.live.present ? 0 : 1; }

// The processes below `procDir` (/proc) whose name (comm) is exactly supervisord, by PID.
std::vector<pid_t> supervisordProcesses(const std::string& procDir = "/proc");

// Finds what the report says, changing nothing.
StatusReport gatherStatus(const InstallConfig& config, const std::string& procDir = "/proc");

// Prints the status (as key=value lines with `porcelain`) and returns the exit status.
int runStatus(const InstallConfig& config, bool porcelain = false);

}  // namespace velmora
