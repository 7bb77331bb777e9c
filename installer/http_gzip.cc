/*
 * Inflates gzip-coded bytes piece by piece into caller buffers, treating concatenated gzip members
 * as one stream. State holds the zlib stream and whether decoding sits between members. decode is
 * called with successive input pieces, and finish is called once the input ends.
 */
#include "http_gzip.h"

#include <zlib.h>

#include <algorithm>

namespace velmora {

struct GzipDecoder::State {
  z_stream zs{};
  bool ok = false;
  bool betweenMembers = true;  // no member started yet, or the last one ended
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  // 16 + MAX_WBITS makes zlib accept only the gzip wrapper. A failed setup is kept in `ok`, and
  // every later decode reports it.
  state_->ok = inflateInit2(&state_->zs, 16 + MAX_WBITS) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (state_->ok) inflateEnd(&state_->zs);
}

Result<size_t> GzipDecoder::decode(std::string_view& in, char* out, size_t n) {
  State& s = *state_;
  if (!s.ok) return Error{"cannot set up the decoder"};
  size_t produced = 0;
  while (!in.empty() && produced < n) {
    if (s.betweenMembers) {
      // zlib stops at a member's end, so the next member starts from a reset state.
      if (inflateReset(&s.zs) != Z_OK) return Error{"cannot reset the decoder"};
      s.betweenMembers = false;
    }
    s.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    // avail_in and avail_out are uInt, so each pass is capped at 1 GiB and the loop covers the
    // rest.
    s.zs.avail_in = uInt(std::min<size_t>(in.size(), 1u << 30));
    s.zs.next_out = reinterpret_cast<Bytef*>(out + produced);
    s.zs.avail_out = uInt(std::min<size_t>(n - produced, 1u << 30));
    const uInt inBefore = s.zs.avail_in;
    const uInt outBefore = s.zs.avail_out;
    const int ret = inflate(&s.zs, Z_NO_FLUSH);
    in.remove_prefix(inBefore - s.zs.avail_in);
    produced += outBefore - s.zs.avail_out;
    if (ret == Z_STREAM_END) {
      s.betweenMembers = true;
    } else if (ret == Z_BUF_ERROR) {
      break;  // needs more input or more room
    } else if (ret != Z_OK) {
      return errorf("%s", s.zs.msg != nullptr ? s.zs.msg : "invalid data");
    }
  }
  return produced;
}

Status GzipDecoder::finish() const {
  if (!state_->betweenMembers) return Error{"data ends inside a member"};
  return {};
}

}  // namespace velmora
