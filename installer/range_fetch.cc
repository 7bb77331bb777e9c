#include "range_fetch.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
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

// A descriptor that becomes readable once, for good: the requests still waiting when the file is
// complete (or a write failed) are given up at once rather than at their limits.
class AbortSignal {
 public:
  AbortSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int fd() const { return fd_.get(); }
  void raise() {
    const uint64_t one = 1;
    if (fd_.valid()) (void)!::write(fd_.get(), &one, sizeof one);
  }

 private:
  UniqueFd fd_;
};

// Parallel ranges over one file of known length: what is missing of [start, total) is fetched
// over up to kMaxRangeConnections connections and written in place. The first answer serves all
// of it at first; the other connections join once it is clear that one alone will take a while
// (a link that delivers the file within moments gains nothing from more connections and pays for
// their handshakes and for hashing their bytes after the fact), or at once when the first answer
// fails. Each segment has one owner at a time, which alone moves its frontier; an idle worker
// takes a segment nobody owns or the back half of the largest one left.
//
// No connection holds the others up: each waits at most the client's stall limit for data (its
// handshake included), and one that delivers nothing for that long leaves the rest of its segment
// to the others, to be asked for once more; a worker with nothing left to do takes the rest of a
// segment whose owner has been silent for a fifth of that limit; an answer that reaches the end
// of its segment carries on into the next one while that one's owner has delivered nothing yet.
// Each segment is asked for at most twice, and an attempt makes at most kMaxRequests requests.
//
// The contiguous prefix is hashed by one worker at a time as it grows; what is complete (the
// prefix and the ranges beyond it) is recorded beside the partial file as it grows, so that the
// next mirror or run continues from there.
class RangeFetch {
 public:
  RangeFetch(HttpClient& client, const std::string& url, PartialFile& part, int64_t start,
             int64_t total, Progress& progress, FreeSpaceWatch& space, SpeedFloor* floor,
             const DownloadSink* events)
      : client_(client),
        url_(url),
        part_(part),
        path_(part.path()),
        progress_(progress),
        fd_(part.fd()),
        total_(total),
        start_(start),
        hashed_(start),
        space_(space),
        floor_(floor),
        events_(events) {
    // The gaps between the ranges kept from before are what is fetched; the first answer serves
    // the first one.
    int64_t at = start;
    int64_t kept = 0;
    for (const ByteRange& r : part.keptBeyond()) {
      if (r.start < at || r.end > total) continue;
      if (r.start > at) segs_.emplace(at, Segment{at, at, r.start});
      segs_.emplace(r.start, Segment{r.start, r.end, r.end});
      kept += r.end - r.start;
      at = r.end;
    }
    if (at < total) segs_.emplace(at, Segment{at, at, total});
    present_ = base_ = start + kept;
    progress_.addKept(kept);
    const int64_t missing = total - start - kept;
    workers_ = int(std::clamp<int64_t>(missing / kMinSegment, 1, kMaxRangeConnections));
  }

  // Hashes the kept prefix [0, start) before the workers start.
  Status hashKept(int64_t start) {
    CountedBuffer buf(kHashBlock);
    return hashFileRange(fd_, path_, 0, start, hash_, buf.get(), buf.size());
  }

