// The installer's HTTP client and the mirrored, verified download of one file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "error.h"
#include "transport.h"

namespace velmora {

// Follows redirects (at most `maxRequests` requests for one Get; the response that would need
// one more fails it), refuses a redirect from https to anything else, and bounds each Get with
// `timeout`, from sending the first request to the end of the last body.
class HttpClient {
 public:
  HttpClient(std::shared_ptr<RoundTripper> transport, Clock::duration timeout,
             int maxRequests = kMaxRequestsPerDownload);

  Result<std::unique_ptr<Response>> Get(const std::string& url);

  std::shared_ptr<RoundTripper> transport;
  Clock::duration timeout;
  int maxRequests;
};

// The installer's client: 120 s connect and read limits, 600 s per request, rootCertPool only.
HttpClient CreateHTTPClient();

struct Mirror {
  std::string label;  // as printed: "CDN", "服务器"
  std::string base;   // origin followed by the mirror path, without a trailing "/"
};

// The built-in mirrors in the order they are tried.
std::vector<Mirror> defaultMirrors();

// A further check of one mirror's copy, run once it is in place and matches its digest. An
// error rejects that mirror like a failed download: the check has printed its own failure line,
// the copy is deleted and the next mirror is tried.
using MirrorCheck = std::function<Status(const Mirror&)>;

// Fetches `fileName` from each mirror in turn into `destPath` until one succeeds (and, unless
// `expectedSHA256` is empty, matches it, and passes `check` if one is given).
Status downloadFile(HttpClient& client, const std::string& destPath, const std::string& fileName,
                    const std::string& expectedSHA256);
Status downloadFile(HttpClient& client, const std::vector<Mirror>& mirrors,
                    const std::string& destPath, const std::string& fileName,
                    const std::string& expectedSHA256, const MirrorCheck& check = {});

// One attempt at one URL, written to `destPath` with progress lines.
Status downloadFromURL(HttpClient& client, const std::string& url, const std::string& destPath);

// A small file fetched whole into memory, silently: more than `maxBytes` is refused without
// being read (a longer announced length at once, an unannounced one after maxBytes + 1 bytes).
Result<std::string> downloadSmallFile(HttpClient& client, const std::string& url, size_t maxBytes);

// The file's SHA-256 against `expectedHex` (case-insensitive, otherwise exact).
Status verifySHA256(const std::string& path, const std::string& expectedHex);

}  // namespace velmora
