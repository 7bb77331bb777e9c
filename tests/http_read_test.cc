// The response reading code on its own, over an in-memory stream that hands out a few bytes per
// read: every framing line, chunk and header section is split across reads at every position.
#include "http_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "tls_test_server.h"

namespace velmora {
namespace {

class PieceStream final : public ByteStream {
 public:
  PieceStream(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}

  size_t readSome(char* out, size_t n, boost::system::error_code& ec) override {
    ec = {};
    if (at_ == data_.size()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const size_t k = std::min({n, piece_, data_.size() - at_});
    std::memcpy(out, data_.data() + at_, k);
    at_ += k;
    return k;
  }
  bool consumed() const { return at_ == data_.size(); }

 private:
  std::string data_;
  size_t piece_;
  size_t at_ = 0;
};

struct Outcome {
  std::string body;
  std::string error;
  bool reusable = false;
};

Outcome readAll(const std::string& wire, size_t piece, bool gzip = false) {
  PieceStream stream(wire, piece);
  ReadContext ctx{"h.example", "https://h.example/f", std::chrono::seconds(120),
                  std::chrono::seconds(600)};
  boost::beast::flat_buffer buf(kReadBufferBytes);
  boost::system::error_code ec;
  Outcome out;
  Result<ResponseHead> head = readResponseHead(stream, buf, ctx, ec);
  if (!head) {
    out.error = head.message();
    return out;
  }
  DecodedBody body(stream, buf, head.value(), ctx, gzip);
  char chunk[5];  // small reads of the caller too
  for (;;) {
    Result<size_t> r = body.read(chunk, sizeof chunk);
    if (!r) {
      out.error = r.message();
      return out;
    }
    if (r.value() == 0) break;
    out.body.append(chunk, r.value());
  }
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
    for (size_t piece : {1, 2, 3, 7, 4096}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Outcome o = readAll(c.wire, piece, c.gzip);
      EXPECT_EQ(o.error, c.error);
      if (c.error.empty()) {
        EXPECT_EQ(o.body, body);
        EXPECT_EQ(o.reusable, c.reusable);
      }
    }
  }
}

TEST(HttpReadTest, BytesBeyondTheMessageMakeTheConnectionUnfitForReuse) {
  Outcome o = readAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n", 4096);
  EXPECT_EQ(o.body, "ok");
  EXPECT_FALSE(o.reusable);
  EXPECT_FALSE(readAll("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 4096)
                   .reusable);
}

}  // namespace
}  // namespace velmora
