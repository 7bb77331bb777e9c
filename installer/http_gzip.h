// The decoder of gzip-compressed HTTP bodies: concatenated members are one body, and the body
// must end between members.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "error.h"

namespace velmora {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Inflates from `in`, advancing it past what was used, into `out`: the count written (0 when
  // `in` ran out first).
  Result<size_t> decode(std::string_view& in, char* out, size_t n);
  // At the end of the compressed input: success only between whole members.
  Status finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmora
