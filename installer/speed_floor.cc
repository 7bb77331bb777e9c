#include "speed_floor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "text.h"

namespace velmora {

SpeedFloor::SpeedFloor(Clock::duration window, int64_t minBytes)
    : start_(Clock::now()),
      window_(window),
      slot_(std::max<Clock::duration>(window / kSlots, std::chrono::milliseconds(1))),
      minBytes_(minBytes),
      fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without a descriptor to wake the requests, or a thread to watch, there is no floor: the
  // attempt then runs within its usual limits.
  if (!fd_.valid() || minBytes <= 0) return;
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (const std::system_error&) {
  }
}

SpeedFloor::~SpeedFloor() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void SpeedFloor::add(int64_t n) {
  if (!on() || n <= 0) return;
  const int64_t k = slotOf(Clock::now());
  std::lock_guard<std::mutex> lock(mu_);
  if (!slots_.empty() && slots_.back().first == k) {
    slots_.back().second += n;
  } else {
    slots_.emplace_back(k, n);
  }
  while (slots_.front().first < k - kSlots) slots_.pop_front();
}

std::optional<Error> SpeedFloor::broken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return broken_;
}

void SpeedFloor::onBreak(std::function<void()> f) {
  std::lock_guard<std::mutex> calling(callMu_);
  if (f && broken()) {
    f();
    return;
  }
  onBreak_ = std::move(f);
}

int64_t SpeedFloor::sumBefore(int64_t k) const {
  int64_t sum = 0;
  for (const auto& [slot, bytes] : slots_) {
    if (slot >= k - kSlots && slot < k) sum += bytes;
  }
  return sum;
}

void SpeedFloor::watch() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // The floor is looked at where a slot ends, over the window of whole slots before it, from
    // the end of the first window on.
    const int64_t now = slotOf(Clock::now());
    if (now >= kSlots) {
      if (const int64_t got = sumBefore(now); got < minBytes_) {
        broken_ = errorf(Errc::kTooSlow, "too slow: %d bytes in the last %s", got,
                         durationText(window_, DurationStyle::kTenths));
        const uint64_t one = 1;
        (void)!::write(fd_.get(), &one, sizeof one);
        lock.unlock();
        std::lock_guard<std::mutex> calling(callMu_);
        if (onBreak_) onBreak_();
        onBreak_ = nullptr;
        return;
      }
    }
    // Asleep until the first slot's end at which what arrived so far no longer reaches the floor;
    // bytes that come meanwhile can only move that later.
    int64_t due = std::max<int64_t>(kSlots, now + 1);
    while (sumBefore(due) >= minBytes_) ++due;
    wake_.wait_until(lock, start_ + due * slot_);
  }
}

}  // namespace velmora
