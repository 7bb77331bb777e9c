#include "range_fetch.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "download_buffer.h"
#include "fs.h"
#include "sha256.h"
#include "text.h"

namespace velmora {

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

bool acceptsRanges(const Response& resp) {
  return resp.statusCode == 206 || toLower(headerGet(resp.header, "Accept-Ranges")) == "bytes";
}

namespace {

// Parallel ranges over one file of known length: the rest of it, [start, total), is fetched over
// up to kMaxRangeConnections connections and written in place. The first answer serves all of it at
// first; the other connections join once it is clear that one alone will take a while (a link
// that delivers the file within moments gains nothing from more connections and pays for their
// handshakes and for hashing their bytes after the fact), or at once when the first answer fails.
// Each segment has one owner at a time, which alone moves its frontier; a worker whose connection
// fails leaves the segment to an idle one, and an idle worker takes over the back half of the
// largest remaining segment. The contiguous prefix is hashed by one worker at a time as it grows,
// and recorded beside the partial file now and then so a killed run continues from it.
class RangeFetch {
 public:
  RangeFetch(HttpClient& client, const std::string& url, PartialFile& part, int64_t start,
             int64_t total, Progress& progress, FreeSpaceWatch& space)
      : client_(client),
        url_(url),
        part_(part),
        path_(part.path()),
        progress_(progress),
        fd_(part.fd()),
        total_(total),
        start_(start),
        workers_(int(std::clamp<int64_t>((total - start) / kMinSegment, 1, kMaxRangeConnections))),
        present_(start),
        hashed_(start),
        recorded_(start),
        space_(space) {
    segs_.emplace(start, Segment{start, start, total, true});  // the first answer serves it
  }

  // Hashes the kept prefix [0, start) before the workers start.
  Status hashKept(int64_t start) {
    CountedBuffer buf(kHashBlock);
    return hashFileRange(fd_, path_, 0, start, hash_, buf.get(), buf.size());
  }

  // Runs the workers, the first one with `first` (an answer whose body starts at the first
  // segment), and returns once all have ended; on success, the file's SHA-256.
  Result<std::string> run(Response first) {
    began_ = Clock::now();
    std::vector<std::thread> workers;
    for (int i = 1; i < workers_; ++i) {
      workers.emplace_back([this] {
        if (awaitSpread()) work(std::nullopt);
      });
    }
    work(std::move(first));
    for (std::thread& w : workers) w.join();

    catchUpHash();
    if (!fatal_ && !hashFailed_ && prefixLocked() == total_) return hash_.finish();
    // A failed fetch keeps its contiguous prefix, and gives back the rest of the reservation.
    const int64_t kept = prefixLocked();
    (void)part_.recordPrefix(kept);
    (void)part_.keepOnly(kept);
    if (fatal_) return errorf("写入文件失败: %v", *fatal_);
    if (hashFailed_) return Error{"计算哈希失败: sha256 or read back failed"};
    return errorf("读取数据失败: %v", lastErr_ ? *lastErr_ : Error{"no range request succeeded"});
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
        Result<Response> r = client_.Get(url_, o);
        int64_t total = total_;
        if (r && !rangeAnswerFits(r.value(), from, end, total)) {
          r = r.value().statusCode == 206
                  ? errorf(Errc::kHttpFraming, "%s: range answer does not match the request", url_)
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
            n = errorf(Errc::kTransferCut, "%s: body ended before its range did", url_);
          }
          if (!n) {
            readErr = n.error();
            break;
          }
          size_t got;
          {
            std::lock_guard<std::mutex> lock(mu_);
            const int64_t end = seg->second.end;
            got = size_t(std::min<int64_t>(int64_t(n.value()), end - at - int64_t(fill)));
            fill += got;
            seg->second.claimed = at + int64_t(fill);
            room = size_t(std::min<int64_t>(int64_t(room), end - at));
            present_ += int64_t(got);
            if (fatal_) return;
          }
          progress_.add(int64_t(got));
        }
        if (fill > 0) {
          if (Status s = pwriteAll(fd_, buf.get(), fill, at, path_); !s) {
            leave(seg, s.error(), true);
            return;
          }
          advance(seg, int64_t(fill));
          hashPrefix(buf, at, fill);
          // The file is reserved: only someone else's writes take the free space now.
          if (Status s = space_.wrote(int64_t(fill), 0); !s) {
            leave(seg, s.error(), true);
            return;
          }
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
      const bool ok = inBuffer
                          ? hash_.update(buf.get(), size_t(to - from))
                          : hashFileRange(fd_, path_, from, to, hash_, buf.get(), buf.size()).ok();
      if (ok && to - recorded_ >= kRecordEvery) {
        if (part_.recordPrefix(to)) recorded_ = to;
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

  HttpClient& client_;
  const std::string& url_;
  PartialFile& part_;
  const std::string path_;
  Progress& progress_;
  const int fd_;
  const int64_t total_;
  const int64_t start_;
  const int workers_;
  Clock::time_point began_;
  std::mutex mu_;
  std::condition_variable answered_;  // a range request was answered or failed; spread_ was set
  bool spread_ = false;               // the first answer has ended
  Segments segs_;
  int64_t present_;  // bytes read, written or not yet: what the rate counts
  int64_t hashed_;
  int64_t recorded_;  // touched by the hashing worker only
  bool hashing_ = false;
  bool hashFailed_ = false;
  Sha256 hash_;  // used by the hashing worker only
  FreeSpaceWatch& space_;
  std::optional<Error> fatal_;    // a write failed or the disk has no room left: everyone stops
  std::optional<Error> lastErr_;  // the last connection's failure
};

}  // namespace

Result<std::string> fetchRanges(HttpClient& client, const std::string& url, PartialFile& part,
                                Response first, int64_t start, int64_t total, Progress& progress,
                                FreeSpaceWatch& room) {
  if (const int err = ::posix_fallocate(part.fd(), 0, off_t(total)); err != 0) {
    (void)part.keepOnly(start);
    return errorf("写入文件失败: %v", sysError("fallocate", part.path(), err));
  }
  RangeFetch fetch(client, url, part, start, total, progress, room);
  if (Status s = fetch.hashKept(start); !s) return errorf("计算哈希失败: %v", s.error());
  return fetch.run(std::move(first));
}

}  // namespace velmora
