/*
 * Reads one HTTP/1.1 response from a ByteStream in two steps. First, readResponseHead lets Beast's
 * parser consume the status line and header section through a shared flat_buffer. Then a
 * BodyReader frames the body itself by Content-Length, chunked coding or connection close.
 * Whatever arrived after the head or after a framing line stays in that buffer and is served
 * before the stream is read again. DecodedBody pulls from the BodyReader through a gzip source
 * when the body is compressed. readError turns stream error codes into messages and codes for the
 * head and the body alike.
 */
#include "http_read.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "timeout_conn.h"

namespace velmora {

namespace http = boost::beast::http;

namespace {

// A ByteStream as Beast's parser reads it (a SyncReadStream). Reads go into one buffer at a time,
// as the TLS stream's do.
class SyncReadAdapter {
 public:
  explicit SyncReadAdapter(ByteStream& stream) : stream_(stream) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    // Only the first non-empty buffer of the sequence is filled. A sequence with no room returns 0
    // and no error, as Asio's read_some does for empty buffers.
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      const net::mutable_buffer b(*it);
      if (b.size() > 0) return stream_.readSome(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  // This is the throwing overload that the SyncReadStream concept also asks for.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  ByteStream& stream_;
};

// Copies the final head out of the parser. A Content-Length is taken only when the body is not
// chunked.
Result<ResponseHead> headFromParser(const http::response_parser<http::empty_body>& p,
                                    const ReadContext& ctx) {
  const auto& msg = p.get();
  ResponseHead head;
  head.statusCode = int(msg.result_int());
  head.reason = std::string(msg.reason());
  head.version = msg.version();
  for (const auto& f : msg) {
    // The count is checked before each field is added, so the 257th field fails the head.
    if (head.fields.size() >= kMaxHeaderFields) {
      return errorf(Errc::kHttpFraming, "malformed response from %s: more than %d header fields",
                    ctx.host, kMaxHeaderFields);
    }
    head.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  head.chunked = p.chunked();
  head.keepAlive = p.keep_alive();
  if (!head.chunked && p.content_length()) {
    const std::uint64_t length = *p.content_length();
    // contentLength is signed so that -1 can mean unknown, so larger announced lengths are
    // refused.
    if (length > std::uint64_t(std::numeric_limits<int64_t>::max())) {
      return errorf(Errc::kHttpFraming,
                    "malformed response from %s: Content-Length %d is too large", ctx.host, length);
    }
    head.contentLength = int64_t(length);
  }
  // The parser is done after the header section when the head itself ends the message (204, 304, a
  // length of 0), and the length is then 0.
  head.bodyless = p.is_done();
  if (head.bodyless && head.contentLength < 0) head.contentLength = 0;
  return head;
}

// Reads the hex size at the start of a chunk line. For example, "1A;ext" and "1a \t;x" both give
// 26, while "", "G" and "1A x" fail.
Result<int64_t> parseChunkSize(std::string_view line, const ReadContext& ctx) {
  int64_t size = 0;
  size_t i = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    // Past max >> 4, the next shift would overflow. At exactly max >> 4, size * 16 + 15 equals the
    // maximum.
    if (size > (std::numeric_limits<int64_t>::max() >> 4)) {
      return errorf(Errc::kHttpFraming, "malformed response from %s: chunk size too large",
                    ctx.host);
    }
    size = size * 16 + digit;
  }
  if (i == 0) {
    return errorf(Errc::kHttpFraming, "malformed response from %s: bad chunk size line", ctx.host);
  }
  // What may follow the size: blanks, then extensions, which are ignored.
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] != ';') {
    return errorf(Errc::kHttpFraming, "malformed response from %s: bad chunk size line", ctx.host);
  }
  return size;
}

// Buffered bytes first, then one read from the stream straight into `out`.
size_t take(ByteStream& stream, boost::beast::flat_buffer& buf, char* out, size_t n,
            error_code& ec) {
  // When bytes are buffered, only they are returned, even if there are fewer than `n`, so such a
  // call never waits on the stream.
  ec = {};
  if (buf.size() > 0) {
    const size_t k = std::min(n, buf.size());
    std::memcpy(out, buf.data().data(), k);
    buf.consume(k);
    return k;
  }
  return stream.readSome(out, n, ec);
}

Error chunkedFailure(const error_code& ec, const ReadContext& ctx) {
  if (isEndOfStream(ec)) {
    return errorf(Errc::kTransferCut, "connection closed by %s inside the chunked body", ctx.host);
  }
  return readError(ec, ctx, true);
}

// A framing line of at most `limit` bytes before its CRLF, left in the buffer (the caller
// consumes it with its CRLF). `what` names the line in the error of one that is too long, with
// `shownLimit` as its limit when that is not `limit`; null stands for the CRLF that ends a chunk's
// data.
Result<std::string_view> readLine(ByteStream& stream, boost::beast::flat_buffer& buf,
                                  const ReadContext& ctx, size_t limit, const char* what,
                                  size_t shownLimit = 0) {
  // The view points into `buf`, so callers inspect it before they consume or prepare.
  for (;;) {
    const std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
    const size_t crlf = have.find("\r\n");
    if (crlf != std::string_view::npos) {
      // A CRLF found past the limit still makes the line too long. With limit 0, the next two
      // bytes must be CRLF.
      if (crlf > limit) break;
      return have.substr(0, crlf);
    }
    // Once limit + 2 bytes are held with no CRLF, no allowed line can end in them.
    if (have.size() >= limit + 2) break;
    error_code ec;
    // Each read asks only for what could complete the longest allowed line, at most 16 KiB.
    const size_t want = std::min<size_t>(limit + 2 - have.size(), 16384);
    const net::mutable_buffer space = buf.prepare(want);
    const size_t got = stream.readSome(static_cast<char*>(space.data()), space.size(), ec);
    buf.commit(got);
    if (ec) return chunkedFailure(ec, ctx);
  }
  if (what == nullptr) {
    return errorf(Errc::kHttpFraming, "malformed response from %s: chunk data longer than its size",
                  ctx.host);
  }
  return errorf(Errc::kHttpFraming, "malformed response from %s: %s longer than %d bytes", ctx.host,
                what, shownLimit > 0 ? shownLimit : limit);
}

}  // namespace

