// The body buffers of downloads, counted while they live, so that tests can see that the memory a
// download needs does not grow with the file (peakDownloadBufferBytes in download.h).
#pragma once

#include <cstddef>
#include <memory>

namespace velmora {

// Bytes a download gathers before each write, and reads at a time when it hashes a file.
inline constexpr size_t kWriteBlock = 262144;
inline constexpr size_t kHashBlock = 262144;

class CountedBuffer {
 public:
  explicit CountedBuffer(size_t n);
  ~CountedBuffer();
  CountedBuffer(const CountedBuffer&) = delete;
  CountedBuffer& operator=(const CountedBuffer&) = delete;
  char* get() { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_;
};

}  // namespace velmora
