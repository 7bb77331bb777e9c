// The installer's HTTP client and the mirrored, verified download of one file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cert.h"
#include "config.h"
#include "error.h"
#include "fs.h"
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

// A further check of one mirror's copy (open for reading as `fd`), run once it is in place and
// matches its digest. An error rejects that mirror like a failed download: the check has printed
// its own failure line, the copy is deleted and the next mirror is tried.
using MirrorCheck = std::function<Status(const Mirror&, int fd)>;

// Fetches `fileName` from each mirror in turn into the held directory `dir` (a new file of mode
// 0600 under that name, whatever had it before) until one succeeds: unless `expectedSHA256` is
// empty, it must match it, and it must pass `check` if one is given. A body of more than
// `maxBytes` decoded bytes (when not negative) fails that mirror. Returns the file open for
// reading and writing: its digest was taken from the bytes written through this descriptor, so
// what is read back through it is what was verified, whatever later happens to the name.
Result<UniqueFd> downloadFile(HttpClient& client, const std::vector<Mirror>& mirrors,
                              const HeldDir& dir, const std::string& fileName,
                              const std::string& expectedSHA256, int64_t maxBytes = -1,
                              const MirrorCheck& check = {});

// One attempt at one URL, written afresh to `destPath` with progress lines.
Status downloadFromURL(HttpClient& client, const std::string& url, const std::string& destPath,
                       int64_t maxBytes = -1);

// A small file fetched whole into memory, silently: more than `maxBytes` is refused without
// being read (a longer announced length at once, an unannounced one after maxBytes + 1 bytes).
Result<std::string> downloadSmallFile(HttpClient& client, const std::string& url, size_t maxBytes);

// The file's SHA-256 against `expectedHex` (case-insensitive, otherwise exact). Only a regular
// file is read, never through a link.
Status verifySHA256(const std::string& path, const std::string& expectedHex);
// The same for the open file `fd` (read from its start; `path` names it in messages).
Status verifySHA256(int fd, const std::string& path, const std::string& expectedHex);

}  // namespace velmora
