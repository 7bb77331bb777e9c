#include "download_buffer.h"

#include <atomic>

#include "download.h"

namespace velmora {

namespace {

// Bytes of body buffers held by downloads right now, and the most held at once.
std::atomic<size_t> gBufferBytes{0};
std::atomic<size_t> gPeakBufferBytes{0};

}  // namespace

CountedBuffer::CountedBuffer(size_t n) : data_(std::make_unique<char[]>(n)), size_(n) {
  const size_t now = gBufferBytes.fetch_add(n) + n;
  for (size_t peak = gPeakBufferBytes.load(); now > peak;) {
    if (gPeakBufferBytes.compare_exchange_weak(peak, now)) break;
  }
}

CountedBuffer::~CountedBuffer() { gBufferBytes.fetch_sub(size_); }

size_t peakDownloadBufferBytes() { return gPeakBufferBytes.load(); }
void resetPeakDownloadBufferBytes() { gPeakBufferBytes.store(gBufferBytes.load()); }

}  // namespace velmora