  // Runs the workers, the first one with `first` (an answer whose body starts at `start`), and
  // returns once all have ended; on success, the file's SHA-256.
  Result<std::string> run(Response first) {
    began_ = lastRecord_ = Clock::now();
    first.setReadLimit(client_.stallLimit);
    first.setAbortFd(abort_.fd());
    requests_ = 1;
    // A broken speed floor ends every request at once; what each connection had read is still
    // written and kept, and no worker asks again. The attempt says why.
    if (floor_ != nullptr) {
      floor_->onBreak([this] {
        {
          std::lock_guard<std::mutex> lock(mu_);
          stopped_ = true;
        }
        abort_.raise();
        answered_.notify_all();
      });
    }
    {
      Threads others(size_t(workers_ - 1));
      for (int i = 1; i < workers_; ++i) {
        // A thread that cannot be made (the process is at its limit) leaves fewer connections.
        if (!others.start([this, i] {
              if (awaitSpread()) work(i, std::nullopt);
            })) {
          break;
        }
      }
      work(0, std::move(first));
    }
    if (floor_ != nullptr) floor_->onBreak({});

    catchUpHash();
    if (!fatal_ && !hashFailed_ && prefixLocked() == total_) return hash_.finish();
    // A failed fetch records what is complete and gives back the rest of its reservation.
    (void)record(true);
    giveBack();
    if (fatal_) return errorf("写入文件失败: %v", *fatal_);
    if (stopped_) return floor_->broken().value_or(Error{"stopped"});
    if (hashFailed_) return Error{"计算哈希失败: sha256 or read back failed"};
    return errorf("读取数据失败: %v", lastErr_ ? *lastErr_ : Error{"no range request succeeded"});
  }

 private:
  struct Segment {
    int64_t start, frontier, end;
    int owner = -1;             // the worker that moves its frontier; -1: none
    int64_t claimed = 0;        // frontier plus the bytes its owner has read and not yet written
    bool pending = false;       // its owner waits for the answer to its request
    bool delivered = false;     // its owner has read bytes of it
    int asks = 0;               // requests made for its bytes
    Clock::time_point heard{};  // when its owner took it or last read bytes of it
  };
  using Segments = std::map<int64_t, Segment>;

  // The other workers' threads, joined however run() leaves their scope.
  class Threads {
   public:
    explicit Threads(size_t n) { threads_.reserve(n); }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
    ~Threads() {
      for (std::thread& t : threads_) t.join();
    }
    // False when no thread could be made for `f`.
    template <class F>
    bool start(F&& f) {
      try {
        threads_.emplace_back(std::forward<F>(f));
        return true;
      } catch (const std::system_error&) {
        return false;
      }
    }

   private:
    std::vector<std::thread> threads_;
  };

  // The first byte not yet in the file's contiguous prefix. Needs mu_ (or no workers).
  int64_t prefixLocked() const {
    for (const auto& [start, s] : segs_) {
      if (s.frontier < s.end) return s.frontier;
    }
    return total_;
  }

  // Makes `s` the segment of worker `id`, from its frontier on.
  static void own(Segment& s, int id) {
    s.owner = id;
    s.claimed = s.frontier;
    s.pending = false;
    s.delivered = false;
    s.heard = Clock::now();
  }

  // A segment for idle worker `id` to ask for: one nobody owns that has not been asked for twice,
  // or the back half of the largest one left. Needs mu_.
  Segments::iterator pick(int id) {
    for (auto it = segs_.begin(); it != segs_.end(); ++it) {
      Segment& s = it->second;
      if (s.owner < 0 && s.frontier < s.end && s.asks < 2) {
        own(s, id);
        return it;
      }
    }
    auto largest = segs_.end();
    int64_t most = 0;
    for (auto it = segs_.begin(); it != segs_.end(); ++it) {
      const Segment& s = it->second;
      const int64_t left = s.end - std::max(s.claimed, s.frontier);
      if (left > most) {
        most = left;
        largest = it;
      }
    }
    if (largest == segs_.end() || most < 2 * kMinSplit) return takeSilent(id);
    Segment& s = largest->second;
    const int64_t mid = s.end - most / 2;
    const int64_t end = s.end;
    s.end = mid;  // its owner stops there
    auto it = segs_.emplace(mid, Segment{mid, mid, end}).first;
    own(it->second, id);
    return it;
  }

