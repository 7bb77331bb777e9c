/*
 * Drives GzipInflater through decode, which feeds compressed bytes in fixed-size input pieces,
 * collects output through a fixed-size window, and calls finish at the end as a reader at end of
 * input would. Input comes from mixedData and testing::gzipCompress; the cases use gzipCompress's
 * extra arguments for stored blocks and optional header fields. The tests check correct output for
 * many step sizes and for several concatenated members. They also check the exact message for each
 * header, block and trailer fault, along with how much data was handed out before it. A fault
 * stays once reported, and headerRead turns true only after the whole header has arrived.
 */
#include "gzip_inflate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.h"

namespace velmora {
namespace {

using velmora::testing::gzipCompress;

// Text-like and random bytes, so that both literals and long matches occur.
std::string mixedData(size_t n) {
  std::string s;
  uint32_t x = 7;
  while (s.size() < n) {
    s += "line " + std::to_string(s.size()) + " of a configuration file\n";
    for (int i = 0; i < 300; ++i) {
      // A linear congruential step. Each byte is taken from the upper bits of the state, so the
      // data does not compress well.
      x = x * 1103515245 + 12345;
      s.push_back(char(x >> 23));
    }
  }
  // The result is cut to exactly n bytes, which may end it in the middle of a line.
  s.resize(n);
  return s;
}

struct Decoded {
  std::string data;
  std::string error;  // empty: the stream ended cleanly
};

// Feeds `in` in pieces of `inStep` bytes into an output window of `outStep` bytes, re-offering
// what was not consumed, then drains and finishes as a reader at end of input would.
Decoded decode(const std::string& in, size_t inStep, size_t outStep) {
  GzipInflater gz;
  Decoded d;
  std::vector<char> out(outStep);
  size_t pos = 0;
  // The guard ends a decoder that stops making progress instead of hanging the test.
  for (int guard = 0; guard < 10'000'000; ++guard) {
    // Starting at pos re-offers every byte the previous call did not consume.
    std::string_view piece = std::string_view(in).substr(pos, inStep);
    Result<GzipInflater::Progress> r = gz.inflate(piece, out);
    if (!r) {
      d.error = r.message();
      return d;
    }
    d.data.append(out.data(), r.value().produced);
    pos += r.value().consumed;
    // The loop stops only when all input is consumed and a call produced nothing; a full output
    // window means more may still be pending.
    if (pos == in.size() && r.value().produced == 0) break;
  }
  // finish is where a stream cut before the end of its member shows up.
  if (Status s = gz.finish(); !s) d.error = s.message();
  return d;
}

TEST(GzipInflaterTest, DecodesWhateverTheStepSizes) {
  const std::string big = mixedData(700 * 1024);
  const std::string small = "a short member\n";
  struct {
    const char* what;
    std::string stream, want;
  } streams[] = {
      {"one member", gzipCompress(big), big},
      {"optional header fields", gzipCompress(small, -1, true), small},
      {"stored blocks", gzipCompress(big, 0), big},
      {"three members, one empty",
       gzipCompress(big) + gzipCompress("") + gzipCompress(small, -1, true), big + small},
  };
  struct {
    size_t in, out;
  } steps[] = {{1, 1}, {7, 13}, {3, 256 * 1024}, {64 * 1024, 1}, {1 << 20, 256 * 1024}};
  for (auto& s : streams) {
    for (auto& step : steps) {
      // Only the {1, 1} step is skipped for the large inputs, because 1 × 1 < 64 while 7 × 13 = 91
      // is not.
      if (step.in * step.out < 64 && s.want.size() > 1024) continue;  // slow and adds nothing
      SCOPED_TRACE(std::string(s.what) + ", in " + std::to_string(step.in) + ", out " +
                   std::to_string(step.out));
      Decoded d = decode(s.stream, step.in, step.out);
      EXPECT_EQ(d.error, "");
      EXPECT_TRUE(d.data == s.want) << "decoded " << d.data.size() << " of " << s.want.size();
    }
  }
}

TEST(GzipInflaterTest, TrailerChecksAndFaultsAfterTheDataBeforeThem) {
  const std::string data = mixedData(100 * 1024);
  const std::string good = gzipCompress(data);
  // The gzip trailer is a CRC-32 followed by the 4-byte length. An offset of 8 from the end hits
  // the CRC, and 4 hits the length.
  auto flipped = [&](size_t fromEnd) {
    std::string s = good;
    s[s.size() - fromEnd] ^= 0x01;
    return s;
  };
  std::string plain = "plain text, not gzip at all";
  std::string badMethod = good;
  // Byte 2 of a gzip header is the compression method, and only deflate is defined.
  badMethod[2] = 7;
  std::string badHeaderCrc = gzipCompress("x", -1, true);
  badHeaderCrc[badHeaderCrc.size() - 8 - 3 - 2] ^= 0x01;  // the header's own CRC-16
  std::string badBlock = good;
  // With no optional fields, byte 10 is the first one after the fixed header.
  badBlock[10] = char(0xff);  // the first block: reserved block type

  struct {
    const char* what;
    std::string stream;
    std::string error;
    size_t decodedBefore;  // bytes handed out before the fault
  } cases[] = {
      {"flipped CRC-32", flipped(8),
       "gzip: CRC-32 or length in the trailer does not match the data", data.size()},
      {"wrong length", flipped(4), "gzip: CRC-32 or length in the trailer does not match the data",
       data.size()},
      {"no trailer", good.substr(0, good.size() - 8), "unexpected EOF", data.size()},
      {"cut in the trailer", good.substr(0, good.size() - 3), "unexpected EOF", data.size()},
      {"cut in the header", good.substr(0, 5), "unexpected EOF", 0},
      {"empty input", "", "EOF", 0},
      {"not gzip", plain, "gzip: invalid header", 0},
      {"not deflate", badMethod, "gzip: invalid header", 0},
      {"header checksum", badHeaderCrc, "gzip: invalid header", 0},
      {"reserved block type", badBlock, "gzip: invalid deflate block", 0},
      {"garbage after a member", good + "garbage", "gzip: invalid header", data.size()},
  };
  for (auto& c : cases) {
    // Pieces of 5 bytes split the header and the trailer across calls.
    for (size_t step : {size_t(1) << 20, size_t(5)}) {
      SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
      Decoded d = decode(c.stream, step, 64 * 1024);
      EXPECT_EQ(d.error, c.error);
      EXPECT_EQ(d.data.size(), c.decodedBefore);
      // Whatever was handed out before a fault must be a prefix of the original data.
      EXPECT_TRUE(d.data == data.substr(0, d.data.size()));
    }
  }
}

TEST(GzipInflaterTest, AFaultStaysAndTheHeaderIsReportedOnceRead) {
  GzipInflater gz;
  std::vector<char> out(1024);
  std::string stream = gzipCompress("abc", -1, true);
  Result<GzipInflater::Progress> r = gz.inflate(std::string_view(stream).substr(0, 10), out);
  ASSERT_TRUE(r.ok());
  // Ten bytes cover the fixed header, but the optional fields that gzipCompress adds with true
  // have not arrived yet.
  EXPECT_FALSE(gz.headerRead());  // the name and the rest of the header are still to come
  r = gz.inflate(std::string_view(stream).substr(10), out);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(gz.headerRead());
  EXPECT_EQ(std::string(out.data(), r.value().produced), "abc");
  EXPECT_TRUE(gz.finish().ok());

  GzipInflater bad;
  EXPECT_FALSE(bad.inflate("not gzip", out).ok());
  // A valid stream offered after the fault still fails, with the first fault's message.
  Result<GzipInflater::Progress> again = bad.inflate(gzipCompress("abc"), out);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "gzip: invalid header");
  EXPECT_FALSE(bad.finish().ok());
}

}  // namespace
}  // namespace velmora