bool isEndOfStream(const error_code& ec) {
  return ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
         ec == http::error::end_of_stream;
}

// Maps a stream error to an Errc and a message. Deadlines come first, then connection ends, header
// limits, Beast's parse errors, errno values, and finally TLS and other faults with no code.
Error readError(const error_code& ec, const ReadContext& ctx, bool inBody) {
  if (ec == ConnErrc::kReadTimeout) {
    return errorf(Errc::kTimeout, "read from %s: nothing received for %s", ctx.host,
                  durationText(ctx.readLimit));
  }
  if (ec == ConnErrc::kRequestDeadline) {
    const std::string limit = durationText(ctx.requestLimit);
    if (inBody) {
      return errorf(Errc::kTimeout, "%s: body not complete within the %s request limit", ctx.url,
                    limit);
    }
    return errorf(Errc::kTimeout, "%s: no response headers within the %s request limit", ctx.url,
                  limit);
  }
  // Here the connection ended before any header byte; a cut inside the head comes as
  // partial_message.
  if (ec == http::error::end_of_stream || ec == net::error::eof) {
    return errorf(Errc::kTransferCut, "connection closed by %s before a response", ctx.host);
  }
  if (ec == http::error::partial_message) {
    return errorf(Errc::kTransferCut, "connection closed by %s inside the response headers",
                  ctx.host);
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return errorf(Errc::kHttpFraming,
                  "malformed response from %s: header section longer than %d bytes", ctx.host,
                  kMaxHeaderBytes);
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return errorf(Errc::kHttpFraming, "malformed response from %s: %s", ctx.host, ec.message());
  }
  // The errno value is carried over into the generic category so that callers can compare it with
  // std::errc.
  if (ec.category() == boost::system::system_category()) {
    return errorf(std::error_code(ec.value(), std::generic_category()), "read from %s: %s",
                  ctx.host, errnoText(ec.value()));
  }
  // Without a code: std::error_code's view of Asio's other categories would cost about 5 KB of
  // code, for faults nothing decides on.
  if (ec.category() == net::error::get_ssl_category() ||
      ec.category() == net::ssl::error::get_stream_category()) {
    return errorf("read from %s: TLS: %s", ctx.host, ec.message());
  }
  return errorf("read from %s: %s", ctx.host, ec.message());
}

