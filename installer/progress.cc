#include "progress.h"

#include <algorithm>

#include "console.h"

namespace velmora {

Progress::Progress(int64_t total, int64_t count)
    : total_(total), count_(count), last_(Clock::now().time_since_epoch().count()) {}

void Progress::add(int64_t n) {
  const int64_t sum = count_.fetch_add(n) + n;
  if (total_ <= 0) return;
  // Bytes fetched again after a connection failed count twice: no line says more than the total.
  const int64_t count = std::min(sum, total_);
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep last = last_.load();
  if (Clock::duration(now - last) < kProgressInterval) return;
  // One thread prints; the others see the new time.
  if (!last_.compare_exchange_strong(last, now)) return;
  printFormat("   进度: %.1f%% (%d/%d MB)\r", double(count) / double(total_) * 100, count / kMiB,
              total_ / kMiB);
}

void Progress::finish() const {
  printFormat("   进度: 100.0%% (%d/%d MB)\n", total_ / kMiB, total_ / kMiB);
}

}  // namespace velmora
