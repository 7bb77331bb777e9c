// The response reading code on its own, over an in-memory stream that hands out a few bytes per
// read: every framing line, chunk and header section is split across reads at every position.
#include "http_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "timeout_conn.h"
#include "tls_test_server.h"

namespace velmora {
namespace {

// Hands out `data` `piece` bytes at a time, then fails every read with `end`.
class PieceStream final : public ByteStream {
 public:
  // The default end code is EOF; the other tests pass TLS truncation, time limits or a reset to
  // check how each is classified.
  PieceStream(std::string data, size_t piece,
              boost::system::error_code end = boost::asio::error::eof)
      : data_(std::move(data)), piece_(piece), end_(end) {}

  size_t readSome(char* out, size_t n, boost::system::error_code& ec) override {
    ec = {};
    if (at_ == data_.size()) {
      ec = end_;
      return 0;
    }
    // Each call returns at most the piece size, so with a piece of 1 every framing token is split
    // across calls.
    const size_t k = std::min({n, piece_, data_.size() - at_});
    std::memcpy(out, data_.data() + at_, k);
    at_ += k;
    return k;
  }
  bool consumed() const { return at_ == data_.size(); }

 private:
  std::string data_;
  size_t piece_;
  boost::system::error_code end_;
  size_t at_ = 0;
};

struct Outcome {
  std::string body;
  std::string error;
  std::error_code code;
  bool reusable = false;
};

Outcome readAll(const std::string& wire, size_t piece, bool gzip = false,
                boost::system::error_code end = boost::asio::error::eof) {
  PieceStream stream(wire, piece, end);
  // Host, URL, a 120 s read limit and a 600 s request limit; the expected messages in the tests
  // quote these values.
  ReadContext ctx{"h.example", "https://h.example/f", std::chrono::seconds(120),
                  std::chrono::seconds(600)};
  boost::beast::flat_buffer buf(kReadBufferBytes);
  Outcome out;
  Result<ResponseHead> head = readResponseHead(stream, buf, ctx);
  if (!head) {
    out.error = head.message();
    out.code = head.error().code;
    return out;
  }
  // The body reader takes the same buffer, so bytes read past the head are used before any new
  // read.
  DecodedBody body(stream, buf, head.value(), ctx, gzip);
  // Five bytes per read also splits the caller's side into small steps.
  char chunk[5];  // small reads of the caller too
  for (;;) {
    Result<size_t> r = body.read(chunk, sizeof chunk);
    if (!r) {
      out.error = r.message();
      out.code = r.error().code;
      return out;
    }
    // A read of zero bytes marks the end of the body.
    if (r.value() == 0) break;
    out.body.append(chunk, r.value());
  }
  // Reusability is only known once the body has been read to its end.
  out.reusable = body.reusable();
  return out;
}

TEST(HttpReadTest, FramingSplitAtEveryPosition) {
  const std::string body = "hello velmora\n";
  struct Case {
    std::string name, wire, error;
    bool reusable;
    bool gzip = false;
  };
  // In the chunked case the extension "a=b" is ignored, and the size "b " means 11 bytes, so 3 +
  // 11 = 14 body bytes. In "chunk without its CRLF", "0" appears where the CRLF after 14 bytes
  // should be. "until close" has no length, so the connection cannot be reused. For gzip,
  // Content-Length counts the compressed bytes.
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n" + body, "", true},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\r\nhel\r\nb \r\nlo velmora\n\r\n"
       "0\r\nX-T: 1\r\n\r\n",
       "", true},
      {"until close", "HTTP/1.0 200 OK\r\n\r\n" + body, "", false},
      {"interim then final",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n" + body, "",
       true},
      {"gzip",
       "HTTP/1.1 200 OK\r\nContent-Length: " +
           std::to_string(velmora::testing::gzipCompress(body).size()) + "\r\n\r\n" +
           velmora::testing::gzipCompress(body),
       "", true, true},
      {"short length", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + body,
       "connection closed by h.example after 14 of 20 body bytes", false},
      {"chunk without its CRLF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\ne\r\n" + body + "0\r\n\r\n",
       "malformed response from h.example: chunk data longer than its size", false},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "malformed response from h.example: bad chunk size line", false},
      {"truncated gzip",
       "HTTP/1.1 200 OK\r\n\r\n" + velmora::testing::gzipCompress(body).substr(0, 12),
       "bad gzip body from h.example: unexpected EOF", false, true},
      {"headers cut off", "HTTP/1.1 200 OK\r\nContent-Le",
       "connection closed by h.example inside the response headers", false},
      {"nothing at all", "", "connection closed by h.example before a response", false},
  };
  for (const Case& c : cases) {
    // Pieces of 1, 2, 3 and 7 bytes split lines at every offset, while 4096 delivers each response
    // whole.
    for (size_t piece : {1, 2, 3, 7, 4096}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Outcome o = readAll(c.wire, piece, c.gzip);
      EXPECT_EQ(o.error, c.error);
      // Body and reusability are compared only for cases meant to succeed.
      if (c.error.empty()) {
        EXPECT_EQ(o.body, body);
        EXPECT_EQ(o.reusable, c.reusable);
      }
    }
  }
}

