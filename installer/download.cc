#include "download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include "download_buffer.h"
#include "free_space.h"
#include "fs.h"
#include "progress.h"
#include "range_fetch.h"
#include "sha256.h"
#include "speed_floor.h"
#include "text.h"
#include "transport.h"

namespace velmora {

namespace {

constexpr size_t kProgressChunk = 32768;  // progress is counted as if read in pieces of this

std::string compareDigest(const std::string& expectedHex, const std::string& actual, bool& match) {
  match = toLower(expectedHex) == actual;
  // The expected digest is the manifest's text, shown as it came but for control bytes.
  return match ? std::string()
               : format("SHA256 不匹配 (期望: %s, 实际: %s)", escapeUntrusted(expectedHex), actual);
}

// Whether the bytes kept in the partial file stay for the next attempt (next mirror, next run)
// after one failed with `e`. The digest is the judge of bytes: a refusal (an announced length
// over the limit among them), a time-out, a cut or a disk without room at one mirror says
// nothing about what another delivered. Only a body that went over the size limit goes.
bool keepsReceivedBytes(const Error& e) { return e.code != Errc::kTooLarge; }

// The two reading loops of the progress display differ only in their texts.
Error readFailed(bool known, const Error& cause) {
  return known ? errorf("读取数据失败: %v", cause) : errorf("下载失败: %v", cause);
}
Error writeFailed(bool known, const Error& cause) {
  return known ? errorf("写入文件失败: %v", cause) : errorf("下载失败: %v", cause);
}

// One URL as one attempt fetches it.
struct Source {
  HttpClient& client;
  const std::string& url;
  const FetchOptions& options;
  bool archive;  // compressed already: never asked for gzip
};

// The partial file's first `n` bytes are final.
void tellPrefix(const FetchOptions& o, const PartialFile* part, int64_t n) {
  if (part != nullptr) {
    emit(o.events, {.kind = DownloadEvent::kPrefix, .bytes = n, .fd = part->fd()});
  }
}

// Receives the body of `resp`, which starts at byte `start` of a file of `total` bytes (-1:
// unknown), into the partial file after its first `start` bytes; without a partial file the
// body is only hashed.
Result<Fetched> receive(const Source& src, PartialFile* part, Response resp, int64_t start,
                        int64_t total) {
  const bool known = total > 0;
  const std::string path = part != nullptr ? part->path() : src.url;
  const int fd = part != nullptr ? part->fd() : -1;
  const FetchOptions& o = src.options;
  const int64_t maxBytes = o.maxBytes;
  if (maxBytes >= 0 && total > maxBytes) {
    // Refused before a byte is written or reserved: what was kept stays.
    const char* what = start > 0 ? "file" : "body";
    return readFailed(
        known, errorf(Errc::kLengthTooLarge, "%s: %s of %d bytes is over the limit of %d bytes",
                      src.url, what, total, maxBytes));
  }
  // An archive leaves the free-space reserve of its disk: checked against what is still to come
  // before anything is written or reserved, and then now and then as the body arrives.
  std::optional<FreeSpaceWatch> room;
  auto roomFor = [&](int64_t toCome) -> Status {
    if (!o.resumable || part == nullptr) return {};
    if (Status s = checkFreeSpace(fd, path, toCome); !s) return writeFailed(known, s.error());
    room.emplace(fd, path);
    return {};
  };
  Progress progress(total, start, o.events, o.floor);
  if (part != nullptr && o.resumable && known && acceptsRanges(resp) &&
      total - start >= kParallelMinBytes) {
    std::vector<ByteRange> beyond = part->keptBeyond();
    std::erase_if(beyond, [&](const ByteRange& r) { return r.end > total; });
    int64_t kept = start;
    for (const ByteRange& r : beyond) kept += r.end - r.start;
    if (Status s = roomFor(total - kept); !s) return s.error();
    // The record comes first: from here on the file's length says nothing about its contents.
    if (part->recordPrefix(start, beyond)) {
      if (kept > 0) emit(o.events, {.kind = DownloadEvent::kContinued, .bytes = kept});
      tellPrefix(o, part, start);
      Result<std::string> digest = fetchRanges(src.client, src.url, *part, std::move(resp), start,
                                               total, progress, *room, o.floor, o.events);
      if (!digest) return digest.error();
      progress.finish();
      return Fetched{std::move(digest).value(), total, kept};
    }
  }
  // One connection writes on from the kept prefix: what lies past it (a parallel run's holes and
  // ranges) goes, and so does the record.
  if (part != nullptr) {
    if (Status s = part->keepOnly(start); !s) return writeFailed(known, s.error());
    part->removeRecord();
  }
  if (Status s = roomFor(known ? total - start : 0); !s) return s.error();
  if (start > 0) emit(o.events, {.kind = DownloadEvent::kContinued, .bytes = start});
  tellPrefix(o, part, start);

  Sha256 hash;
  if (start > 0) {
    CountedBuffer hbuf(kHashBlock);
    if (Status s = hashFileRange(fd, path, 0, start, hash, hbuf.get(), hbuf.size()); !s) {
      return errorf("计算哈希失败: %v", s.error());
    }
  }
  CountedBuffer buf(kWriteBlock);
  size_t fill = 0;
  int64_t written = start;
  bool hashOk = hash.ok();
  auto flush = [&]() -> Status {
    if (fill == 0) return {};
    hashOk = hash.update(buf.get(), fill) && hashOk;
    Status s = part != nullptr ? pwriteAll(fd, buf.get(), fill, written, path) : Status();
    if (s) written += int64_t(fill);
    fill = 0;
    return s;
  };
  // What is written is kept, and told as the file's prefix.
  auto keep = [&] {
    if (part == nullptr) return;
    part->setKept(written);
    tellPrefix(o, part, written);
  };
  // No byte past the announced length, nor past the limit, is written.
  const int64_t limit = known ? total : maxBytes;
  for (;;) {
    Result<size_t> n = resp.read(buf.get() + fill, buf.size() - fill);
    if (!n) {
      // What arrived before the failure still goes to the file, and stays for the next attempt.
      if (flush()) keep();
      return readFailed(known, n.error());
    }
    if (n.value() == 0) break;
    fill += n.value();
    for (size_t left = n.value(); left > 0;) {
      const size_t step = std::min(left, kProgressChunk);
      left -= step;
      progress.add(int64_t(step));
    }
    if (limit >= 0 && progress.count() > limit) {
      return readFailed(
          known, known ? errorf(Errc::kHttpFraming, "%s: body longer than the %d bytes announced",
                                src.url, total)
                       : errorf(Errc::kTooLarge, "%s: body is over the limit of %d bytes", src.url,
                                maxBytes));
    }
    if (fill == buf.size()) {
      if (Status s = flush(); !s) return writeFailed(known, s.error());
      keep();
      if (room) {
        if (Status s = room->wrote(int64_t(buf.size()), known ? total - written : 0); !s) {
          return writeFailed(known, s.error());
        }
      }
    }
  }
  if (Status s = flush(); !s) return writeFailed(known, s.error());
  keep();
  const int64_t count = progress.count();
  if (known && count != total) {
    return readFailed(known, errorf(Errc::kTransferCut, "%s: body ended after %d of %d bytes",
                                    src.url, count, total));
  }
  if (known) {
    progress.finish();
  } else {
    emit(o.events, {.kind = DownloadEvent::kReceived, .bytes = count, .total = -1});
  }
  return Fetched{hashOk ? hash.finish() : std::string(), count, start};
}

// One attempt's request for `url` and its answer, into `part` (or, without one, only hashed).
Result<Fetched> fetchOnce(HttpClient& client, const std::string& url, PartialFile* part,
                          const FetchOptions& options) {
  // Archives are compressed already; asking for gzip would only cost the server CPU and the
  // client the length.
  const Source src{client, url, options, url.ends_with(".tar.gz")};
  for (;;) {
    const int64_t from = part != nullptr && part->isOpen() ? part->kept() : 0;
    GetOptions o;
    o.acceptGzip = !src.archive && from == 0;  // ranges count the bytes as stored
    if (from > 0) o.range = format("bytes=%d-", from);
    if (options.floor != nullptr) o.abortFd = options.floor->fd();
    Result<Response> r = client.Get(url, o);
    if (!r) return errorf("HTTP 请求失败: %v", r.error());
    Response& resp = r.value();
    if (from > 0 && (resp.statusCode == 206 || resp.statusCode == 416)) {
      int64_t total = -1;
      if (resp.statusCode == 206 && rangeAnswerFits(resp, from, -1, total) && total > from) {
        return receive(src, part, std::move(resp), from, total);
      }
      // This mirror cannot continue the kept bytes: the whole file, asked for again.
      if (Status s = part->startOver(); !s) return errorf("创建文件失败: %v", s.error());
      continue;
    }
    if (resp.statusCode != 200)
      return errorf(Errc::kHttpStatus, "HTTP 状态码: %d", resp.statusCode);
    if (part != nullptr && !part->isOpen()) {
      if (Status s = part->startOver(); !s) return errorf("创建文件失败: %v", s.error());
    }
    const int64_t total = resp.contentLength > 0 ? resp.contentLength : -1;
    return receive(src, part, std::move(resp), 0, total);
  }
}

// A complete file of this name that the installer verified in an earlier run, checked again
// through the descriptor it will be read from. Anything else under the name is removed.
std::optional<UniqueFd> reuseVerified(const HeldDir& dir, const std::string& name,
                                      const std::string& expectedSHA256, const CopyJudge& judge) {
  Result<UniqueFd> f = openRegularFileAt(dir.fd.get(), name, dir.pathOf(name));
  if (!f) {
    if (f.error().code != std::errc::no_such_file_or_directory) {
      ::unlinkat(dir.fd.get(), name.c_str(), 0);
    }
    return std::nullopt;
  }
  struct stat st;
  const bool judged =
      judge ? ::fstat(f.value().get(), &st) == 0 && judge(f.value().get(), int64_t(st.st_size)).ok()
            : verifySHA256(f.value().get(), dir.pathOf(name), expectedSHA256).ok();
  if (!judged) {
    ::unlinkat(dir.fd.get(), name.c_str(), 0);
    return std::nullopt;
  }
  return std::move(f).value();
}

// The digest check of what an attempt received: taken as it arrived, or read back.
Status checkDigest(const Fetched& got, const PartialFile& part, const std::string& expectedSHA256) {
  if (got.digest.empty()) return verifySHA256(part.fd(), part.path(), expectedSHA256);
  bool match = false;
  if (std::string mismatch = compareDigest(expectedSHA256, got.digest, match); !match) {
    return Error(mismatch, Errc::kDigestMismatch);
  }
  return {};
}

struct Attempt {
  HttpClient& client;
  const HeldDir& dir;
  const std::string& fileName;
  const std::string& expectedSHA256;
  int64_t maxBytes;
  const MirrorCheck& check;
  const DownloadSink& events;
  const CopyJudge& judge;
};

// One attempt at one mirror, under a speed floor when `floored`: continues what is kept, checks
// the digest, and on success leaves the file under its final name and returns it open. A
// continued file that fails the digest is fetched whole once more before the attempt counts as
// failed, whatever was kept (a prefix, or only ranges beyond it).
Result<UniqueFd> attempt(const Attempt& a, const Mirror& m, bool floored) {
  const std::string url = format("%s/%s", m.base, a.fileName);
  std::optional<SpeedFloor> floor;
  if (floored) floor.emplace(a.client.speedFloorWindow, a.client.speedFloorBytes);
  const FetchOptions options{a.maxBytes, !a.expectedSHA256.empty(), floor ? &*floor : nullptr,
                             &a.events};
  auto failed = [&](const Error& e) {
    emit(&a.events, {.kind = DownloadEvent::kFailed, .mirror = &m, .error = &e});
  };
  PartialFile part(a.dir, a.fileName);
  if (options.resumable) part.openKept(a.maxBytes);
  for (bool again = true;; again = false) {
    Result<Fetched> got = fetchOnce(a.client, url, &part, options);
    if (!got) {
      // A broken floor ends the requests it finds, whatever they were doing: that is the cause.
      Error e = got.error();
      if (floor) {
        if (std::optional<Error> slow = floor->broken()) e = *slow;
      }
      failed(e);
      if (!options.resumable || !keepsReceivedBytes(e)) part.discard();
      return e;
    }
    if (!a.expectedSHA256.empty()) {
      Status v = checkDigest(got.value(), part, a.expectedSHA256);
      if (v && a.judge) {
        struct stat st;
        v = ::fstat(part.fd(), &st) == 0 ? a.judge(part.fd(), int64_t(st.st_size))
                                         : Status(sysError("stat", part.path()));
      }
      if (!v) {
        emit(&a.events, {.kind = DownloadEvent::kDigestFailed, .mirror = &m, .error = &v.error()});
        if (again && got.value().kept > 0 && v.code() == Errc::kDigestMismatch) {
          // The kept bytes may be what is wrong: once more from the start, at this mirror.
          if (Status c = part.startOver(); c) continue;
        }
        part.discard();
        return v.error();
      }
      emit(&a.events, {.kind = DownloadEvent::kVerified, .mirror = &m});
    }
    if (Status c = part.commit(); !c) {
      Error e = errorf("创建文件失败: %v", c.error());
      failed(e);
      part.discard();
      return e;
    }
    if (a.check) {
      if (Status c = a.check(m, part.fd()); !c) {
        emit(&a.events, {.kind = DownloadEvent::kRejected, .mirror = &m, .error = &c.error()});
        ::unlinkat(a.dir.fd.get(), a.fileName.c_str(), 0);
        return c.error();
      }
    }
    return part.release();
  }
}

}  // namespace

HttpClient CreateHTTPClient() { return CreateHTTPClient(rootCertPool); }

HttpClient CreateHTTPClient(const CertPool& pool) {
  return HttpClient(CreateLogTransport(CreateTimeoutTransport(kConnectAndReadTimeout, pool)),
                    kRequestTimeout);
}

std::vector<Mirror> defaultMirrors() {
  return {
      {"CDN", std::string(kMirrorCdnOrigin) + std::string(kMirrorPath)},
      {"服务器", std::string(kMirrorServerOrigin) + std::string(kMirrorPath)},
  };
}

Result<UniqueFd> downloadFile(HttpClient& client, const std::vector<Mirror>& mirrors,
                              const HeldDir& dir, const std::string& fileName,
                              const std::string& expectedSHA256, int64_t maxBytes,
                              const MirrorCheck& check, const DownloadSink& events,
                              const CopyJudge& judge) {
  if (!expectedSHA256.empty() && !check) {
    if (std::optional<UniqueFd> kept = reuseVerified(dir, fileName, expectedSHA256, judge)) {
      emit(&events, {.kind = DownloadEvent::kReused});
      return std::move(*kept);
    }
  }
  const Attempt a{client, dir, fileName, expectedSHA256, maxBytes, check, events, judge};
  Error lastErr{"no mirror"};
  // Every mirror but the last is held to the speed floor; those that fell below it are tried
  // again, in order and without it, once the last has failed too.
  std::vector<const Mirror*> tooSlow;
  for (size_t i = 0; i < mirrors.size(); ++i) {
    const Mirror& m = mirrors[i];
    emit(&events, {.kind = DownloadEvent::kAttempt, .mirror = &m});
    Result<UniqueFd> file = attempt(a, m, i + 1 < mirrors.size());
    if (file) return file;
    lastErr = file.error();
    if (lastErr.code == Errc::kTooSlow) tooSlow.push_back(&m);
  }
  for (const Mirror* m : tooSlow) {
    emit(&events, {.kind = DownloadEvent::kAttempt, .mirror = m});
    Result<UniqueFd> file = attempt(a, *m, false);
    if (file) return file;
    lastErr = file.error();
  }
  return errorf("所有下载源均失败: %v", lastErr);
}

Result<Fetched> downloadFromURL(HttpClient& client, const std::string& url, PartialFile& part,
                                const FetchOptions& options) {
  return fetchOnce(client, url, &part, options);
}

Result<int64_t> checkAtMirror(HttpClient& client, const Mirror& m, const std::string& fileName,
                              const std::string& expectedSHA256, int64_t maxBytes,
                              const DownloadSink& events) {
  emit(&events, {.kind = DownloadEvent::kAttempt, .mirror = &m});
  const FetchOptions options{maxBytes, false, nullptr, &events};
  Result<Fetched> got = fetchOnce(client, format("%s/%s", m.base, fileName), nullptr, options);
  if (!got) {
    emit(&events, {.kind = DownloadEvent::kFailed, .mirror = &m, .error = &got.error()});
    return got.error();
  }
  if (Status v = matchSHA256(got.value().digest, expectedSHA256); !v) {
    emit(&events, {.kind = DownloadEvent::kDigestFailed, .mirror = &m, .error = &v.error()});
    return v.error();
  }
  emit(&events, {.kind = DownloadEvent::kVerified, .mirror = &m});
  return got.value().bytes;
}

Status downloadFromURL(HttpClient& client, const std::string& url, const std::string& destPath,
                       int64_t maxBytes, const DownloadSink& events) {
  HeldDir dir;
  dir.path = joinPath(destPath, "..");
  dir.fd.reset(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.fd.valid()) return errorf("创建文件失败: %v", sysError("open", dir.path));
  PartialFile part(dir, destPath.substr(destPath.rfind('/') + 1));
  Result<Fetched> got =
      fetchOnce(client, url, &part, FetchOptions{maxBytes, false, nullptr, &events});
  if (!got) {
    part.discard();
    return got.error();
  }
  if (Status s = part.commit(); !s) return errorf("创建文件失败: %v", s.error());
  return {};
}

Status tidyDownloadCache(const HeldDir& dir, const std::vector<std::string>& keep,
                         const std::vector<std::string>& continued) {
  Result<std::vector<DirEntry>> entries = readDirSorted(dir.fd.get(), dir.path);
  if (!entries) return entries.error();
  std::set<std::string> kept;
  kept.insert(keep.begin(), keep.end());
  for (const std::string& name : continued) {
    kept.insert(name);
    kept.insert(name + ".part");
    kept.insert(name + ".part.prefix");
  }
  Status result;
  for (const DirEntry& e : entries.value()) {
    if (kept.count(e.name)) continue;
    if (::unlinkat(dir.fd.get(), e.name.c_str(), 0) == 0) continue;
    if (errno == EISDIR) {
      // A directory is emptied through a descriptor of its own, never through a link.
      UniqueFd sub(
          ::openat(dir.fd.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid() && emptyDirAt(sub.get(), dir.pathOf(e.name)) &&
          ::unlinkat(dir.fd.get(), e.name.c_str(), AT_REMOVEDIR) == 0) {
        continue;
      }
    }
    if (errno != ENOENT && result) result = sysError("unlinkat", dir.pathOf(e.name));
  }
  return result;
}

Result<std::string> downloadSmallFile(HttpClient& client, const std::string& url, size_t maxBytes) {
  Result<Response> r = client.Get(url);
  if (!r) return errorf("HTTP 请求失败: %v", r.error());
  Response& resp = r.value();
  if (resp.statusCode != 200) return errorf(Errc::kHttpStatus, "HTTP 状态码: %d", resp.statusCode);
  if (resp.contentLength > int64_t(maxBytes)) {
    return errorf(Errc::kTooLarge, "文件过大: %d 字节 (上限 %d 字节)", resp.contentLength,
                  maxBytes);
  }
  std::string data(maxBytes + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    Result<size_t> n = resp.read(data.data() + got, data.size() - got);
    if (!n) return errorf("读取数据失败: %v", n.error());
    if (n.value() == 0) break;
    got += n.value();
  }
  if (got > maxBytes) return errorf(Errc::kTooLarge, "文件过大: 超过 %d 字节", maxBytes);
  data.resize(got);
  return data;
}

Status verifySHA256(const std::string& path, const std::string& expectedHex) {
  Result<UniqueFd> fd = openRegularFile(path);
  if (!fd) return errorf("打开文件失败: %v", fd.error());
  return verifySHA256(fd.value().get(), path, expectedHex);
}

Status verifySHA256(int fd, const std::string& path, const std::string& expectedHex) {
  Sha256 hash;
  if (!hash.ok()) return errorf("计算哈希失败: %v", Error{"sha256: cannot set up the digest"});
  auto buf = std::make_unique<char[]>(kHashBlock);
  for (int64_t offset = 0;;) {
    Result<size_t> n = preadSome(fd, buf.get(), kHashBlock, offset, path);
    if (!n) return errorf("计算哈希失败: %v", n.error());
    if (n.value() == 0) break;
    offset += int64_t(n.value());
    if (!hash.update(buf.get(), n.value())) {
      return errorf("计算哈希失败: %v", Error{"sha256: digest update failed"});
    }
  }
  return matchSHA256(hash.finish(), expectedHex);
}

Status matchSHA256(const std::string& actualHex, const std::string& expectedHex) {
  if (actualHex.empty()) return errorf("计算哈希失败: %v", Error{"sha256: digest failed"});
  bool match;
  std::string mismatch = compareDigest(expectedHex, actualHex, match);
  if (match) return {};
  return Error(mismatch, Errc::kDigestMismatch);
}

}  // namespace velmora
