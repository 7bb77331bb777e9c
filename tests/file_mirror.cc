#include "file_mirror.h"

#include <strings.h>

#include <algorithm>
#include <thread>

namespace velmora::testing {

namespace {

// The most plaintext one TLS record carries.
constexpr size_t kRecordBytes = 16384;

}  // namespace

std::string requestHeader(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const size_t line = at + 2;
    const size_t next = head.find("\r\n", line);
    if (next == std::string::npos) break;
    if (next - line > name.size() && head[line + name.size()] == ':' &&
        ::strncasecmp(head.c_str() + line, name.c_str(), name.size()) == 0) {
      size_t v = line + name.size() + 1;
      while (v < next && head[v] == ' ') ++v;
      return head.substr(v, next - v);
    }
    at = next;
  }
  return {};
}

Handler FileMirror::handler() {
  return [this](const ServedRequest& req, Exchange& ex) { serve(req, ex); };
}

std::vector<std::string> FileMirror::ranges() {
  std::lock_guard<std::mutex> lock(mu_);
  return ranges_;
}

FileMirror::Sent FileMirror::sent() {
  std::lock_guard<std::mutex> lock(mu_);
  return Sent{sent_.load(), unfinishedSent_};
}

int64_t FileMirror::sentIntoRangesTakenOver() {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t sum = 0;
  for (size_t i = 0; i < answers_.size(); ++i) {
    const Answer& a = answers_[i];
    int64_t cut = a.first + a.sent;
    // Another answer asked from within what this one sent (from its very start: one that came
    // after it, the range taken before anything of it was written).
    for (size_t j = 0; j < answers_.size(); ++j) {
      const int64_t b = answers_[j].first;
      if (j != i && (b > a.first || (b == a.first && j > i)) && b < a.first + a.sent) {
        cut = std::min(cut, b);
      }
    }
    sum += a.first + a.sent - cut;
  }
  return sum;
}

std::vector<std::pair<int64_t, int64_t>> FileMirror::answerSpans() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<int64_t, int64_t>> spans;
  for (const Answer& a : answers_) spans.emplace_back(a.first, a.first + a.sent);
  return spans;
}

std::set<int> FileMirror::servedConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

void FileMirror::serve(const ServedRequest& req, Exchange& ex) {
  if ((options_.maxConnections > 0 && req.connection > options_.maxConnections) ||
      (options_.cutTotalAfter >= 0 && claimed_.load() >= options_.cutTotalAfter)) {
    if (options_.cutTotalAfter >= 0 && claimed_.load() >= options_.cutTotalAfter) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++refused_;
      }
      refusedCv_.notify_all();
    }
    ex.closeAfter();
    return;
  }
  const std::string range = requestHeader(req.head, "Range");
  {
    std::lock_guard<std::mutex> lock(mu_);
    ranges_.push_back(range);
    connections_.insert(req.connection);
  }
  if (options_.status != 0) {
    ex.write(httpResponse(options_.status, "no\n"));
    return;
  }
  const int64_t size = int64_t(content_.size());
  const int64_t announced = std::max(size, options_.announcedSize);
  int64_t first = 0, last = size - 1;
  bool partial = false;
  if (!range.empty() && options_.ranges) {
    if (options_.rangeIs416) {
      ex.write("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
               std::to_string(size) + "\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // "bytes=A-" or "bytes=A-B"
    const size_t dash = range.find('-');
    first = std::stoll(range.substr(6, dash - 6));
    if (dash + 1 < range.size()) last = std::min(last, int64_t(std::stoll(range.substr(dash + 1))));
    if (first >= size) {
      ex.write("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
               std::to_string(size) + "\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    partial = true;
  }
  const int64_t length = last - first + 1;
  if (req.connection > 1 && options_.laterConnectionsWait.count() > 0 &&
      !ex.pause(options_.laterConnectionsWait)) {
    return;
  }
  std::string head;
  if (partial) {
    const std::string cr = options_.contentRange.empty()
                               ? "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                     "/" + std::to_string(size)
                               : options_.contentRange;
    head = "HTTP/1.1 206 Partial Content\r\nContent-Range: " + cr + "\r\n";
  } else {
    head = "HTTP/1.1 200 OK\r\n";
    if (options_.acceptRanges) head += "Accept-Ranges: bytes\r\n";
  }
  head += "Content-Length: " + std::to_string(partial ? length : announced) + "\r\n\r\n";
  size_t answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    answer = answers_.size();
    answers_.push_back({first, 0});
  }
  if (!ex.write(head)) return;

  auto count = [this, answer](int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    sent_ += n;
    unfinishedSent_ += n;
    answers_[answer].sent += n;
  };
  int64_t limit = options_.cutAfter >= 0 ? std::min(length, options_.cutAfter) : length;
  const bool stalls = options_.stallConnection == req.connection;
  if (stalls) limit = std::min(limit, options_.stallAfter);
  const size_t piece = options_.bytesPerSecond > 0
                           ? std::max<size_t>(1024, options_.bytesPerSecond / 20)
                           : size_t(65536);
  for (int64_t off = 0; off < limit;) {
    size_t n = size_t(std::min<int64_t>(int64_t(piece), limit - off));
    if (options_.cutTotalAfter >= 0) {
      // Claims its share of what may still be sent, so that all connections together stop there.
      int64_t before = claimed_.load();
      do {
        n = size_t(std::clamp<int64_t>(options_.cutTotalAfter - before, 0, int64_t(n)));
      } while (!claimed_.compare_exchange_weak(before, before + int64_t(n)));
      if (n == 0) {
        ex.closeAfter();
        return;
      }
    }
    // Written a TLS record at a time, so that what is counted is what reached the connection: a
    // client that hangs up in the middle of a piece has had the records before. A record counts
    // from before it is written (a client may have read it before its write returns here) and
    // no longer once its write failed (a client cannot read part of a record).
    // Until the whole body has gone, its bytes count as unfinished.
    for (size_t done = 0; done < n;) {
      const size_t record = std::min(kRecordBytes, n - done);
      count(int64_t(record));
      if (!ex.write(std::string_view(content_).substr(size_t(first + off) + done, record))) {
        count(-int64_t(record));
        return;
      }
      done += record;
    }
    off += int64_t(n);
    if (options_.bytesPerSecond > 0 &&
        !ex.pause(std::chrono::milliseconds(1000 * n / options_.bytesPerSecond))) {
      return;
    }
  }
  if (limit == length) {
    std::lock_guard<std::mutex> lock(mu_);
    unfinishedSent_ -= length;  // this answer is finished: none of its bytes can come twice
  }
  if (stalls && limit < length) {
    if (options_.stallUntilRefused) {
      // Looks now and then whether the server stops, which has its own wake-up.
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(mu_);
          if (refusedCv_.wait_for(lock, std::chrono::milliseconds(50),
                                  [this] { return refused_ > 0; })) {
            break;
          }
        }
        if (!ex.pause(std::chrono::milliseconds(0))) break;
      }
    } else {
      ex.pause(std::chrono::hours(1));
    }
    ex.closeAfter();
    return;
  }
  if (limit < length || (!partial && announced > size)) {
    if (options_.stallBeforeCut.count() > 0) ex.pause(options_.stallBeforeCut);
    ex.closeAfter();
  }
}

}  // namespace velmora::testing
