#include "progress.h"

#include <algorithm>

#include "speed_floor.h"

namespace velmora {

Progress::Progress(int64_t total, int64_t count, const DownloadSink* events, SpeedFloor* floor)
    : total_(total),
      count_(count),
      last_(Clock::now().time_since_epoch().count()),
      events_(events),
      floor_(floor) {}

void Progress::add(int64_t n) {
  if (floor_ != nullptr) floor_->add(n);
  const int64_t sum = count_.fetch_add(n) + n;
  if (total_ <= 0) return;
  // Bytes fetched again after a connection failed count twice: no event says more than the total.
  const int64_t count = std::min(sum, total_);
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep last = last_.load();
  if (Clock::duration(now - last) < kProgressInterval) return;
  // One thread tells; the others see the new time.
  if (!last_.compare_exchange_strong(last, now)) return;
  emit(events_, {.kind = DownloadEvent::kProgress, .bytes = count, .total = total_});
}

void Progress::finish() const {
  emit(events_, {.kind = DownloadEvent::kReceived, .bytes = total_, .total = total_});
}

}  // namespace velmora
