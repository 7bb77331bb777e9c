// Streaming gzip decoder: compressed bytes in, decoded bytes out, members that follow one another
// decoded as one stream. Each member's CRC-32 and length are checked against its trailer. Serves
// the archive reader and any other reader of gzip data; it does no I/O of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "error.h"

namespace velmora {

class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  struct Progress {
    size_t consumed = 0;  // bytes of the input used
    size_t produced = 0;  // bytes written to the output
  };

  // Decodes from `in` into `out`. Returns early when `out` is full; input it did not consume is
  // to be offered again. With empty input it hands out what it still holds. A fault is returned
  // once the bytes decoded before it have been handed out, and by every later call.
  Result<Progress> inflate(std::string_view in, std::span<char> out);

  // The input has ended: success when it ended right after a complete member, "EOF" when there
  // was no input at all, "unexpected EOF" when it ended inside a member.
  Status finish() const;

  // True once the first member's header has been read whole.
  bool headerRead() const { return membersDone_ > 0 || inBody_; }

 private:
  void fail(int code);

  struct State;  // the decoder's own state and the header being read
  std::unique_ptr<State> state_;
  bool inBody_ = false;       // the current member's header is read; decoding its data
  bool memberEnded_ = false;  // the last member ended with a valid trailer
  bool inputSeen_ = false;
  int magicSeen_ = 0;  // magic bytes of the current member checked so far
  size_t membersDone_ = 0;
  std::optional<Error> error_;
};

}  // namespace velmora
