// The speed floor of one attempt at a mirror while a later mirror is still to be tried: an attempt
// that has received less than kSpeedFloorBytes over all its connections in the last
// kSpeedFloorWindow (counted from the attempt's start, the name lookup and the connects included)
// gives way to the next mirror, keeping what it received. A mirror that trickles a few bytes a
// second on every connection is never silent long enough for the stall and read limits, and would
// otherwise hold the run for as long as its requests' limits allow.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "config.h"
#include "error.h"
#include "fs.h"

namespace velmora {

class SpeedFloor {
 public:
  // No floor: never broken.
  SpeedFloor() = default;
  // A floor of `minBytes` in every `window`, from now on. One thread watches it, asleep until the
  // moment the count could first fall below the floor if nothing more arrived.
  SpeedFloor(Clock::duration window, int64_t minBytes);
  ~SpeedFloor();
  SpeedFloor(const SpeedFloor&) = delete;
  SpeedFloor& operator=(const SpeedFloor&) = delete;

  bool on() const { return watcher_.joinable(); }
  // Counts `n` bytes received (from any thread).
  void add(int64_t n);
  // A descriptor that becomes readable, for good, once the floor is broken (-1 without a floor):
  // every wait of the attempt's requests ends then.
  int fd() const { return fd_.get(); }
  // "too slow: N bytes in the last 30 s" once the floor is broken.
  std::optional<Error> broken() const;
  // Calls `f` once the floor is broken, at once if it is already (an empty `f` takes the call
  // back, waiting for one under way); `f` runs on the watching thread, or on the caller's.
  void onBreak(std::function<void()> f);

 private:
  static constexpr int kSlots = 30;  // the window is counted in this many slots
  int64_t slotOf(Clock::time_point t) const { return (t - start_) / slot_; }
  // Bytes in the slots [k - kSlots, k). Needs mu_.
  int64_t sumBefore(int64_t k) const;
  void watch();

  Clock::time_point start_;
  Clock::duration window_{};
  Clock::duration slot_{};
  int64_t minBytes_ = 0;
  UniqueFd fd_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<std::pair<int64_t, int64_t>> slots_;  // (slot, bytes) of the recent slots with bytes
  std::optional<Error> broken_;
  std::mutex callMu_;  // held while onBreak_ is set or called: a caller that takes it back waits
  std::function<void()> onBreak_;
  std::thread watcher_;
};

}  // namespace velmora
