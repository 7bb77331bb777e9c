// What a download reports as it goes. The download unit and the units over it print nothing:
// their caller gives a sink and turns the events into what it shows (the installer's console
// lines, the release check's report), or follows the file as it grows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "error.h"

namespace velmora {

struct Mirror {
  std::string label;  // as printed: "CDN", "服务器"
  std::string base;   // origin followed by the mirror path, without a trailing "/"
};

struct DownloadEvent {
  enum Kind {
    kReused,        // a complete file that matched its digest in an earlier run is used as it is
    kAttempt,       // an attempt at `mirror` begins
    kContinued,     // the mirror agreed to continue the `bytes` kept from before
    kProgress,      // `bytes` of `total` are there (at most once per progress interval)
    kReceived,      // the whole body is there: `bytes`, of `total` (-1: no length was announced)
    kFailed,        // the attempt at `mirror` failed with `error`; the next mirror is tried
    kDigestFailed,  // the file from `mirror` does not match its digest: `error`
    kVerified,      // the file from `mirror` matches its digest
    kRejected,      // the caller's further check of the copy from `mirror` failed with `error`
    // The partial file (`fd`, open for reading) holds its final first `bytes` bytes. The count
    // grows as they arrive, also when parallel ranges fill the file out of order; when it falls
    // (a start from the beginning, at this mirror or the next), what was read before is void.
    kPrefix,
  };
  Kind kind;
  const Mirror* mirror = nullptr;
  int64_t bytes = 0;
  int64_t total = -1;
  const Error* error = nullptr;
  int fd = -1;
};

// Called on the thread where it happened: a download over parallel ranges calls it from several
// threads, so a sink that keeps state guards it. An empty sink hears nothing.
using DownloadSink = std::function<void(const DownloadEvent&)>;

inline void emit(const DownloadSink* sink, const DownloadEvent& e) {
  if (sink != nullptr && *sink) (*sink)(e);
}

}  // namespace velmora
