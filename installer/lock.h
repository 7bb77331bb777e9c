// One run at a time. Every run holds an exclusive flock on one file (kLockPath) from right after
// its banner to its end, with its PID written in it for the run that finds it taken. The file is
// opened without following a link and must be a regular file; it is made root's (the installer's
// user's) with mode 0600 and opened close-on-exec, so no program the run starts, nor a daemon
// those leave behind, holds the lock after the installer has gone. The file stays when the run
// ends: the lock, not the file, says whether a run is in progress.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "error.h"
#include "fs.h"

namespace velmora {

struct LockAttempt {
  UniqueFd held;      // valid: the lock is this run's until the descriptor closes
  pid_t holder = -1;  // otherwise: the PID the running installer wrote (0 if none could be read)
};

// Tries the lock without waiting for another run (a status query's instant of a shared lock is
// waited out: a few tries over 100 ms). Fails only when the file cannot be opened or locked for a
// reason other than another run holding it ("open <path>: is a symbolic link", ...).
Result<LockAttempt> takeRunLock(const std::string& path);

// Whether a run holds the lock, for a reader that must change nothing: the file is opened
// read-only, never created, and locked shared for an instant only (a run that tries to take the
// lock meanwhile tries again, see takeRunLock). Nothing when no run holds it (or there is no lock
// file); else the PID the run wrote (0 if none could be read).
Result<std::optional<pid_t>> probeRunLock(const std::string& path);

// The holder as the refusal names it: its PID, or "未知" when none could be read.
std::string holderText(pid_t holder);

}  // namespace velmora