Result<ResponseHead> readResponseHead(ByteStream& stream, boost::beast::flat_buffer& buf,
                                      const ReadContext& ctx, error_code& streamError) {
  streamError = {};
  SyncReadAdapter in(stream);
  // Each pass uses a fresh parser for the next response head, while `buf` keeps the bytes beyond
  // the head just parsed.
  for (int interim = 0;; ++interim) {
    http::response_parser<http::empty_body> p;
    p.header_limit(std::uint32_t(kMaxHeaderBytes));
    p.body_limit(boost::none);  // the body is read by BodyReader, not by Beast
    error_code ec;
    try {
      http::read_header(in, buf, p, ec);
    } catch (const std::length_error&) {
      // Beast's field storage refuses a name or value over 64 KiB.
      return errorf(Errc::kHttpFraming, "malformed response from %s: header field too long",
                    ctx.host);
    }
    // This tells a connection cut before any head byte from one cut inside the head.
    if (ec == net::ssl::error::stream_truncated) {
      // Closed without a TLS close_notify: before or inside the header section.
      ec = p.got_some() ? http::error::partial_message : http::error::end_of_stream;
    }
    if (ec) {
      // streamError is left empty for Beast's parse errors, so the caller sees only transport
      // failures and cut connections.
      if (ec.category() != http::make_error_code(http::error::bad_version).category() ||
          ec == http::error::end_of_stream || ec == http::error::partial_message) {
        streamError = ec;
      }
      return readError(ec, ctx, false);
    }
    const unsigned code = p.get().result_int();
    // 101 is returned as final because the protocol changes after it.
    if (code >= 100 && code < 200 && code != 101) {
      // With kMaxInterimResponses of 8, seven 1xx answers are skipped and the eighth in a row
      // fails the read.
      if (interim + 1 >= kMaxInterimResponses) {
        return errorf(Errc::kHttpFraming,
                      "malformed response from %s: more than %d interim responses", ctx.host,
                      kMaxInterimResponses);
      }
      continue;
    }
    return headFromParser(p, ctx);
  }
}

