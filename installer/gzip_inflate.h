// Streaming gzip decoder: compressed bytes in, decoded bytes out, members that follow one another
// decoded as one stream. Each member's CRC-32 and length are checked against its trailer. A fault
// in the gzip data carries the code Errc::kGzip. GzipInflater does no I/O of its own;
// GzipSource pulls the compressed bytes from a reader (a file, an HTTP body) and is what the
// archive reader and the HTTP client use.
#pragma once

#include <cstddef>
#include <functional>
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
  // True once any input has been offered.
  bool inputSeen() const { return inputSeen_; }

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

// Gzip data read from a source of compressed bytes in pieces of `inputSize` and handed out
// decoded.
class GzipSource {
 public:
  // Reads up to `n` compressed bytes into `buf`: their count, 0 at the end of the input, or the
  // source's error.
  using Reader = std::function<Result<size_t>(char* buf, size_t n)>;

  // With `emptyIsEnd`, an input that ends before its first byte is an empty stream; without it,
  // that is the fault "EOF". The source reads into `buffer` (`inputSize` bytes, the caller's)
  // when one is given, else into a buffer of the object's own.
  GzipSource(size_t inputSize, bool emptyIsEnd, char* buffer = nullptr);

  // Decodes into `out` (n > 0) what `source` delivers: a count above zero, 0 at the end of the
  // stream, or an error: the source's own as it was (its code kept), or a fault in the gzip data
  // (Errc::kGzip) once the bytes decoded before it have been handed out.
  Result<size_t> read(const Reader& source, char* out, size_t n);

  bool headerRead() const { return gz_.headerRead(); }

 private:
  GzipInflater gz_;
  std::unique_ptr<char[]> own_;
  char* in_;
  size_t inputSize_;
  bool emptyIsEnd_;
  std::string_view pending_;
  bool sourceEnded_ = false;
};

}  // namespace velmora
