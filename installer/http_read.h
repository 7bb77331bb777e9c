// Reading an HTTP/1.1 response from a synchronous byte stream: the status line and header section
// (parsed by Beast, bounded), then the body framed by Content-Length, chunked coding or the end
// of the connection, optionally gzip-decoded. Every framing line, the trailer section and the
// header section have a size limit, so a hostile server can make a read fail but never grow
// memory. Body bytes go straight from the stream into the caller's buffer, except those that came
// in one read with the header section or a framing line.
//
// The reader sees its connection as a ByteStream (the TLS stream of a connection, or an in-memory
// stream in tests). Its failures carry a code: Errc::kHttpFraming for a response that breaks
// HTTP/1.1 or a limit below, Errc::kTransferCut for a connection that ended before the message
// did, Errc::kTimeout for the read and request limits, and its errno for a failed system call;
// TLS faults carry no code.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "gzip_inflate.h"

namespace velmora {

using Header = std::vector<std::pair<std::string, std::string>>;

// Limits on what a server may send besides the body.
inline constexpr size_t kMaxHeaderBytes = 65536;  // status line and header section
inline constexpr size_t kMaxHeaderFields = 256;
inline constexpr int kMaxInterimResponses = 8;  // 1xx answers before the final one
inline constexpr size_t kMaxChunkLine = 4096;   // chunk size with its extensions
inline constexpr size_t kMaxTrailerBytes = 65536;
inline constexpr size_t kMaxTrailerFields = 256;
// The read buffer's capacity: a whole header section and what arrived with it.
inline constexpr size_t kReadBufferBytes = 2 * kMaxHeaderBytes;

// The bytes of one connection, read as Asio's synchronous streams read them.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into out[0, n) and returns how many, or sets `ec` and returns 0. The
  // end of the stream is asio::error::eof, or ssl::error::stream_truncated for a TLS connection
  // closed without close_notify.
  virtual size_t readSome(char* out, size_t n, boost::system::error_code& ec) = 0;
};

// Who the bytes come from, for the messages of read failures.
struct ReadContext {
  std::string host;
  std::string url;
  std::chrono::steady_clock::duration readLimit{};
  std::chrono::steady_clock::duration requestLimit{};
};

// The error of a failed stream read; `inBody` tells the header section from the body.
Error readError(const boost::system::error_code& ec, const ReadContext& ctx, bool inBody);
// True for the end of the stream (with or without a TLS close_notify).
bool isEndOfStream(const boost::system::error_code& ec);

struct ResponseHead {
  int statusCode = 0;
  std::string reason;
  unsigned version = 11;
  Header fields;               // as received
  int64_t contentLength = -1;  // -1: not announced
  bool chunked = false;
  bool bodyless = false;  // the header section ended the message (204, 304, length 0)
  bool keepAlive = false;
};

// Reads the final response's head, skipping interim 1xx answers. `buf` keeps what arrived after
// it. On a stream failure `streamError` holds its code (for the caller's retry decision).
Result<ResponseHead> readResponseHead(ByteStream& stream, boost::beast::flat_buffer& buf,
                                      const ReadContext& ctx,
                                      boost::system::error_code& streamError);

// The body of one response, framed as its head says. `stream` and `buf` (which holds what
// arrived after the head) must outlive the reader.
class BodyReader {
 public:
  BodyReader(ByteStream& stream, boost::beast::flat_buffer& buf, const ResponseHead& head,
             ReadContext ctx);

  // Up to `n` body bytes: a positive count, 0 at the end of the body, or the error that broke
  // the body off (every later call repeats it).
  Result<size_t> read(char* out, size_t n);

  bool done() const { return state_ == State::kDone; }
  // Ended cleanly, the server keeps the connection, and nothing arrived beyond the message.
  bool reusable() const { return done() && keepAlive_ && buf_.size() == 0; }

 private:
  enum class State { kLength, kUntilClose, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone };

  Result<size_t> step(char* out, size_t n);

  ByteStream& stream_;
  boost::beast::flat_buffer& buf_;
  ReadContext ctx_;
  bool keepAlive_;
  State state_ = State::kDone;
  int64_t total_ = 0;
  int64_t remaining_ = 0;
  size_t trailerBytes_ = 0;
  size_t trailerFields_ = 0;
  std::optional<Error> failed_;
};

// A body as the caller sees it: framed, and inflated when it arrived gzip-compressed.
class DecodedBody {
 public:
  DecodedBody(ByteStream& stream, boost::beast::flat_buffer& buf, const ResponseHead& head,
              ReadContext ctx, bool gzip);

  // As BodyReader::read, with the decoded bytes.
  Result<size_t> read(char* out, size_t n);

  bool reusable() const { return framed_.reusable(); }

 private:
  static constexpr size_t kGzipInput = 65536;

  BodyReader framed_;
  std::string host_;
  std::optional<GzipSource> gzip_;
};

}  // namespace velmora
