/*
 * Wraps the ISA-L inflater. inflate hands each call's buffers to the library state, reads each
 * member's gzip header itself, then decodes the body until the library reports the final block,
 * after which further input starts a new member. A fault is stored once in error_ and returned by
 * every later call. GzipSource pulls compressed pieces from a Reader into its buffer, keeps the
 * unconsumed rest in pending_, and offers it again until output appears, calling finish only after
 * the source has ended and the decoder yields nothing more.
 */
#include "gzip_inflate.h"

#include <igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace velmora {
namespace {

// ISA-L counts in 32 bits: a larger buffer is offered only its first 4294967295 bytes, and
// Progress reports what was used, so the caller offers the rest again.
uint32_t clampSize(size_t n) {
  return uint32_t(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

// Declared only here, so users of the header need not include igzip_lib.h.
struct GzipInflater::State {
  inflate_state inflate;
  isal_gzip_header header;
};

GzipInflater::GzipInflater() : state_(std::make_unique<State>()) {
  isal_inflate_init(&state_->inflate);
  isal_gzip_header_init(&state_->header);
}

GzipInflater::~GzipInflater() = default;

void GzipInflater::fail(int code) {
  std::string text;
  switch (code) {
    case ISAL_INVALID_WRAPPER:
    case ISAL_UNSUPPORTED_METHOD:
      text = "gzip: invalid header";
      break;
    case ISAL_INCORRECT_CHECKSUM:
      // The library uses this one code for the header's CRC and for the trailer; inBody_ tells
      // which was being read.
      text = inBody_ ? "gzip: CRC-32 or length in the trailer does not match the data"
                     : "gzip: invalid header";  // the header's own checksum
      break;
    case ISAL_INVALID_BLOCK:
      text = "gzip: invalid deflate block";
      break;
    case ISAL_INVALID_SYMBOL:
      text = "gzip: invalid code in deflate data";
      break;
    case ISAL_INVALID_LOOKBACK:
      text = "gzip: back-reference before the start of the data";
      break;
    default:
      text = format("gzip: decoding failed (code %d)", code);
  }
  error_ = Error(std::move(text), Errc::kGzip);
}

Result<GzipInflater::Progress> GzipInflater::inflate(std::string_view in, std::span<char> out) {
  if (error_) return *error_;
  inflate_state& st = state_->inflate;
  const uint32_t inSize = clampSize(in.size());
  const uint32_t outSize = clampSize(out.size());
  st.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
  st.avail_in = inSize;
  st.next_out = reinterpret_cast<uint8_t*>(out.data());
  st.avail_out = outSize;
  if (inSize > 0) inputSeen_ = true;

  for (;;) {
    if (!inBody_) {
      if (memberEnded_) {
        if (st.avail_in == 0) break;  // the stream may end here, or another member follows
        // Clears the finished member's decoder state before the next header is read.
        isal_inflate_reset(&st);
        isal_gzip_header_init(&state_->header);
        memberEnded_ = false;
        magicSeen_ = 0;
      }
      if (st.avail_in == 0) break;
      // The magic bytes are checked as they come: the header reader waits for ten bytes first.
      static constexpr uint8_t kMagic[2] = {0x1f, 0x8b};
      // The bytes are only inspected, not consumed; magicSeen_ keeps the count between calls.
      for (uint32_t k = 0; magicSeen_ < 2 && k < st.avail_in; ++k, ++magicSeen_) {
        if (st.next_in[k] != kMagic[magicSeen_]) {
          fail(ISAL_INVALID_WRAPPER);
          break;
        }
      }
      if (error_) break;
      int rc = isal_read_gzip_header(&st, &state_->header);
      if (rc == ISAL_END_INPUT) break;  // the header continues in the next input
      if (rc != ISAL_DECOMP_OK) {
        fail(rc);
        break;
      }
      // Tells isal_inflate to decode the body and check the trailer's CRC-32 and length without
      // reading a header again.
      st.crc_flag = ISAL_GZIP_NO_HDR_VER;
      inBody_ = true;
    }
    const uint32_t inBefore = st.avail_in, outBefore = st.avail_out;
    int rc = isal_inflate(&st);
    if (rc != ISAL_DECOMP_OK) {
      fail(rc);
      break;
    }
    // Looping back lets input that follows the trailer begin the next member in this same call.
    if (st.block_state == ISAL_BLOCK_FINISH) {
      inBody_ = false;
      memberEnded_ = true;
      ++membersDone_;
      continue;
    }
    if (st.avail_out == 0) break;
    if (st.avail_in == inBefore && st.avail_out == outBefore) break;  // needs more input
  }
  // For example, 100 input bytes with 30 left unread gives consumed 70.
  Progress done{inSize - st.avail_in, outSize - st.avail_out};
  // Bytes decoded before a fault are handed out first; the fault comes with the next call.
  if (error_ && done.produced == 0) return *error_;
  return done;
}

Status GzipInflater::finish() const {
  if (error_) return *error_;
  if (!inputSeen_) return Error("EOF", Errc::kGzip);
  if (!memberEnded_ || inBody_) return Error("unexpected EOF", Errc::kGzip);
  return {};
}

GzipSource::GzipSource(size_t inputSize, bool emptyIsEnd, char* buffer)
    : own_(buffer != nullptr ? nullptr : new char[inputSize]),
      in_(buffer != nullptr ? buffer : own_.get()),
      inputSize_(inputSize),
      emptyIsEnd_(emptyIsEnd) {}

Result<size_t> GzipSource::read(const Reader& source, char* out, size_t n) {
  for (;;) {
    if (pending_.empty() && !sourceEnded_) {
      // New input is read only once the previous piece is fully consumed.
      Result<size_t> got = source(in_, inputSize_);
      if (!got) return got.error();
      if (got.value() == 0) {
        sourceEnded_ = true;
      } else {
        pending_ = std::string_view(in_, got.value());
      }
    }
    if (pending_.empty()) {
      // What the decoder still holds goes out before the end is judged.
      Result<GzipInflater::Progress> rest = gz_.inflate({}, {out, n});
      if (!rest) return rest.error();
      if (rest.value().produced > 0) return rest.value().produced;
      // An input that never delivered a byte returns 0 here, before finish could report "EOF".
      if (emptyIsEnd_ && !gz_.inputSeen()) return size_t(0);
      if (Status s = gz_.finish(); !s) return s.error();
      return size_t(0);
    }
    Result<GzipInflater::Progress> r = gz_.inflate(pending_, {out, n});
    if (!r) return r.error();
    pending_.remove_prefix(r.value().consumed);
    if (r.value().produced > 0) return r.value().produced;
    // Input consumed without output (a header, part of a block) loops; nothing consumed would
    // repeat the same call forever.
    if (r.value().consumed == 0) {
      return Error("gzip: the decoder made no progress", Errc::kGzip);  // never loop on one input
    }
  }
}

}  // namespace velmora
