// The installer's HTTP client and the mirrored, verified download of one file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cert.h"
#include "config.h"
#include "download_events.h"
#include "error.h"
#include "fs.h"
#include "http_client.h"
#include "partial_file.h"

namespace velmora {

// The installer's client: 120 s connect and read limits, 600 s per request, trusting
// rootCertPool (or `pool`) only, logging requests when ORB_HTTP_LOG is 1.
HttpClient CreateHTTPClient();
HttpClient CreateHTTPClient(const CertPool& pool);

// The built-in mirrors in the order they are tried.
std::vector<Mirror> defaultMirrors();

// A further check of one mirror's copy (open for reading as `fd`), run once it is in place and
// matches its digest. An error rejects that mirror like a failed download (a kRejected event with
// it): the copy is deleted and the next mirror is tried.
using MirrorCheck = std::function<Status(const Mirror&, int fd)>;

// A second judge of each whole copy that matches its digest (the file open as `fd`, `size`
// bytes long), before it counts: the pass that unpacked the copy as it arrived, whose own digest
// is taken of the bytes as they were read back. A failure fails the copy as a digest mismatch
// does (kDigestFailed with it); it also judges a copy found complete in the cache.
using CopyJudge = std::function<Status(int fd, int64_t size)>;

// Fetches `fileName` from each mirror in turn into the held directory `dir` until one succeeds:
// unless `expectedSHA256` is empty, it must match it, and it must pass `check` if one is given.
// A body of more than `maxBytes` decoded bytes (when not negative) fails that mirror. Returns
// the file open for reading: its digest was taken through this descriptor (from the bytes
// written, or read back through it), so what is read through it is what was verified, whatever
// later happens to the name.
//
// With a digest (and no check), a complete `fileName` already in `dir` that matches is returned
// with no request; one that does not is removed. Otherwise the download goes to
// `<fileName>.part` (mode 0600, made by the installer: only such a file is continued) and is
// renamed to `fileName` once it matches. An attempt that fails after receiving bytes keeps
// them, and the next attempt (next mirror, next run) asks only for the rest with a range; a
// mirror that cannot continue it is asked for the whole file in the same attempt, and so is a
// continued file that fails the digest, once. Only the digest judges kept bytes: a refusal at
// one mirror (an HTTP error status, a refused certificate), a time-out or a cut never discards
// them; a whole file that fails the digest, or a body over `maxBytes`, discards the partial
// file. A large file at a mirror that
// serves ranges is fetched over several connections, written in place; what is complete (the
// contiguous prefix and the ranges beyond it) is recorded in `<fileName>.part.prefix` as it
// grows, and a later attempt asks only for the rest. A connection that delivers nothing for the
// client's stall limit (its handshake included) leaves its range to the others, and an idle one
// takes the rest of a range whose connection has been silent for a fifth of that limit. The
// continuation is told (kContinued) only once a mirror has agreed to continue the kept bytes.
// Without a digest (the manifest) a download always starts afresh.
//
// While a later mirror is still to be tried, an attempt that receives less than the client's
// speed floor (960 KiB in 30 s over all its connections, from the attempt's start) fails with
// "too slow: N bytes in the last 30 s" and keeps its bytes; once the last mirror has failed, the
// mirrors left that way are tried again in order without the floor, continuing what is kept.
//
// What happens is told to `events` (attempts, progress, failures, the digest's verdict, the
// growth of the partial file's prefix); nothing is printed.
Result<UniqueFd> downloadFile(HttpClient& client, const std::vector<Mirror>& mirrors,
                              const HeldDir& dir, const std::string& fileName,
                              const std::string& expectedSHA256, int64_t maxBytes = -1,
                              const MirrorCheck& check = {}, const DownloadSink& events = {},
                              const CopyJudge& judge = {});

class SpeedFloor;

// How one attempt fetches: `maxBytes` as for downloadFile; `resumable` for a file kept across
// attempts and runs (one with a digest), which may be fetched over parallel ranges; `floor` the
// attempt's speed floor (none when null), whose descriptor ends every wait of its requests once
// it is broken; `events` where progress and the prefix are told.
struct FetchOptions {
  int64_t maxBytes = -1;
  bool resumable = false;
  SpeedFloor* floor = nullptr;
  const DownloadSink* events = nullptr;
};

// What one attempt received.
struct Fetched {
  std::string digest;  // the whole file's SHA-256 taken as it was written; "" when it was not
  int64_t bytes = 0;   // the file's length
  int64_t kept = 0;    // of them, bytes kept from before that this attempt continued
};

// One attempt at one URL, with progress lines, into the partial file `part`: the bytes it keeps
// (an open partial file's kept() bytes) are continued with a range, and a mirror that cannot
// continue them (416, a 206 for other bytes) is asked for the whole file in the same attempt; a
// 200 starts over in place; a partial file not open yet is created. On failure the partial file
// holds what arrived (kept() bytes at its start are good); the caller decides whether it stays.
// This is the step downloadFile takes at each mirror.
Result<Fetched> downloadFromURL(HttpClient& client, const std::string& url, PartialFile& part,
                                const FetchOptions& options);
// The same attempt written afresh to `destPath` (by way of `<destPath>.part`), its progress told
// to `events`.
Status downloadFromURL(HttpClient& client, const std::string& url, const std::string& destPath,
                       int64_t maxBytes = -1, const DownloadSink& events = {});

// Removes from the download cache every entry that is not one of `keep`, nor one of `continued`
// or its partial file (".part", ".part.prefix"), through the held directory and without
// following a link. Every entry is tried; the first failure is returned.
Status tidyDownloadCache(const HeldDir& dir, const std::vector<std::string>& keep,
                         const std::vector<std::string>& continued);

// The most body-buffer bytes the downloads of this process held at once, since the last reset
// (for tests: the memory a download needs does not grow with the file).
size_t peakDownloadBufferBytes();
void resetPeakDownloadBufferBytes();

// One mirror's copy of `fileName` checked without being stored: fetched as an attempt of
// downloadFile fetches it (the same request, bounds and causes; no speed floor), hashed as it
// streams and matched against `expectedSHA256`, with an attempt's events (kAttempt, kProgress,
// kReceived, then kVerified, kDigestFailed or kFailed). Returns its length.
Result<int64_t> checkAtMirror(HttpClient& client, const Mirror& m, const std::string& fileName,
                              const std::string& expectedSHA256, int64_t maxBytes,
                              const DownloadSink& events);

// A small file fetched whole into memory, silently: more than `maxBytes` is refused without
// being read (a longer announced length at once, an unannounced one after maxBytes + 1 bytes).
Result<std::string> downloadSmallFile(HttpClient& client, const std::string& url, size_t maxBytes);

// The file's SHA-256 against `expectedHex` (case-insensitive, otherwise exact). Only a regular
// file is read, never through a link.
Status verifySHA256(const std::string& path, const std::string& expectedHex);
// The same for the open file `fd` (read from its start; `path` names it in messages).
Status verifySHA256(int fd, const std::string& path, const std::string& expectedHex);
// The same for a digest taken as the bytes went by (lower-case hex; "" when it could not be
// taken).
Status matchSHA256(const std::string& actualHex, const std::string& expectedHex);

}  // namespace velmora
