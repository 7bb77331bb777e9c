#include "download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "console.h"
#include "fs.h"
#include "text.h"
#include "transport.h"

namespace velmora {

namespace {

constexpr size_t kProgressChunk = 32768;  // progress is counted as if read in pieces of this
constexpr size_t kWriteBlock = 262144;    // bytes gathered before each write
constexpr size_t kHashBlock = 262144;     // bytes per read when hashing a file
constexpr int64_t kMiB = 1048576;
constexpr std::chrono::seconds kProgressInterval{1};
// Parallel ranges: for what is left of a file of at least this much, over at most this many
// connections.
constexpr int64_t kParallelMinBytes = 8 * kMiB;
constexpr size_t kMaxConnections = 4;

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  bool update(const char* data, size_t n) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1;
    return ok_;
  }
  // The lower-case hex digest, or "" when the digest could not be computed.
  std::string finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
      hex.push_back(kHex[md[i] >> 4]);
      hex.push_back(kHex[md[i] & 15]);
    }
    return hex;
  }
  bool ok() const { return ok_; }

 private:
  DigestCtx ctx_;
  bool ok_ = false;
};

std::string compareDigest(const std::string& expectedHex, const std::string& actual, bool& match) {
  match = toLower(expectedHex) == actual;
  // The expected digest is the manifest's text, shown as it came but for control bytes.
  return match ? std::string()
               : format("SHA256 不匹配 (期望: %s, 实际: %s)", escapeUntrusted(expectedHex), actual);
}

// Bytes of body buffers held by downloads right now, and the most held at once.
std::atomic<size_t> gBufferBytes{0};
std::atomic<size_t> gPeakBufferBytes{0};

// A body buffer, counted while it lives.
class CountedBuffer {
 public:
  explicit CountedBuffer(size_t n) : data_(std::make_unique<char[]>(n)), size_(n) {
    const size_t now = gBufferBytes.fetch_add(n) + n;
    for (size_t peak = gPeakBufferBytes.load(); now > peak;) {
      if (gPeakBufferBytes.compare_exchange_weak(peak, now)) break;
    }
  }
  ~CountedBuffer() { gBufferBytes.fetch_sub(size_); }
  CountedBuffer(const CountedBuffer&) = delete;
  CountedBuffer& operator=(const CountedBuffer&) = delete;
  char* get() { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_;
};

Status preadAll(int fd, char* buf, size_t n, int64_t offset, const std::string& path) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, buf, n, off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return sysError("read", path);
    if (got == 0) return errorf("read %s: file shorter than expected", path);
    buf += got;
    n -= size_t(got);
    offset += got;
  }
  return {};
}

