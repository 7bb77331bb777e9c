// The progress of one download: an event at most once per interval while bytes arrive, then one
// when all are there. Safe to count from several connections at once; an event is sent by the
// thread whose count made it due, and callers count with no lock held (a sink may wait on the
// console). Every byte received also counts towards the attempt's speed floor.
#pragma once

#include <atomic>
#include <cstdint>

#include "config.h"
#include "download_events.h"

namespace velmora {

class SpeedFloor;

inline constexpr int64_t kMiB = 1048576;
inline constexpr std::chrono::seconds kProgressInterval{1};

class Progress {
 public:
  // A file of `total` bytes (not positive: unknown, no events while it arrives) of which `count`
  // are there already. The interval starts now.
  Progress(int64_t total, int64_t count, const DownloadSink* events = nullptr,
           SpeedFloor* floor = nullptr);

  // Counts `n` more bytes received, sending a progress event if one is due.
  void add(int64_t n);
  // Counts `n` bytes kept from before (nothing received).
  void addKept(int64_t n) { count_ += n; }
  int64_t count() const { return count_.load(); }
  // All `total` bytes are there.
  void finish() const;

 private:
  const int64_t total_;
  std::atomic<int64_t> count_;
  std::atomic<Clock::rep> last_;  // when the last event was sent
  const DownloadSink* events_;
  SpeedFloor* floor_;
};

}  // namespace velmora