  // Nothing is left to split: an idle worker takes the rest of a segment from its frontier on,
  // once its owner has been silent for 1/kSilentShare of the stall limit (rather than wait for
  // the limit itself to end that connection). The owner, should it wake, drops what it read past
  // the new end. Needs mu_.
  Segments::iterator takeSilent(int id) {
    const Clock::time_point now = Clock::now();
    for (auto it = segs_.begin(); it != segs_.end(); ++it) {
      Segment& s = it->second;
      const int64_t cut = s.frontier;
      if (s.owner < 0 || s.owner == id || cut >= s.end || now - s.heard < silentAfter()) continue;
      if (cut == s.start) {
        own(s, id);  // nothing read yet: all of it
        return it;
      }
      const int64_t end = s.end;
      s.end = s.claimed = cut;
      auto taken = segs_.emplace(cut, Segment{cut, cut, end}).first;
      own(taken->second, id);
      return taken;
    }
    return segs_.end();
  }

  Clock::duration silentAfter() const { return client_.stallLimit / kSilentShare; }

  // When an idle worker may look again for a silent owner (max(): nobody else works). Needs mu_.
  Clock::time_point nextLook(int id) const {
    Clock::time_point at = Clock::time_point::max();
    for (const auto& [start, s] : segs_) {
      if (s.owner >= 0 && s.owner != id && s.frontier < s.end) {
        at = std::min(at, s.heard + silentAfter());
      }
    }
    return at;
  }

  // Waits until the other connections are worth their cost: the first answer alone would still
  // take more than kSpreadWorth at its rate so far (looked at every kSpreadLook), or it has ended.
  // False when there is nothing left to do.
  bool awaitSpread() {
    std::unique_lock<std::mutex> lock(mu_);
    for (Clock::time_point look = began_ + kSpreadLook;; look += kSpreadLook) {
      if (answered_.wait_until(lock, look,
                               [this] { return spread_ || stopped_ || fatal_.has_value(); })) {
        break;
      }
      const int64_t got = present_ - base_;
      const double rate =
          double(got) / std::chrono::duration<double>(Clock::now() - began_).count();
      if (double(total_ - present_) > rate * std::chrono::duration<double>(kSpreadWorth).count()) {
        break;
      }
    }
    return !fatal_ && !stopped_ && prefixLocked() < total_;
  }

