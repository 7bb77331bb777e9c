// The installer's HTTP client and the mirrored, verified download of one file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cert.h"
#include "config.h"
#include "error.h"
#include "http_client.h"

namespace velmora {

// The installer's client: 120 s connect and read limits, 600 s per request, trusting
// rootCertPool (or `pool`) only, logging requests when ORB_HTTP_LOG is 1.
HttpClient CreateHTTPClient();
HttpClient CreateHTTPClient(const CertPool& pool);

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
// `expectedSHA256` is empty, matches it, and passes `check` if one is given). A body of more than
// `maxBytes` decoded bytes (when not negative) fails that mirror.
Status downloadFile(HttpClient& client, const std::string& destPath, const std::string& fileName,
                    const std::string& expectedSHA256, int64_t maxBytes = -1);
Status downloadFile(HttpClient& client, const std::vector<Mirror>& mirrors,
                    const std::string& destPath, const std::string& fileName,
                    const std::string& expectedSHA256, int64_t maxBytes = -1,
                    const MirrorCheck& check = {});

// One attempt at one URL, written to `destPath` with progress lines.
Status downloadFromURL(HttpClient& client, const std::string& url, const std::string& destPath,
                       int64_t maxBytes = -1);

// A small file fetched whole into memory, silently: more than `maxBytes` is refused without
// being read (a longer announced length at once, an unannounced one after maxBytes + 1 bytes).
Result<std::string> downloadSmallFile(HttpClient& client, const std::string& url, size_t maxBytes);

// The file's SHA-256 against `expectedHex` (case-insensitive, otherwise exact).
Status verifySHA256(const std::string& path, const std::string& expectedHex);

}  // namespace velmora
