// Feeds arbitrary bytes to the client's response reading code, as a server would send them:
// status line, header section, the body framed by Content-Length, chunked coding or the end of
// the stream, and gzip decoding when the response says so. The first input byte sets how many
// bytes each stream read delivers, so that framing lines split across reads are exercised.
//
// Built by hand until the fuzz targets have their build rules (from the source tree, after a
// configure of build/default for build_config.h):
//   clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -DBOOST_ASIO_NO_DEPRECATED \
//     -Iinstaller -Ibuild/default/generated fuzz/http_response_fuzzer.cc installer/http_read.cc \
//     installer/gzip_inflate.cc installer/timeout_conn.cc installer/text.cc installer/error.cc \
//     -lz -lssl -lcrypto -o http_response_fuzzer
//   ASAN_OPTIONS=quarantine_size_mb=16 ./http_response_fuzzer -rss_limit_mb=256 -timeout=10 \
//     -max_total_time=60 CORPUS_COPY fuzz/corpus/http_response
#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "http_read.h"

namespace {

class MemoryStream final : public velmora::ByteStream {
 public:
  MemoryStream(std::string_view data, size_t piece) : data_(data), piece_(piece) {}

  size_t readSome(char* out, size_t n, boost::system::error_code& ec) override {
    ec = {};
    if (data_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const size_t k = std::min({n, piece_, data_.size()});
    std::memcpy(out, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const size_t kPieces[] = {1, 2, 3, 7, 64, 512, 4096, 65536};
  const size_t piece = kPieces[data[0] % 8];
  MemoryStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  velmora::ReadContext ctx{"fuzz.example", "https://fuzz.example/f", std::chrono::seconds(120),
                           std::chrono::seconds(600)};
  boost::beast::flat_buffer buf(velmora::kReadBufferBytes);
  velmora::Result<velmora::ResponseHead> head = velmora::readResponseHead(stream, buf, ctx);
  if (!head) return 0;
  // As the transport decides it for a request that asked for gzip.
  bool gzip = false;
  for (const auto& [name, value] : head.value().fields) {
    if (velmora::toLower(name) == "content-encoding") gzip = velmora::toLower(value) == "gzip";
  }
  gzip = gzip && !head.value().bodyless;
  velmora::DecodedBody body(stream, buf, head.value(), ctx, gzip);
  static char out[65536];
  // Decoded output is bounded as the download bounds a small file.
  size_t total = 0;
  for (;;) {
    velmora::Result<size_t> r = body.read(out, sizeof out);
    if (!r || r.value() == 0) break;
    total += r.value();
    if (total > (16u << 20)) break;
  }
  return 0;
}