  // The first answer has ended, however: the others need not wait any longer.
  void releaseOthers() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      spread_ = true;
    }
    answered_.notify_all();
  }

  // Asks for the segment worker `id` picked. Needs mu_, which it releases while it waits.
  // An empty optional when the worker lost the segment meanwhile or the request failed.
  std::optional<Response> ask(int id, Segments::iterator seg, int64_t& answerEnd,
                              std::unique_lock<std::mutex>& lock, bool& goOn) {
    Segment& s = seg->second;
    s.pending = true;
    ++s.asks;
    ++requests_;
    const int64_t from = s.frontier;
    const int64_t end = s.end;
    lock.unlock();
    GetOptions o;
    o.range = format("bytes=%d-%d", from, end - 1);
    o.readLimit = client_.stallLimit;
    o.abortFd = abort_.fd();
    Result<Response> r = client_.Get(url_, o);
    int64_t total = total_;
    int64_t a, b, t;
    if (r && r.value().statusCode == 416) {
      // Bytes within the length the first answer announced do not exist: that length lied.
      r = errorf(Errc::kHttpFraming,
                 "%s: announced length of %d bytes is longer than the file (416 for bytes %d-%d)",
                 url_, total_, from, end - 1);
    } else if (r && r.value().statusCode == 206 &&
               parseContentRange(headerGet(r.value().header, "Content-Range"), a, b, t) &&
               t != total_) {
      r = errorf(Errc::kHttpFraming, "%s: announced length of %d bytes, but the file has %d", url_,
                 total_, t);
    } else if (r && !rangeAnswerFits(r.value(), from, end, total)) {
      r = r.value().statusCode == 206
              ? errorf(Errc::kHttpFraming, "%s: range answer does not match the request", url_)
              : errorf(Errc::kHttpStatus, "HTTP 状态码: %d", r.value().statusCode);
    }
    lock.lock();
    if (s.owner != id) {
      // Another answer carried on into it meanwhile: an answer that came is not needed, and a
      // failed request counts as any other (a cut or silence is replaced, a refusal is not).
      goOn = r.ok() || isTransferFault(r.error());
      return std::nullopt;
    }
    if (!r) {
      leaveLocked(id, seg, r.error());
      goOn = isTransferFault(r.error());
      return std::nullopt;
    }
    s.pending = false;
    answerEnd = end;
    return std::move(r).value();
  }

  void work(int id, std::optional<Response> first) {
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
    if (resp) {
      std::lock_guard<std::mutex> lock(mu_);
      seg = segs_.begin();
      while (seg != segs_.end() && seg->second.frontier == seg->second.end) ++seg;
      if (seg == segs_.end() || seg->first != start_) return;
      own(seg->second, id);
      seg->second.asks = 1;
      answerEnd = total_;
    }
    for (;;) {
      if (!resp) {
        std::unique_lock<std::mutex> lock(mu_);
        if (fatal_ || stopped_ || requests_ >= kMaxRequests || prefixLocked() == total_) return;
        seg = pick(id);
        if (seg == segs_.end()) {
          // Nothing to ask for now; another's connection may still go silent.
          const Clock::time_point look = nextLook(id);
          if (look == Clock::time_point::max()) return;
          answered_.wait_until(lock, std::max(look, Clock::now() + kMinLook));
          continue;
        }
        bool goOn = false;
        resp = ask(id, seg, answerEnd, lock, goOn);
        lock.unlock();
        answered_.notify_all();
        if (!resp) {
          if (!goOn) return;
          continue;
        }
      }
      // Reads the segment until its end, which a split may move closer meanwhile, and on into
      // the next one while that one's owner has delivered nothing.
      std::optional<Error> readErr;
      bool lost = false;
      for (;;) {
        size_t room;
        int64_t at;
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (fatal_) return;
          if (seg->second.owner != id) {
            lost = true;
            break;
          }
          at = seg->second.frontier;
          room = size_t(std::min<int64_t>(seg->second.end - at, int64_t(buf.size())));
          if (room == 0 && answerEnd > at) {
            auto next = segs_.find(at);
            if (next != segs_.end() && next->second.frontier == at &&
                next->second.end <= answerEnd &&
                (next->second.owner < 0 || !next->second.delivered)) {
              seg->second.owner = -1;
              own(next->second, id);
              seg = next;
              room = size_t(std::min<int64_t>(seg->second.end - at, int64_t(buf.size())));
            }
          }
        }
        if (room == 0) break;
        // A read gives about one TLS record; the buffer is filled before it is written (what a
        // split gives away meanwhile is not kept).
        size_t fill = 0;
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
            if (fatal_) return;
            Segment& s = seg->second;
            if (s.owner != id || s.end - at <= int64_t(fill)) {
              // Taken over (whole, or its rest from the frontier) while this connection was
              // silent: what it holds, this read included, is kept below if the new owner has
              // read nothing yet, and dropped otherwise.
              got = n.value();
              lost = true;
            } else {
              got = size_t(std::min<int64_t>(int64_t(n.value()), s.end - at - int64_t(fill)));
              s.claimed = at + int64_t(fill + got);
              s.delivered = true;
              s.heard = Clock::now();
              room = size_t(std::min<int64_t>(int64_t(room), s.end - at));
            }
            fill += got;
            present_ += int64_t(got);
          }
          progress_.add(int64_t(got));
          if (lost) break;
        }
        {
          // Nothing past the segment's end, which a take-over may have moved below what was read,
          // and nothing of a segment another worker took whole: it asks for those bytes itself.
          std::lock_guard<std::mutex> lock(mu_);
          if (fill > 0 && seg->second.owner == id && seg->second.end == at) {
            // Its rest was taken from this worker's frontier while it held bytes past it.
            auto next = segs_.find(at);
            if (next != segs_.end() && next->second.end <= answerEnd &&
                next->second.end - at >= int64_t(fill)) {
              seg->second.owner = -1;
              seg = next;
            }
          }
          Segment& s = seg->second;
          if (s.owner != id && fill > 0 && s.frontier == at && (s.owner < 0 || !s.delivered)) {
            // Taken while this worker held bytes of it that the new owner has not read: the
            // segment is taken back, and the new owner's answer, should it come, is dropped.
            s.owner = id;
            s.pending = false;
            s.delivered = true;
            s.claimed = at + int64_t(fill);
            lost = false;
          }
          if (s.owner == id && fill > 0) s.heard = Clock::now();
          fill = s.owner != id ? 0 : size_t(std::clamp<int64_t>(s.end - at, 0, int64_t(fill)));
        }
        if (fill > 0) {
          if (Status s = pwriteAll(fd_, buf.get(), fill, at, path_); !s) {
            std::lock_guard<std::mutex> lock(mu_);
            leaveLocked(id, seg, s.error(), true);
            return;
          }
          if (advance(seg, id, at, int64_t(fill))) hashPrefix(buf, at, fill);
          (void)record(false);
          // The file is reserved: only someone else's writes take its disk's free space now,
          // and a complete file has nothing more to write.
          if (Status s = space_.wrote(int64_t(fill), 0); !s) {
            std::lock_guard<std::mutex> lock(mu_);
            if (prefixLocked() < total_) {
              leaveLocked(id, seg, s.error(), true);
              return;
            }
          }
        }
        if (lost || readErr) break;
      }
      if (readErr) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          leaveLocked(id, seg, *readErr);
        }
        answered_.notify_all();
        (void)record(true);
        resp.reset();
        answerEnd = -1;
        if (release.first) {
          release.first = false;
          releaseOthers();
        }
        // A connection that was cut or went silent is replaced; one that was refused is not.
        if (!isTransferFault(*readErr)) return;
        continue;
      }
      // Segment done (or lost): a connection still inside its body is dropped; one at the end of
      // its answer goes back to the idle pool once the end is read.
      bool atEnd = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!lost && seg->second.owner == id) {
          seg->second.owner = -1;
          atEnd = seg->second.end == answerEnd;
        }
      }
      if (atEnd) (void)resp->read(buf.get(), buf.size());
      resp.reset();
      answerEnd = -1;
      (void)record(true);
      if (release.first) {
        release.first = false;
        releaseOthers();
      }
    }
  }

  // Worker `id` leaves its segment, where it got to, to the others; a write fault stops them
  // all. Needs mu_.
  void leaveLocked(int id, Segments::iterator seg, const Error& err, bool fatal = false) {
    Segment& s = seg->second;
    if (s.owner == id) {
      s.owner = -1;
      s.pending = false;
      s.claimed = s.frontier;
    }
    if (fatal && !fatal_) {
      fatal_ = err;
      abort_.raise();
    }
    // The cause told is the last failure, unless an earlier one showed the mirror's answers to
    // be wrong (a length that lied says more than the cuts it caused).
    if (!lastErr_ || lastErr_->code != Errc::kHttpFraming) lastErr_ = err;
  }

  // Worker `id` wrote `n` bytes at `at`: the segment's frontier moves, if the worker still owns it
  // and it is still there. A worker that lost the segment while it wrote (another took it whole
  // and asks for it from its frontier) counts nothing: only the owner moves the frontier, which
  // is where the owner's answer writes next. The requests still waiting are given up once the
  // file is complete. False when nothing was counted.
  bool advance(Segments::iterator seg, int id, int64_t at, int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    Segment& s = seg->second;
    if (s.owner != id || s.frontier != at) return false;
    s.frontier = std::min(s.frontier + n, s.end);
    if (s.frontier == s.end) {
      if (prefixLocked() == total_) abort_.raise();
      answered_.notify_all();  // idle workers look again
    }
    return true;
  }

  // After a failed fetch: the file ends at its last complete byte, and the gaps before it are
  // holes again, so that the reservation holds no more than what is kept. A file system that
  // cannot punch holes keeps those gaps reserved.
  void giveBack() {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t end = prefixLocked();
    for (const auto& [start, s] : segs_) {
      if (s.frontier > start) end = std::max(end, s.frontier);
    }
    for (const auto& [start, s] : segs_) {
      if (s.frontier < s.end && s.frontier < end) {
        (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(s.frontier),
                          off_t(std::min(s.end, end) - s.frontier));
      }
    }
    (void)::ftruncate(fd_, off_t(end));
  }

  // Records what is complete, when it changed and the last record is older than kRecordEvery
  // (or `now`), unless another worker is at it.
  Status record(bool now) {
    int64_t prefix;
    std::vector<ByteRange> beyond;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (recording_ || (!now && Clock::now() - lastRecord_ < kRecordEvery)) return {};
      prefix = prefixLocked();
      for (const auto& [start, s] : segs_) {
        if (s.frontier <= std::max(start, prefix)) continue;
        const int64_t from = std::max(start, prefix);
        if (!beyond.empty() && beyond.back().end == from) {
          beyond.back().end = s.frontier;
        } else if (from > prefix) {
          beyond.push_back({from, s.frontier});
        }
      }
      if (prefix == recordedPrefix_ && beyond == recordedBeyond_) return {};
      recording_ = true;
      lastRecord_ = Clock::now();
    }
    Status st = part_.recordPrefix(prefix, beyond);
    std::lock_guard<std::mutex> lock(mu_);
    recording_ = false;
    if (st) {
      recordedPrefix_ = prefix;
      recordedBeyond_ = std::move(beyond);
    }
    return st;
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
      if (ok) {
        // Told by the one hashing worker, with no lock held, so that the counts come in order.
        emit(events_, {.kind = DownloadEvent::kPrefix, .bytes = to, .fd = fd_});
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
  // The first four requests and at most eight more.
  static constexpr int kMaxRequests = int(kMaxRangeConnections) + 8;
  static constexpr std::chrono::milliseconds kRecordEvery{500};
  // An idle worker takes over from an owner silent for this share of the stall limit, looking
  // again at most this often.
  static constexpr int kSilentShare = 5;
  static constexpr std::chrono::milliseconds kMinLook{20};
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
  int workers_ = 1;
  AbortSignal abort_;
  Clock::time_point began_;
  std::mutex mu_;
  std::condition_variable answered_;  // a range request was answered or failed; spread_ was set
  bool spread_ = false;               // the first answer has ended
  Segments segs_;
  int64_t base_ = 0;     // what was there when the workers started
  int64_t present_ = 0;  // bytes read, written or not yet: what the rate counts
  int64_t hashed_;
  int requests_ = 0;
  bool hashing_ = false;
  bool hashFailed_ = false;
  Sha256 hash_;  // used by the hashing worker only
  bool recording_ = false;
  Clock::time_point lastRecord_;
  int64_t recordedPrefix_ = -1;
  std::vector<ByteRange> recordedBeyond_;
  FreeSpaceWatch& space_;
  SpeedFloor* floor_;
  const DownloadSink* events_;
  std::optional<Error> fatal_;    // a write failed or the disk has no room left: everyone stops
  bool stopped_ = false;          // the speed floor broke: no more requests
  std::optional<Error> lastErr_;  // the last connection's failure
};

}  // namespace

Result<std::string> fetchRanges(HttpClient& client, const std::string& url, PartialFile& part,
                                Response first, int64_t start, int64_t total, Progress& progress,
                                FreeSpaceWatch& room, SpeedFloor* floor,
                                const DownloadSink* events) {
  if (const int err = ::posix_fallocate(part.fd(), 0, off_t(total)); err != 0) {
    (void)part.keepOnly(start);
    return errorf("写入文件失败: %v", sysError("fallocate", part.path(), err));
  }
  RangeFetch fetch(client, url, part, start, total, progress, room, floor, events);
  if (Status s = fetch.hashKept(start); !s) return errorf("计算哈希失败: %v", s.error());
  return fetch.run(std::move(first));
}

}  // namespace velmora