TEST(HttpReadTest, BytesBeyondTheMessageMakeTheConnectionUnfitForReuse) {
  // The extra bytes arrive with the body in one read and sit in the buffer, so the connection
  // cannot be reused.
  Outcome o = readAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n", 4096);
  EXPECT_EQ(o.body, "ok");
  EXPECT_FALSE(o.reusable);
  // "Connection: close" also rules out reuse, even though the body was exact.
  EXPECT_FALSE(readAll("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 4096)
                   .reusable);
}

const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// What kind of fault each failure is, as the code says it, beside its text: framing faults, a
// connection that ended early (with or without a TLS close_notify), the two time limits, and a
// system error passed on.
TEST(HttpReadTest, FailuresCarryTheirKind) {
  using boost::system::error_code;
  const error_code eof = boost::asio::error::eof;
  // Boost.Asio's SSL stream reports stream_truncated when the peer closes without close_notify;
  // here it is classed the same as a plain EOF.
  const error_code truncated = boost::asio::ssl::error::stream_truncated;
  const error_code readLimit = ConnErrc::kReadTimeout;
  const error_code requestLimit = ConnErrc::kRequestDeadline;
  const error_code reset(ECONNRESET, boost::system::system_category());
  const std::string lengthHead = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nhello";
  struct Case {
    std::string name, wire;
    error_code end;
    std::string error;
    std::error_code code;
  };
  // The request limit is reported differently for the head and the body, while the read limit uses
  // one message for both. 9223372036854775808 is 2^63, one more than the largest signed 64-bit
  // value. The 17 hex digits of the chunk size give 8 × 16^16 = 2^67.
  const std::vector<Case> cases = {
      {"nothing", "", eof, "connection closed by h.example before a response", Errc::kTransferCut},
      {"nothing, no close_notify", "", truncated,
       "connection closed by h.example before a response", Errc::kTransferCut},
      {"head cut, no close_notify", "HTTP/1.1 200 OK\r\n", truncated,
       "connection closed by h.example inside the response headers", Errc::kTransferCut},
      {"length cut, no close_notify", lengthHead, truncated,
       "connection closed by h.example after 5 of 20 body bytes", Errc::kTransferCut},
      {"chunk size line cut", kChunked + "1", eof,
       "connection closed by h.example inside the chunked body", Errc::kTransferCut},
      {"chunk data cut", kChunked + "10\r\nshort", eof,
       "connection closed by h.example inside the chunked body", Errc::kTransferCut},
      {"trailer cut", kChunked + "0\r\nX-T: 1", eof,
       "connection closed by h.example inside the chunked body", Errc::kTransferCut},
      {"read limit in the head", "HTTP/1.1 200 OK\r\n", readLimit,
       "read from h.example: nothing received for 120 s", Errc::kTimeout},
      {"read limit in a chunk", kChunked + "10\r\nshort", readLimit,
       "read from h.example: nothing received for 120 s", Errc::kTimeout},
      {"request limit in the head", "HTTP/1.1 200", requestLimit,
       "https://h.example/f: no response headers within the 600 s request limit", Errc::kTimeout},
      {"request limit in the body", lengthHead, requestLimit,
       "https://h.example/f: body not complete within the 600 s request limit", Errc::kTimeout},
      {"reset in a body until close", "HTTP/1.0 200 OK\r\n\r\nabc", reset,
       "read from h.example: connection reset by peer",
       std::make_error_code(std::errc::connection_reset)},
      {"bad version", "\x16\x03\x01garbage\r\n\r\n", eof,
       "malformed response from h.example: bad version", Errc::kHttpFraming},
      {"Content-Length over 2^63 - 1",
       "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", eof,
       "malformed response from h.example: Content-Length 9223372036854775808 is too large",
       Errc::kHttpFraming},
      {"chunk size over 2^63 - 1", kChunked + "80000000000000000\r\n", eof,
       "malformed response from h.example: chunk size too large", Errc::kHttpFraming},
      {"trailer field without a colon", kChunked + "0\r\nX-T\r\n\r\n", eof,
       "malformed response from h.example: bad trailer field", Errc::kHttpFraming},
  };
  for (const Case& c : cases) {
    for (size_t piece : {1, 7, 4096}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Outcome o = readAll(c.wire, piece, false, c.end);
      EXPECT_EQ(o.error, c.error);
      // The code's message is printed alongside, so a mismatch shows which error came back.
      EXPECT_EQ(o.code, c.code) << o.code.message();
    }
  }
}

std::string repeated(int n, const std::string& s) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each of the reader's own limits on what a server sends besides the body, met exactly and then
// exceeded by one. (The header section's byte limit is Beast's, and where it bites depends on how
// the bytes arrive.)
TEST(HttpReadTest, LimitsHoldToTheByte) {
  const std::string body = "hello velmora\n";
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string length = "Content-Length: 14\r\n";
  const std::string chunkedBody = "e\r\n" + body + "\r\n0\r\n";
  // A field line of `n` bytes before its CRLF.
  auto field = [](size_t n) { return "X: " + std::string(n - 3, 'v') + "\r\n"; };
  // A chunk-size line of `n` bytes before its CRLF, for the body above.
  auto sizeLine = [&](size_t n) {
    // "e;" plus n - 2 extension bytes makes a size line of exactly n bytes; "e" is the 14-byte
    // body.
    return kChunked + "e;" + std::string(n - 2, 'x') + "\r\n" + body + "\r\n0\r\n\r\n";
  };
  // Each field gets its own name, so none of them is merged as a repeat.
  auto fields = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": 1\r\n";
    return out;
  };
  struct Case {
    std::string name, atLimit, overLimit, error;
  };
  const std::vector<Case> cases = {
      {"header fields", status + length + fields(255) + "\r\n" + body,
       status + length + fields(256) + "\r\n" + body, "more than 256 header fields"},
      // Eight answers in all at most, the final one included.
      {"interim answers",
       repeated(kMaxInterimResponses - 1, "HTTP/1.1 100 Continue\r\n\r\n") + status + length +
           "\r\n" + body,
       repeated(kMaxInterimResponses, "HTTP/1.1 100 Continue\r\n\r\n") + status + length + "\r\n" +
           body,
       "more than 8 interim responses"},
      {"chunk-size line", sizeLine(kMaxChunkLine), sizeLine(kMaxChunkLine + 1),
       "chunk size line longer than 4096 bytes"},
      {"trailer fields", kChunked + chunkedBody + repeated(256, "A: 1\r\n") + "\r\n",
       kChunked + chunkedBody + repeated(257, "A: 1\r\n") + "\r\n", "more than 256 trailer fields"},
      {"trailer section bytes", kChunked + chunkedBody + field(kMaxTrailerBytes) + "\r\n",
       kChunked + chunkedBody + field(kMaxTrailerBytes + 1) + "\r\n",
       "trailer section longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {1, 4096}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Outcome at = readAll(c.atLimit, piece);
      EXPECT_EQ(at.error, "");
      EXPECT_EQ(at.body, body);
      // A response exactly at a limit is still complete and leaves the connection fit for reuse.
      EXPECT_TRUE(at.reusable);
      Outcome over = readAll(c.overLimit, piece);
      EXPECT_EQ(over.error, "malformed response from h.example: " + c.error);
      // Every limit that is exceeded is reported as a framing fault.
      EXPECT_EQ(over.code, Errc::kHttpFraming);
    }
  }
}

}  // namespace
}  // namespace velmora