Status pwriteAll(int fd, const char* buf, size_t n, int64_t offset, const std::string& path) {
  while (n > 0) {
    const ssize_t put = ::pwrite(fd, buf, n, off_t(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return sysError("write", path);
    buf += put;
    n -= size_t(put);
    offset += put;
  }
  return {};
}

// Feeds bytes [from, to) of the file into `hash`, read back through `fd` with `buf`.
Status hashRange(int fd, const std::string& path, int64_t from, int64_t to, Sha256& hash,
                 CountedBuffer& buf) {
  while (from < to) {
    const size_t n = size_t(std::min<int64_t>(to - from, int64_t(buf.size())));
    if (Status s = preadAll(fd, buf.get(), n, from, path); !s) return s;
    if (!hash.update(buf.get(), n)) return Error{"sha256: digest update failed"};
    from += int64_t(n);
  }
  return {};
}

// What one download works on: the final name in the held cache, and beside it the partial file
// and the record of its verified-contiguous prefix.
struct Target {
  HttpClient& client;
  const HeldDir& dir;
  std::string url;
  std::string name;
  int64_t maxBytes;
  bool resumable;  // kept across attempts and runs, continued with ranges
  bool archive;    // compressed already: never asked for gzip
  std::string part() const { return name + ".part"; }
  std::string prefix() const { return name + ".part.prefix"; }
  std::string partPath() const { return dir.pathOf(part()); }
};

// The partial file of one attempt and the bytes at its start that are known good.
struct PartFile {
  UniqueFd fd;
  int64_t have = 0;
};

void removePrefixRecord(const Target& t) { ::unlinkat(t.dir.fd.get(), t.prefix().c_str(), 0); }

void discardPart(const Target& t) {
  ::unlinkat(t.dir.fd.get(), t.part().c_str(), 0);
  removePrefixRecord(t);
}

// Records that the first `n` bytes of the partial file are complete: written to a new file, then
// renamed over the record, so a kill leaves the old record or the new one.
Status writePrefixRecord(const Target& t, int64_t n) {
  const std::string tmp = t.prefix() + ".tmp";
  Result<UniqueFd> f = createFileAt(t.dir.fd.get(), tmp, t.dir.pathOf(tmp), 0600);
  if (!f) return f.error();
  if (Status s = writeAll(f.value().get(), std::to_string(n) + "\n", t.dir.pathOf(tmp)); !s) {
    return s;
  }
  if (::renameat(t.dir.fd.get(), tmp.c_str(), t.dir.fd.get(), t.prefix().c_str()) != 0) {
    return sysError("renameat", t.dir.pathOf(tmp));
  }
  return {};
}

// The partial file a previous attempt or run left, continued from its recorded prefix (a file
// written by parallel ranges has holes past it) or else from its length; none when there is
// nothing usable. Only a regular file the installer made in its own directory is reopened.
PartFile openLeftover(const Target& t) {
  PartFile pf;
  if (!t.resumable) return pf;
  Result<UniqueFd> f = openRegularFileAt(t.dir.fd.get(), t.part(), t.partPath(), true);
  if (!f) return pf;
  struct stat st {};
  if (::fstat(f.value().get(), &st) != 0) return pf;
  int64_t have = st.st_size;
  if (Result<UniqueFd> rec =
          openRegularFileAt(t.dir.fd.get(), t.prefix(), t.dir.pathOf(t.prefix()))) {
    Result<std::string> text = readFileAt(rec.value().get(), t.dir.pathOf(t.prefix()), 32);
    int64_t recorded = 0;
    bool valid = text && !text.value().empty();
    if (valid) {
      for (char c : text.value()) {
        if (c == '\n') break;
        if (c < '0' || c > '9' || recorded > (INT64_MAX - 9) / 10) {
          valid = false;
          break;
        }
        recorded = recorded * 10 + (c - '0');
      }
    }
    have = valid ? std::min(have, recorded) : 0;
  }
  pf.fd = std::move(f).value();
  pf.have = have;
  return pf;
}

// Empties the partial file (created if there is none yet) for a fetch from the start.
Status startOver(const Target& t, PartFile& pf) {
  pf.have = 0;
  if (!pf.fd.valid()) {
    Result<UniqueFd> created = createFileAt(t.dir.fd.get(), t.part(), t.partPath(), 0600);
    if (!created) return created.error();
    pf.fd = std::move(created).value();
  } else if (::ftruncate(pf.fd.get(), 0) != 0) {
    return sysError("truncate", t.partPath());
  }
  removePrefixRecord(t);
  return {};
}

// "bytes A-B/TOTAL" of a 206 answer.
bool parseContentRange(std::string_view v, int64_t& first, int64_t& last, int64_t& total) {
  auto number = [&v](int64_t& out) {
    size_t i = 0;
    out = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && i < 18) out = out * 10 + (v[i++] - '0');
    if (i == 0 || (i < v.size() && v[i] >= '0' && v[i] <= '9')) return false;
    v.remove_prefix(i);
    return true;
  };
  auto expect = [&v](char c) {
    if (v.empty() || v[0] != c) return false;
    v.remove_prefix(1);
    return true;
  };
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  return number(first) && expect('-') && number(last) && expect('/') && number(total) &&
         v.empty() && first <= last && last < total;
}

// A 206 that delivers exactly bytes [first, end) of a file of `total` bytes (total < 0: any).
bool rangeAnswerFits(const Response& resp, int64_t first, int64_t end, int64_t& total) {
  int64_t a, b, t;
  if (resp.statusCode != 206 ||
      !parseContentRange(headerGet(resp.header, "Content-Range"), a, b, t)) {
    return false;
  }
  if (a != first || (end >= 0 && b != end - 1) || (total >= 0 && t != total)) return false;
  if (end < 0 && b != t - 1) return false;
  if (resp.contentLength >= 0 && resp.contentLength != b - a + 1) return false;
  total = t;
  return true;
}

// The two reading loops of the progress display differ only in their texts.
Error readFailed(bool known, const Error& cause) {
  return known ? errorf("读取数据失败: %v", cause) : errorf("下载失败: %v", cause);
}
Error writeFailed(bool known, const Error& cause) {
  return known ? errorf("写入文件失败: %v", cause) : errorf("下载失败: %v", cause);
}

void printProgress(int64_t count, int64_t total) {
  printFormat("   进度: %.1f%% (%d/%d MB)\r", double(count) / double(total) * 100, count / kMiB,
              total / kMiB);
}

// One attempt's outcome beyond its Status: whether the bytes received stay for the next one.
struct Outcome {
  bool keep = false;
};

// Parallel ranges over one file of known length: the rest of it, [start, total), is fetched over
// up to kMaxConnections connections and written in place. The first answer serves all of it at
// first; the other connections join once it is clear that one alone will take a while (a link
// that delivers the file within moments gains nothing from more connections and pays for their
// handshakes and for hashing their bytes after the fact), or at once when the first answer fails.
// Each segment has one owner at a time, which alone moves its frontier; a worker whose connection
// fails leaves the segment to an idle one, and an idle worker takes over the back half of the
// largest remaining segment. The contiguous prefix is hashed by one worker at a time as it grows,
// and recorded beside the partial file now and then so a killed run continues from it.
class RangeFetch {
 public:
  RangeFetch(const Target& t, int fd, int64_t start, int64_t total)
      : t_(t),
        fd_(fd),
        total_(total),
        start_(start),
        workers_(int(std::clamp<int64_t>((total - start) / kMinSegment, 1, kMaxConnections))),
        present_(start),
        hashed_(start),
        recorded_(start) {
    segs_.emplace(start, Segment{start, start, total, true});  // the first answer serves it
  }

  // Hashes the kept prefix [0, start) before the workers start.
  Status hashKept(int64_t start) {
    CountedBuffer buf(kHashBlock);
    return hashRange(fd_, t_.partPath(), 0, start, hash_, buf);
  }

  // Runs the workers, the first one with `first` (an answer whose body starts at the first
  // segment), and returns once all have ended; on success `*digest` is the file's SHA-256.
  Status run(Response first, std::string* digest) {
    began_ = lastProgress_ = Clock::now();
    std::vector<std::thread> workers;
    for (int i = 1; i < workers_; ++i) {
      workers.emplace_back([this] {
        if (awaitSpread()) work(std::nullopt);
      });
    }
    work(std::move(first));
    for (std::thread& w : workers) w.join();

    catchUpHash();
    if (fatal_) return writeFailed(true, *fatal_);
    if (hashFailed_) return Error{"计算哈希失败: sha256 or read back failed"};
    if (prefixLocked() < total_) {
      (void)writePrefixRecord(t_, prefixLocked());
      return readFailed(true, lastErr_ ? *lastErr_ : Error{"no range request succeeded"});
    }
    printFormat("   进度: 100.0%% (%d/%d MB)\n", total_ / kMiB, total_ / kMiB);
    *digest = hash_.finish();
    return {};
  }

 private:
  struct Segment {
    int64_t start, frontier, end;
    bool owned;
    int64_t claimed = 0;   // frontier plus the bytes its owner has read and not yet written
    bool pending = false;  // its owner waits for the answer to its range request
  };
  using Segments = std::map<int64_t, Segment>;

  // The first byte not yet in the file's contiguous prefix. Needs mu_ (or no workers).
  int64_t prefixLocked() const {
    for (const auto& [start, s] : segs_) {
      if (s.frontier < s.end) return s.frontier;
    }
    return total_;
  }

  // A segment for an idle worker: one nobody owns, or the back half of the largest one left.
  Segments::iterator pick() {
    for (auto it = segs_.begin(); it != segs_.end(); ++it) {
      if (!it->second.owned && it->second.frontier < it->second.end) {
        it->second.owned = true;
        it->second.claimed = it->second.frontier;
        return it;
      }
    }
    auto largest = segs_.end();
    int64_t most = 0;
    for (auto it = segs_.begin(); it != segs_.end(); ++it) {
      const int64_t left = it->second.end - std::max(it->second.claimed, it->second.frontier);
      if (left > most) {
        most = left;
        largest = it;
      }
    }
    if (largest == segs_.end() || most < 2 * kMinSplit) return segs_.end();
    Segment& s = largest->second;
    const int64_t mid = s.end - most / 2;
    const int64_t end = s.end;
    s.end = mid;  // its owner stops there and drops its connection
    return segs_.emplace(mid, Segment{mid, mid, end, true, mid}).first;
  }

  // Waits until the other connections are worth their cost: the first answer alone would still
  // take more than kSpreadWorth at its rate so far (looked at every kSpreadLook), or it has ended.
  // False when there is nothing left to do.
  bool awaitSpread() {
    std::unique_lock<std::mutex> lock(mu_);
    for (Clock::time_point look = began_ + kSpreadLook;; look += kSpreadLook) {
      if (answered_.wait_until(lock, look, [this] { return spread_ || fatal_.has_value(); })) {
        break;
      }
      const int64_t got = present_ - start_;
      const double rate =
          double(got) / std::chrono::duration<double>(Clock::now() - began_).count();
      if (double(total_ - present_) > rate * std::chrono::duration<double>(kSpreadWorth).count()) {
        break;
      }
    }
    return !fatal_ && prefixLocked() < total_;
  }

  // The first answer has ended, however: the others need not wait any longer.
  void releaseOthers() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      spread_ = true;
    }
    answered_.notify_all();
  }

  void work(std::optional<Response> first) {
    CountedBuffer buf(kWriteBlock);
    std::optional<Response> resp = std::move(first);
    // However this worker ends, the first answer is over.
    struct Release {
      RangeFetch* f;
      bool first;
      ~Release() {
        if (first) f->releaseOthers();
      }
    } release{this, resp.has_value()};
    Segments::iterator seg;
    int64_t answerEnd = -1;  // where the current answer's body ends
    {
      std::lock_guard<std::mutex> lock(mu_);
      seg = segs_.begin();
      if (resp) answerEnd = total_;
    }
    for (;;) {
      if (!resp) {
        int64_t from, end;
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (fatal_) return;
          seg = pick();
          if (seg == segs_.end()) return;
          seg->second.pending = true;
          from = seg->second.frontier;
          end = seg->second.end;
        }
        GetOptions o;
        o.range = format("bytes=%d-%d", from, end - 1);
        Result<Response> r = t_.client.Get(t_.url, o);
        int64_t total = total_;
        if (r && !rangeAnswerFits(r.value(), from, end, total)) {
          r = r.value().statusCode == 206
                  ? errorf(Errc::kHttpFraming, "%s: range answer does not match the request",
                           t_.url)
                  : errorf(Errc::kHttpStatus, "HTTP 状态码: %d", r.value().statusCode);
        }
        if (!r) {
          leave(seg, r.error());  // one connection fewer; the others take its bytes
          return;
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          seg->second.pending = false;
        }
        answered_.notify_all();
        resp = std::move(r).value();
        answerEnd = end;
      }
      // Reads the segment until its end, which a split may move closer meanwhile.
      for (;;) {
        size_t room;
        int64_t at;
        {
          std::unique_lock<std::mutex> lock(mu_);
          if (fatal_) return;
          at = seg->second.frontier;
          room = size_t(std::min<int64_t>(seg->second.end - at, int64_t(buf.size())));
          if (room == 0 && answerEnd > at) {
            // The answer goes on into the next segment: carry on there if nobody else serves
            // it (its worker failed, or the mirror refused it a connection or ignored its range).
            auto next = segs_.find(at);
            answered_.wait_for(lock, kHandoverWait, [&] {
              return fatal_ || next == segs_.end() || !next->second.owned || !next->second.pending;
            });
            if (next != segs_.end() && !next->second.owned && next->second.frontier == at &&
                next->second.end <= answerEnd) {
              seg->second.owned = false;
              next->second.owned = true;
              next->second.claimed = at;
              seg = next;
              room = size_t(std::min<int64_t>(seg->second.end - at, int64_t(buf.size())));
            }
          }
        }
        if (room == 0) break;
        // A read gives about one TLS record; the buffer is filled before it is written (what a
        // split gives away meanwhile is not kept).
        size_t fill = 0;
        std::optional<Error> readErr;
        while (fill < room) {
          Result<size_t> n = resp->read(buf.get() + fill, room - fill);
          if (n && n.value() == 0) {
            n = errorf(Errc::kTransferCut, "%s: body ended before its range did", t_.url);
          }
          if (!n) {
            readErr = n.error();
            break;
          }
          std::lock_guard<std::mutex> lock(mu_);
          const int64_t end = seg->second.end;
          const size_t got =
              size_t(std::min<int64_t>(int64_t(n.value()), end - at - int64_t(fill)));
          fill += got;
          seg->second.claimed = at + int64_t(fill);
          room = size_t(std::min<int64_t>(int64_t(room), end - at));
          received(int64_t(got));
          if (fatal_) return;
        }
        if (fill > 0) {
          if (Status s = pwriteAll(fd_, buf.get(), fill, at, t_.partPath()); !s) {
            leave(seg, s.error(), true);
            return;
          }
          advance(seg, int64_t(fill));
          hashPrefix(buf, at, fill);
        }
        if (readErr) {
          leave(seg, *readErr);
          return;
        }
      }
      // Segment done: a connection still inside its body is dropped; one at the end of its answer
      // goes back to the idle pool once the end is read.
      bool atEnd;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seg->second.owned = false;
        atEnd = seg->second.end == answerEnd;
      }
      if (atEnd) (void)resp->read(buf.get(), buf.size());
      resp.reset();
      answerEnd = -1;
      if (release.first) {
        release.first = false;
        releaseOthers();
      }
    }
  }

  // The worker ends and leaves its segment, where it got to, to the others; a write fault stops
  // them all.
  void leave(Segments::iterator seg, const Error& err, bool fatal = false) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      seg->second.owned = false;
      seg->second.pending = false;
      seg->second.claimed = seg->second.frontier;
      if (fatal && !fatal_) fatal_ = err;
      lastErr_ = err;
    }
    answered_.notify_all();
  }

  // Bytes read, written or not yet: what progress and the rate count. Needs mu_.
  void received(int64_t n) {
    present_ += n;
    if (Clock::now() - lastProgress_ >= kProgressInterval && present_ < total_) {
      printProgress(present_, total_);
      lastProgress_ = Clock::now();
    }
  }

  // Bytes written in place: the segment's frontier moves.
  void advance(Segments::iterator seg, int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    seg->second.frontier += n;
  }

  // Hashes what the contiguous prefix has gained, unless another worker is at it. `buf` holds
  // the `got` bytes just written at `at`: when they are what the hash needs next, they are hashed
  // from there rather than read back; after that it serves for reading back.
  void hashPrefix(CountedBuffer& buf, int64_t at = -1, size_t got = 0) {
    std::unique_lock<std::mutex> lock(mu_);
    if (hashing_ || hashFailed_) return;
    hashing_ = true;
    for (int64_t to; (to = prefixLocked()) > hashed_;) {
      const int64_t from = hashed_;
      const bool inBuffer = got > 0 && from == at && to >= at + int64_t(got);
      to = inBuffer ? at + int64_t(got) : std::min(to, from + kHashTurn);
      got = 0;
      lock.unlock();
      const bool ok = inBuffer ? hash_.update(buf.get(), size_t(to - from))
                               : hashRange(fd_, t_.partPath(), from, to, hash_, buf).ok();
      if (ok && to - recorded_ >= kRecordEvery) {
        if (writePrefixRecord(t_, to)) recorded_ = to;
      }
      lock.lock();
      if (!ok) {
        hashFailed_ = true;
        break;
      }
      hashed_ = to;
    }
    hashing_ = false;
  }

  void catchUpHash() {
    if (hashFailed_ || prefixLocked() <= hashed_) return;
    CountedBuffer buf(kHashBlock);
    hashPrefix(buf);
  }

  static constexpr int64_t kMinSegment = 2 * kMiB;  // no first split into smaller pieces
  static constexpr int64_t kMinSplit = kMiB;        // nor later halves
  static constexpr int64_t kHashTurn = 8 * kMiB;    // hashed per turn before looking again
  static constexpr int64_t kRecordEvery = 4 * kMiB;
  // How long an answer that reaches the next segment waits to learn whether that one's own
  // request is answered, before it is dropped.
  static constexpr std::chrono::seconds kHandoverWait{5};
  // The other connections join when the first answer, at its rate so far, would take longer than
  // kSpreadWorth for the rest; that is looked at every kSpreadLook.
  static constexpr std::chrono::milliseconds kSpreadLook{250};
  static constexpr std::chrono::seconds kSpreadWorth{1};

  const Target& t_;
  const int fd_;
  const int64_t total_;
  const int64_t start_;
  const int workers_;
  Clock::time_point began_;
  std::mutex mu_;
  std::condition_variable answered_;  // a range request was answered or failed; spread_ was set
  bool spread_ = false;               // the first answer has ended
  Segments segs_;
  int64_t present_;
  int64_t hashed_;
  int64_t recorded_;  // touched by the hashing worker only
  bool hashing_ = false;
  bool hashFailed_ = false;
  Sha256 hash_;  // used by the hashing worker only
  Clock::time_point lastProgress_;
  std::optional<Error> fatal_;    // a write failed: everyone stops
  std::optional<Error> lastErr_;  // the last connection's failure
};

