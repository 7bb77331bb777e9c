// The progress display of one download: "   进度: %.1f%% (%d/%d MB)\r" at most once per interval
// while bytes arrive, then the final line. Safe to count from several connections at once; a line
// is written by the thread whose count made it due, and callers count with no lock held (a
// console write may wait up to its limit).
#pragma once

#include <atomic>
#include <cstdint>

#include "config.h"

namespace velmora {

inline constexpr int64_t kMiB = 1048576;
inline constexpr std::chrono::seconds kProgressInterval{1};

class Progress {
 public:
  // A file of `total` bytes (not positive: unknown, no lines while it arrives) of which `count`
  // are there already. The interval starts now.
  Progress(int64_t total, int64_t count);

  // Counts `n` more bytes, printing a line if one is due.
  void add(int64_t n);
  int64_t count() const { return count_.load(); }
  // The final line, once all `total` bytes are there.
  void finish() const;

 private:
  const int64_t total_;
  std::atomic<int64_t> count_;
  std::atomic<Clock::rep> last_;  // when the last line was printed
};

}  // namespace velmora