// Picks the framing from the head. A body that runs until close clears keepAlive_, because the end
// of the connection is what marks the end of the body.
BodyReader::BodyReader(ByteStream& stream, boost::beast::flat_buffer& buf, const ResponseHead& head,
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

// The first error is kept in failed_ and returned by every later call without touching the stream.
Result<size_t> BodyReader::read(char* out, size_t n) {
  if (failed_) return *failed_;
  Result<size_t> r = step(out, n);
  if (!r) failed_ = r.error();
  return r;
}

// States that only consume framing (a size line, a chunk's CRLF, trailer lines) loop on. Each
// return is either data, the end of the body, or an error.
Result<size_t> BodyReader::step(char* out, size_t n) {
  if (n == 0) return size_t(0);
  for (;;) {
    switch (state_) {
      case State::kDone:
        return size_t(0);
      case State::kLength: {
        error_code ec;
        const size_t got =
            take(stream_, buf_, out, size_t(std::min<int64_t>(int64_t(n), remaining_)), ec);
        if (ec) {
          // The message counts what arrived, for example "after 300 of 1000 body bytes".
          if (isEndOfStream(ec)) {
            return errorf(Errc::kTransferCut, "connection closed by %s after %d of %d body bytes",
                          ctx_.host, total_ - remaining_, total_);
          }
          return readError(ec, ctx_, true);
        }
        remaining_ -= int64_t(got);
        if (remaining_ == 0) state_ = State::kDone;
        return got;
      }
      case State::kUntilClose: {
        error_code ec;
        const size_t got = take(stream_, buf_, out, n, ec);
        // Here the stream's end is the normal end of the body.
        if (isEndOfStream(ec)) {
          state_ = State::kDone;
          return size_t(0);
        }
        if (ec) return readError(ec, ctx_, true);
        return got;
      }
      case State::kChunkSize: {
        Result<std::string_view> line =
            readLine(stream_, buf_, ctx_, kMaxChunkLine, "chunk size line");
        if (!line) return line.error();
        Result<int64_t> size = parseChunkSize(line.value(), ctx_);
        // The line is consumed after parsing because its view points into `buf`.
        buf_.consume(line.value().size() + 2);
        if (!size) return size.error();
        // A chunk of size 0 ends the data and starts the trailer section.
        if (size.value() == 0) {
          state_ = State::kTrailer;
        } else {
          remaining_ = size.value();
          state_ = State::kChunkData;
        }
        break;
      }
      case State::kChunkData: {
        error_code ec;
        const size_t got =
            take(stream_, buf_, out, size_t(std::min<int64_t>(int64_t(n), remaining_)), ec);
        if (ec) return chunkedFailure(ec, ctx_);
        remaining_ -= int64_t(got);
        if (remaining_ == 0) state_ = State::kChunkEnd;
        return got;
      }
      case State::kChunkEnd: {
        Result<std::string_view> line = readLine(stream_, buf_, ctx_, 0, nullptr);
        if (!line) return line.error();
        buf_.consume(2);
        state_ = State::kChunkSize;
        break;
      }
      case State::kTrailer: {
        // `left` is the trailer budget still unused across all lines, so the error states the
        // total, kMaxTrailerBytes.
        const size_t left =
            trailerBytes_ >= kMaxTrailerBytes ? 0 : kMaxTrailerBytes - trailerBytes_;
        Result<std::string_view> line =
            readLine(stream_, buf_, ctx_, left, "trailer section", kMaxTrailerBytes);
        if (!line) return line.error();
        const size_t len = line.value().size();
        const bool colon = line.value().find(':') != std::string_view::npos;
        buf_.consume(len + 2);
        // An empty line ends the trailer and the message.
        if (len == 0) {
          state_ = State::kDone;
          return size_t(0);
        }
        // Each field's CRLF counts against the budget as well.
        trailerBytes_ += len + 2;
        if (!colon) {
          return errorf(Errc::kHttpFraming, "malformed response from %s: bad trailer field",
                        ctx_.host);
        }
        if (++trailerFields_ > kMaxTrailerFields) {
          return errorf(Errc::kHttpFraming,
                        "malformed response from %s: more than %d trailer fields", ctx_.host,
                        kMaxTrailerFields);
        }
        break;
      }
    }
  }
}

DecodedBody::DecodedBody(ByteStream& stream, boost::beast::flat_buffer& buf,
                         const ResponseHead& head, ReadContext ctx, bool gzip)
    : framed_(stream, buf, head, ctx), host_(ctx.host) {
  if (gzip) gzip_.emplace(kGzipInput, true);  // an empty body is an empty body
}

Result<size_t> DecodedBody::read(char* out, size_t n) {
  if (!gzip_) return framed_.read(out, n);
  if (n == 0) return size_t(0);
  // The gzip source pulls compressed bytes through framed_.read. Framing errors pass through
  // unchanged, and only gzip errors gain the host in their message.
  Result<size_t> r =
      gzip_->read([this](char* buf, size_t len) { return framed_.read(buf, len); }, out, n);
  if (!r && r.error().code == Errc::kGzip) {
    return errorf("bad gzip body from %s: %v", host_, r.error());
  }
  return r;
}

}  // namespace velmora
