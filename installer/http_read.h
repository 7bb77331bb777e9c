// Reading an HTTP/1.1 response from any synchronous stream: the status line and header section
// (parsed by Beast, bounded), then the body framed by Content-Length, chunked coding or the end
// of the connection, optionally gzip-decoded. Every framing line, the trailer section and the
// header section have a size limit, so a hostile server can make a read fail but never grow
// memory. Body bytes go straight from the stream into the caller's buffer.
#pragma once

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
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

// Who the bytes come from, for the messages of read failures.
struct ReadContext {
  std::string host;
  std::string url;
  std::chrono::steady_clock::duration readLimit{};
  std::chrono::steady_clock::duration requestLimit{};
};

// The text of a failed stream read; `inBody` tells the header section from the body.
std::string readErrorText(const boost::system::error_code& ec, const ReadContext& ctx, bool inBody);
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

namespace http_detail {
Result<ResponseHead> headFromParser(
    const boost::beast::http::response_parser<boost::beast::http::empty_body>& p,
    const ReadContext& ctx);
Result<int64_t> parseChunkSize(std::string_view line, const ReadContext& ctx);
}  // namespace http_detail

// Reads the final response's head, skipping interim 1xx answers. `buf` keeps what arrived after
// it. On a stream failure `streamError` holds its code (for the caller's retry decision).
template <class Stream>
Result<ResponseHead> readResponseHead(Stream& stream, boost::beast::flat_buffer& buf,
                                      const ReadContext& ctx,
                                      boost::system::error_code& streamError) {
  namespace http = boost::beast::http;
  streamError = {};
  for (int interim = 0;; ++interim) {
    http::response_parser<http::empty_body> p;
    p.header_limit(std::uint32_t(kMaxHeaderBytes));
    p.body_limit(boost::none);  // the body is read by BodyReader, not by Beast
    boost::system::error_code ec;
    try {
      http::read_header(stream, buf, p, ec);
    } catch (const std::length_error&) {
      // Beast's field storage refuses a name or value over 64 KiB.
      return errorf("malformed response from %s: header field too long", ctx.host);
    }
    if (ec == boost::asio::ssl::error::stream_truncated) {
      // Closed without a TLS close_notify: before or inside the header section.
      ec = p.got_some() ? http::error::partial_message : http::error::end_of_stream;
    }
    if (ec) {
      if (ec.category() != http::make_error_code(http::error::bad_version).category() ||
          ec == http::error::end_of_stream || ec == http::error::partial_message) {
        streamError = ec;
      }
      return Error{readErrorText(ec, ctx, false)};
    }
    const unsigned code = p.get().result_int();
    if (code >= 100 && code < 200 && code != 101) {
      if (interim + 1 >= kMaxInterimResponses) {
        return errorf("malformed response from %s: more than %d interim responses", ctx.host,
                      kMaxInterimResponses);
      }
      continue;
    }
    return http_detail::headFromParser(p, ctx);
  }
}

// The body of one response, framed as its head says.
template <class Stream>
class BodyReader {
 public:
  BodyReader(Stream& stream, boost::beast::flat_buffer& buf, const ResponseHead& head,
             ReadContext ctx)
      : stream_(stream), buf_(buf), ctx_(std::move(ctx)), keepAlive_(head.keepAlive) {
    if (head.bodyless) {
      state_ = State::kDone;
    } else if (head.chunked) {
      state_ = State::kChunkSize;
    } else if (head.contentLength >= 0) {
      state_ = head.contentLength == 0 ? State::kDone : State::kLength;
      total_ = remaining_ = head.contentLength;
    } else {
      state_ = State::kUntilClose;
      keepAlive_ = false;
    }
  }

  // Up to `n` body bytes: a positive count, 0 at the end of the body, or the error that broke
  // the body off (every later call repeats it).
  Result<size_t> read(char* out, size_t n) {
    if (failed_) return *failed_;
    Result<size_t> r = step(out, n);
    if (!r) failed_ = r.error();
    return r;
  }

  bool done() const { return state_ == State::kDone; }
  // Ended cleanly, the server keeps the connection, and nothing arrived beyond the message.
  bool reusable() const { return done() && keepAlive_ && buf_.size() == 0; }

 private:
  static constexpr const char* kChunkEnd = "chunk end";
  enum class State { kLength, kUntilClose, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone };

  Result<size_t> step(char* out, size_t n) {
    if (n == 0) return size_t(0);
    for (;;) {
      switch (state_) {
        case State::kDone:
          return size_t(0);
        case State::kLength: {
          boost::system::error_code ec;
          const size_t got = take(out, size_t(std::min<int64_t>(int64_t(n), remaining_)), ec);
          if (ec) {
            if (isEndOfStream(ec)) {
              return errorf("connection closed by %s after %d of %d body bytes", ctx_.host,
                            total_ - remaining_, total_);
            }
            return Error{readErrorText(ec, ctx_, true)};
          }
          remaining_ -= int64_t(got);
          if (remaining_ == 0) state_ = State::kDone;
          return got;
        }
        case State::kUntilClose: {
          boost::system::error_code ec;
          const size_t got = take(out, n, ec);
          if (isEndOfStream(ec)) {
            state_ = State::kDone;
            return size_t(0);
          }
          if (ec) return Error{readErrorText(ec, ctx_, true)};
          return got;
        }
        case State::kChunkSize: {
          Result<std::string_view> line = readLine(kMaxChunkLine, "chunk size line");
          if (!line) return line.error();
          Result<int64_t> size = http_detail::parseChunkSize(line.value(), ctx_);
          buf_.consume(line.value().size() + 2);
          if (!size) return size.error();
          if (size.value() == 0) {
            state_ = State::kTrailer;
          } else {
            remaining_ = size.value();
            state_ = State::kChunkData;
          }
          break;
        }
        case State::kChunkData: {
          boost::system::error_code ec;
          const size_t got = take(out, size_t(std::min<int64_t>(int64_t(n), remaining_)), ec);
          if (ec) return chunkedFailure(ec);
          remaining_ -= int64_t(got);
          if (remaining_ == 0) state_ = State::kChunkEnd;
          return got;
        }
        case State::kChunkEnd: {
          Result<std::string_view> line = readLine(0, kChunkEnd);
          if (!line) return line.error();
          buf_.consume(2);
          state_ = State::kChunkSize;
          break;
        }
        case State::kTrailer: {
          const size_t left =
              trailerBytes_ >= kMaxTrailerBytes ? 0 : kMaxTrailerBytes - trailerBytes_;
          Result<std::string_view> line = readLine(left, "trailer section", kMaxTrailerBytes);
          if (!line) return line.error();
          const size_t len = line.value().size();
          const bool colon = line.value().find(':') != std::string_view::npos;
          buf_.consume(len + 2);
          if (len == 0) {
            state_ = State::kDone;
            return size_t(0);
          }
          trailerBytes_ += len + 2;
          if (!colon) return errorf("malformed response from %s: bad trailer field", ctx_.host);
          if (++trailerFields_ > kMaxTrailerFields) {
            return errorf("malformed response from %s: more than %d trailer fields", ctx_.host,
                          kMaxTrailerFields);
          }
          break;
        }
      }
    }
  }

  // Buffered bytes first, then one read from the stream straight into `out`.
  size_t take(char* out, size_t n, boost::system::error_code& ec) {
    ec = {};
    if (buf_.size() > 0) {
      const size_t k = std::min(n, buf_.size());
      std::memcpy(out, buf_.data().data(), k);
      buf_.consume(k);
      return k;
    }
    return stream_.read_some(boost::asio::buffer(out, n), ec);
  }

  // A framing line of at most `limit` bytes before its CRLF, left in the buffer (the caller
  // consumes it with its CRLF).
  Result<std::string_view> readLine(size_t limit, const char* what, size_t shownLimit = 0) {
    for (;;) {
      const std::string_view have(static_cast<const char*>(buf_.data().data()), buf_.size());
      const size_t crlf = have.find("\r\n");
      if (crlf != std::string_view::npos) {
        if (crlf > limit) break;
        return have.substr(0, crlf);
      }
      if (have.size() >= limit + 2) break;
      boost::system::error_code ec;
      const size_t want = std::min<size_t>(limit + 2 - have.size(), 16384);
      const size_t got = stream_.read_some(buf_.prepare(want), ec);
      buf_.commit(got);
      if (ec) return chunkedFailure(ec).error();
    }
    if (what == kChunkEnd) {
      return errorf("malformed response from %s: chunk data longer than its size", ctx_.host);
    }
    return errorf("malformed response from %s: %s longer than %d bytes", ctx_.host, what,
                  shownLimit > 0 ? shownLimit : limit);
  }

  Result<size_t> chunkedFailure(const boost::system::error_code& ec) {
    if (isEndOfStream(ec)) {
      return errorf("connection closed by %s inside the chunked body", ctx_.host);
    }
    return Error{readErrorText(ec, ctx_, true)};
  }

  Stream& stream_;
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
template <class Stream>
class DecodedBody {
 public:
  DecodedBody(Stream& stream, boost::beast::flat_buffer& buf, const ResponseHead& head,
              ReadContext ctx, bool gzip)
      : framed_(stream, buf, head, ctx), host_(ctx.host) {
    if (gzip) {
      gzip_.emplace();
      in_ = std::make_unique<char[]>(kGzipInput);
    }
  }

  Result<size_t> read(char* out, size_t n) {
    if (!gzip_) return framed_.read(out, n);
    if (n == 0) return size_t(0);
    for (;;) {
      if (pending_.empty() && !srcEnd_) {
        Result<size_t> r = framed_.read(in_.get(), kGzipInput);
        if (!r) return r.error();
        if (r.value() == 0) {
          srcEnd_ = true;
        } else {
          pending_ = std::string_view(in_.get(), r.value());
        }
      }
      if (pending_.empty() && srcEnd_) {
        // What the decoder still holds goes out before the end is judged.
        Result<GzipInflater::Progress> rest = gzip_->inflate({}, {out, n});
        if (!rest) return errorf("bad gzip body from %s: %v", host_, rest.error());
        if (rest.value().produced > 0) return rest.value().produced;
        if (!gzipInputSeen_) return size_t(0);  // an empty body
        Status s = gzip_->finish();
        if (!s) return errorf("bad gzip body from %s: %v", host_, s.error());
        return size_t(0);
      }
      gzipInputSeen_ = true;
      Result<GzipInflater::Progress> r = gzip_->inflate(pending_, {out, n});
      if (!r) return errorf("bad gzip body from %s: %v", host_, r.error());
      pending_.remove_prefix(r.value().consumed);
      if (r.value().produced > 0) return r.value().produced;
      if (r.value().consumed == 0) {
        return errorf("bad gzip body from %s: %v", host_, Error{"the decoder made no progress"});
      }
    }
  }

  bool reusable() const { return framed_.reusable(); }

 private:
  static constexpr size_t kGzipInput = 65536;
  BodyReader<Stream> framed_;
  std::string host_;
  std::optional<GzipInflater> gzip_;
  bool gzipInputSeen_ = false;
  std::unique_ptr<char[]> in_;
  std::string_view pending_;
  bool srcEnd_ = false;
};

}  // namespace velmora