bool acceptsRanges(const Response& resp) {
  return resp.statusCode == 206 || toLower(headerGet(resp.header, "Accept-Ranges")) == "bytes";
}

// Receives the body of `resp`, which starts at byte `start` of a file of `total` bytes (-1:
// unknown), into the partial file after its first `start` bytes.
Status receive(const Target& t, PartFile& pf, Response resp, int64_t start, int64_t total,
               std::string* digest, Outcome& out) {
  const bool known = total > 0;
  const std::string path = t.partPath();
  const int fd = pf.fd.get();
  out.keep = true;
  if (t.maxBytes >= 0 && total > t.maxBytes) {
    out.keep = false;
    return readFailed(
        known, errorf(Errc::kTooLarge, "%s: body of %d bytes is over the limit of %d bytes", t.url,
                      total, t.maxBytes));
  }
  // Whatever lies past the part that is kept (a parallel run's holes) goes before the record.
  if (::ftruncate(fd, off_t(start)) != 0) return writeFailed(known, sysError("truncate", path));
  pf.have = start;

  if (t.resumable && known && acceptsRanges(resp) && total - start >= kParallelMinBytes) {
    // The record comes first: from here on the file's length says nothing about its contents.
    if (writePrefixRecord(t, start)) {
      if (const int err = ::posix_fallocate(fd, 0, off_t(total)); err != 0) {
        (void)::ftruncate(fd, off_t(start));
        return writeFailed(known, sysError("fallocate", path, err));
      }
      RangeFetch fetch(t, fd, start, total);
      if (Status s = fetch.hashKept(start); !s) return errorf("计算哈希失败: %v", s.error());
      return fetch.run(std::move(resp), digest);
    }
  }
  removePrefixRecord(t);

  Sha256 hash;
  if (start > 0) {
    CountedBuffer hbuf(kHashBlock);
    if (Status s = hashRange(fd, path, 0, start, hash, hbuf); !s) {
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
    Status s = pwriteAll(fd, buf.get(), fill, written, path);
    if (s) written += int64_t(fill);
    fill = 0;
    return s;
  };
  int64_t count = start;
  auto lastProgress = Clock::now();
  for (;;) {
    Result<size_t> n = resp.read(buf.get() + fill, buf.size() - fill);
    if (!n) {
      // What arrived before the failure still goes to the file, and stays for the next attempt.
      if (flush()) pf.have = written;
      return readFailed(known, n.error());
    }
    if (n.value() == 0) break;
    fill += n.value();
    for (size_t left = n.value(); left > 0;) {
      const size_t step = std::min(left, kProgressChunk);
      left -= step;
      count += int64_t(step);
      if (known && Clock::now() - lastProgress >= kProgressInterval) {
        printProgress(count, total);
        lastProgress = Clock::now();
      }
    }
    if (t.maxBytes >= 0 && count > t.maxBytes) {
      out.keep = false;
      return readFailed(known, errorf(Errc::kTooLarge, "%s: body is over the limit of %d bytes",
                                      t.url, t.maxBytes));
    }
    if (fill == buf.size()) {
      if (Status s = flush(); !s) return writeFailed(known, s.error());
      pf.have = written;
    }
  }
  if (Status s = flush(); !s) return writeFailed(known, s.error());
  pf.have = written;
  if (known && count != total) {
    return readFailed(known, errorf(Errc::kTransferCut, "%s: body ended after %d of %d bytes",
                                    t.url, count, total));
  }
  *digest = hashOk ? hash.finish() : std::string();

  if (known) {
    printFormat("   进度: 100.0%% (%d/%d MB)\n", count / kMiB, total / kMiB);
  } else {
    printFormat("   下载完成: %d MB\n", count / kMiB);
  }
  return {};
}

// One fetch of the rest of the partial file (all of it when nothing is kept) from one mirror:
// a kept prefix is asked for with a range; an answer that cannot continue it (416, a 206 for
// other bytes) makes a second request for the whole file, and a 200 starts over in place.
Status fetchRest(const Target& t, PartFile& pf, std::string* digest, Outcome& out) {
  for (;;) {
    const int64_t from = pf.have;
    GetOptions o;
    o.acceptGzip = !t.archive && from == 0;  // ranges count the bytes as stored
    if (from > 0) o.range = format("bytes=%d-", from);
    Result<Response> r = t.client.Get(t.url, o);
    if (!r) {
      out.keep = r.error().code != Errc::kCertificate;
      return errorf("HTTP 请求失败: %v", r.error());
    }
    Response& resp = r.value();
    if (from > 0 && (resp.statusCode == 206 || resp.statusCode == 416)) {
      int64_t total = -1;
      if (resp.statusCode == 206 && rangeAnswerFits(resp, from, -1, total) && total > from) {
        return receive(t, pf, std::move(resp), from, total, digest, out);
      }
      if (Status s = startOver(t, pf); !s) return errorf("创建文件失败: %v", s.error());
      continue;
    }
    if (resp.statusCode != 200) {
      out.keep = false;
      return errorf(Errc::kHttpStatus, "HTTP 状态码: %d", resp.statusCode);
    }
    if (!pf.fd.valid()) {
      if (Status s = startOver(t, pf); !s) return errorf("创建文件失败: %v", s.error());
    }
    const int64_t total = resp.contentLength > 0 ? resp.contentLength : -1;
    return receive(t, pf, std::move(resp), 0, total, digest, out);
  }
}

// One attempt at one mirror: continues what is kept, checks the digest, and on success leaves
// the file under its final name and open in `*file`. A continued file that fails the digest is
// fetched whole once more before the attempt counts as failed.
Status attempt(const Target& t, const std::string& expectedSHA256, const Mirror& m,
               const MirrorCheck& check, UniqueFd* file) {
  PartFile pf = openLeftover(t);
  if (!t.resumable) pf = {};
  if (pf.have > 0) printFormat("   继续下载: 已有 %d MB\n", pf.have / kMiB);
  for (bool continued = pf.have > 0;; continued = false) {
    Outcome out;
    std::string digest;
    Status s = fetchRest(t, pf, &digest, out);
    if (!s) {
      printFormat("   ✗ 下载失败: %v\n", s.error());
      if (!out.keep || !t.resumable) discardPart(t);
      return s;
    }
    if (!expectedSHA256.empty()) {
      Status v;
      bool match = false;
      if (digest.empty()) {
        v = verifySHA256(pf.fd.get(), t.partPath(), expectedSHA256);  // hashed again
      } else if (std::string mismatch = compareDigest(expectedSHA256, digest, match); !match) {
        v = Error(mismatch, Errc::kDigestMismatch);
      }
      if (!v) {
        printFormat("   ✗ SHA256 验证失败: %v\n", v.error());
        if (continued && v.code() == Errc::kDigestMismatch) {
          // The kept bytes may be what is wrong: once more from the start, at this mirror.
          if (Status c = startOver(t, pf); c) continue;
        }
        discardPart(t);
        return v;
      }
      printFormat("   ✓ SHA256 验证通过\n");
    }
    if (::renameat(t.dir.fd.get(), t.part().c_str(), t.dir.fd.get(), t.name.c_str()) != 0) {
      Error e = errorf("创建文件失败: %v", sysError("renameat", t.partPath()));
      printFormat("   ✗ 下载失败: %v\n", e);
      discardPart(t);
      return e;
    }
    removePrefixRecord(t);
    if (check) {
      if (Status c = check(m, pf.fd.get()); !c) {
        ::unlinkat(t.dir.fd.get(), t.name.c_str(), 0);
        return c;
      }
    }
    *file = std::move(pf.fd);
    return {};
  }
}

// A complete file of this name that the installer verified in an earlier run, checked again
// through the descriptor it will be read from. Anything else under the name is removed.
std::optional<UniqueFd> reuseVerified(const HeldDir& dir, const std::string& name,
                                      const std::string& expectedSHA256) {
  Result<UniqueFd> f = openRegularFileAt(dir.fd.get(), name, dir.pathOf(name));
  if (!f) {
    if (f.error().code != std::errc::no_such_file_or_directory) {
      ::unlinkat(dir.fd.get(), name.c_str(), 0);
    }
    return std::nullopt;
  }
  if (!verifySHA256(f.value().get(), dir.pathOf(name), expectedSHA256)) {
    ::unlinkat(dir.fd.get(), name.c_str(), 0);
    return std::nullopt;
  }
  return std::move(f).value();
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
                              const MirrorCheck& check) {
  if (!expectedSHA256.empty() && !check) {
    if (std::optional<UniqueFd> kept = reuseVerified(dir, fileName, expectedSHA256)) {
      printFormat("   ✓ 已下载的文件 SHA256 验证通过\n");
      return std::move(*kept);
    }
  }
  Error lastErr{"no mirror"};
  for (const Mirror& m : mirrors) {
    printFormat("   尝试从%s下载...\n", m.label);
    // Archives are compressed already; asking for gzip would only cost the server CPU and the
    // client the length.
    const Target t{client,
                   dir,
                   format("%s/%s", m.base, fileName),
                   fileName,
                   maxBytes,
                   !expectedSHA256.empty(),
                   fileName.ends_with(".tar.gz")};
    UniqueFd file;
    if (Status s = attempt(t, expectedSHA256, m, check, &file); !s) {
      lastErr = s.error();
      continue;
    }
    return file;
  }
  return errorf("所有下载源均失败: %v", lastErr);
}

Status downloadFromURL(HttpClient& client, const std::string& url, const std::string& destPath,
                       int64_t maxBytes) {
  HeldDir dir;
  dir.path = joinPath(destPath, "..");
  dir.fd.reset(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.fd.valid()) return errorf("创建文件失败: %v", sysError("open", dir.path));
  const std::string name = destPath.substr(destPath.rfind('/') + 1);
  const Target t{client, dir, url, name, maxBytes, false, url.ends_with(".tar.gz")};
  PartFile pf;
  Outcome out;
  std::string digest;
  if (Status s = fetchRest(t, pf, &digest, out); !s) {
    discardPart(t);
    return s;
  }
  if (::renameat(dir.fd.get(), t.part().c_str(), dir.fd.get(), name.c_str()) != 0) {
    return errorf("创建文件失败: %v", sysError("renameat", t.partPath()));
  }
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

size_t peakDownloadBufferBytes() { return gPeakBufferBytes.load(); }
void resetPeakDownloadBufferBytes() { gPeakBufferBytes.store(gBufferBytes.load()); }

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
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buf.get(), kHashBlock, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("计算哈希失败: %v", sysError("read", path));
    }
    if (n == 0) break;
    offset += n;
    if (!hash.update(buf.get(), size_t(n))) {
      return errorf("计算哈希失败: %v", Error{"sha256: digest update failed"});
    }
  }
  const std::string actual = hash.finish();
  if (actual.empty()) return errorf("计算哈希失败: %v", Error{"sha256: digest failed"});
  bool match;
  std::string mismatch = compareDigest(expectedHex, actual, match);
  if (match) return {};
  return Error(mismatch, Errc::kDigestMismatch);
}

}  // namespace velmora
