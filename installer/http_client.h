// The installer's HTTP client as its callers see it: GET with redirects and a whole-request
// limit, and responses whose bodies are read in pieces. The connection layer behind it
// (transport.h) stays out of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "error.h"
#include "fs.h"

namespace velmora {

using Header = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (compared without case), or "".
std::string headerGet(const Header& h, std::string_view name);

class ResponseBody;
class Transport;

struct Response {
  Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // closes the body

  // Up to `n` body bytes (decoded): a positive count, 0 at the end, or the error that broke the
  // body off.
  Result<size_t> read(char* buf, size_t n);
  // From now on each read of the body waits at most `limit` for data (when shorter than the
  // transport's read limit).
  void setReadLimit(Clock::duration limit);
  // From now on each read of the body also ends once `fd` is readable (see GetOptions::abortFd),
  // or the client's stop descriptor is.
  void setAbortFd(int fd);

  int statusCode = 0;
  std::string status;  // "200 OK", the server's reason phrase escaped (escapeUntrusted)
  std::string proto = "HTTP/1.1";
  Header header;               // as received, less what transparent decoding removed
  int64_t contentLength = -1;  // -1: unknown
  bool chunked = false;
  // The client's stop descriptor (HttpClient::stopFd), and the descriptor that joins it with the
  // caller's abort descriptor while the body is read (it outlives the body).
  int stopFd = -1;
  std::shared_ptr<const UniqueFd> joinedAbort;
  std::unique_ptr<ResponseBody> body;
};

// Follows redirects (at most `maxRequests` requests for one Get; the response that would need one
// more fails it), refuses a redirect from https to anything else, and bounds each Get with
// `timeout`, from sending the first request to the end of the last body.
struct GetOptions {
  // Asks the server for a gzip-compressed body, decoded transparently: worth it for text, never
  // for files that are compressed already.
  bool acceptGzip = false;
  // The Range header's value, e.g. "bytes=1048576-" or "bytes=0-1023"; "" sends none. The answer
  // (206 with Content-Range, 200, 416) is the caller's to judge.
  std::string range;
  // The connect and per-read limit of this request, when shorter than the transport's (zero: the
  // transport's).
  Clock::duration readLimit{};
  // A descriptor that becomes readable when the caller no longer needs the answer: every wait of
  // the request (the handshake and the body's reads included) then ends at once. -1: none.
  int abortFd = -1;
};

// Safe to use from several threads at once: each Get has its own connection, and idle
// connections are shared under a lock.
class HttpClient {
 public:
  HttpClient(std::shared_ptr<Transport> transport, Clock::duration timeout,
             int maxRequests = kMaxRequestsPerDownload);

  // `acceptGzip` asks the server for a gzip-compressed body, decoded transparently: worth it
  // for text, never for files that are compressed already.
  Result<Response> Get(const std::string& url, bool acceptGzip = false);
  Result<Response> Get(const std::string& url, const GetOptions& options);

  std::shared_ptr<Transport> transport;
  Clock::duration timeout;
  int maxRequests;
  // Parallel ranges: a connection that has delivered nothing for this long gives its range to
  // another (tests scale it down).
  Clock::duration stallLimit = kRangeStallLimit;
  // The speed floor of a download's attempts while a later mirror is still to be tried (tests
  // scale it down).
  Clock::duration speedFloorWindow = kSpeedFloorWindow;
  int64_t speedFloorBytes = kSpeedFloorBytes;
  // A descriptor that becomes readable, for good, when nothing this client fetches is wanted
  // any more: every wait of its requests then ends at once, as for GetOptions::abortFd (with
  // which it is joined). -1: none. A copy of the client with a stop descriptor of its own
  // shares the connections and can be stopped alone.
  int stopFd = -1;
};

}  // namespace velmora
