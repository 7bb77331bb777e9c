// The Content-Range protocol, and parallel ranges: the rest of one file of known length fetched
// over several connections to a mirror that serves ranges, written in place into its partial
// file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "free_space.h"
#include "http_client.h"
#include "partial_file.h"
#include "progress.h"
#include "speed_floor.h"

namespace velmora {

// What is left of a file is fetched over parallel ranges from this much on, over at most this
// many connections.
inline constexpr int64_t kParallelMinBytes = 8 * kMiB;
inline constexpr size_t kMaxRangeConnections = 4;

// "bytes A-B/TOTAL" of a 206 answer.
bool parseContentRange(std::string_view v, int64_t& first, int64_t& last, int64_t& total);
// A 206 that delivers exactly bytes [first, end) (end < 0: to the end of the file) of a file of
// `total` bytes (total < 0: any, then set to the answer's).
bool rangeAnswerFits(const Response& resp, int64_t first, int64_t end, int64_t& total);
// A 206, or a full answer that says the mirror serves ranges.
bool acceptsRanges(const Response& resp);

// Fetches [start, total) of the file at `url` into `part`, whose first `start` bytes are kept
// and whose record already says so; `first` is an answer whose body starts at `start`. The file
// is reserved at its full length first, and `room` is told of every write (a disk that fills
// meanwhile stops the fetch). Returns the whole file's SHA-256 (the kept bytes are read back for
// it); on failure the record holds the complete contiguous prefix, and the reservation is given
// back down to it. A broken `floor` (when not null) stops every connection at once. The growth of
// the contiguous prefix is told to `events` (kPrefix), in order, by one thread at a time.
Result<std::string> fetchRanges(HttpClient& client, const std::string& url, PartialFile& part,
                                Response first, int64_t start, int64_t total, Progress& progress,
                                FreeSpaceWatch& room, SpeedFloor* floor,
                                const DownloadSink* events);

}  // namespace velmora
