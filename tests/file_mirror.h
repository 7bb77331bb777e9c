// A mirror of one file for the download tests, as a handler of the TLS test server: it honours
// "Range: bytes=A-" and "bytes=A-B" with 206 and Content-Range (or 416 past the end), and can be
// told to misbehave the ways real mirrors do: cut each answer after some bytes, cap each
// connection's rate, ignore ranges, answer ranges with a wrong Content-Range or 416, refuse
// connections past a number. It counts the body bytes it wrote to its connections and the
// ranges it was asked for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tls_test_server.h"

namespace velmora::testing {

struct FileMirrorOptions {
  bool ranges = true;         // false: a Range header is ignored (200 with the whole file)
  bool acceptRanges = true;   // "Accept-Ranges: bytes" on full answers
  int64_t cutAfter = -1;      // each answer's body is cut (connection closed) after this many
  size_t bytesPerSecond = 0;  // per connection; 0 for no cap
  std::string contentRange;   // when not empty, every 206 carries this Content-Range instead
  bool rangeIs416 = false;    // every range request is answered 416
  int maxConnections = 0;     // connections past this many are closed unanswered; 0: no limit
  int status = 0;             // when not 0, every request is answered with this status
  std::chrono::milliseconds stallBeforeCut{0};  // a pause before each cut
  // Connection number `stallConnection` (1 for the first) stops sending after `stallAfter` body
  // bytes of each answer and stays silent until the server stops.
  int stallConnection = 0;
  int64_t stallAfter = 0;
  // That silence ends, with the connection closed, once the mirror has closed a request
  // unanswered (cutTotalAfter): a client that took the silent range over was refused.
  bool stallUntilRefused = false;
  // Every answer on a connection after the first waits this long before its head (a mirror slow
  // to answer the connections that join).
  std::chrono::milliseconds laterConnectionsWait{0};
  // Once the mirror has sent this many body bytes in all, every answer is cut there and every
  // later request closed unanswered: what a client killed at that moment got (-1: never).
  int64_t cutTotalAfter = -1;
  // The length announced for the whole file when larger than it (a full answer's body is cut
  // where the file ends; ranges past it get 416).
  int64_t announcedSize = -1;
};

class FileMirror {
 public:
  FileMirror(std::string content, FileMirrorOptions options = {})
      : content_(std::move(content)), options_(std::move(options)) {}

  // The handler to give the server; the mirror must outlive it.
  Handler handler();

  int64_t bodyBytesSent() const { return sent_.load(); }
  // What was sent, and the part of it sent in answers that did not reach the end of their body
  // (the client dropped them, or the mirror cut or stalled them): a byte a client gets twice
  // came in one of those, as no complete answer overlaps another.
  struct Sent {
    int64_t total = 0;
    int64_t inUnfinishedAnswers = 0;
  };
  Sent sent();
  // What answers sent into bytes that another answer was asked for: for each answer, what it sent
  // from the first byte of the lowest other answer that starts within what it sent. A client that
  // takes a range over from a connection asks for it from where it cut that one, so this bounds
  // both the bytes it gets twice and those it drops.
  int64_t sentIntoRangesTakenOver();
  // The bytes each answer sent, [first, end) of the file, in the order their heads went out.
  std::vector<std::pair<int64_t, int64_t>> answerSpans();
  // The Range header of each request in order ("" for none).
  std::vector<std::string> ranges();
  // The server's numbers of the connections that were answered.
  std::set<int> servedConnections();
  const std::string& content() const { return content_; }

 private:
  void serve(const ServedRequest& req, Exchange& ex);

  std::string content_;
  FileMirrorOptions options_;
  std::atomic<int64_t> sent_{0};
  std::atomic<int64_t> claimed_{0};  // body bytes set aside to be sent (cutTotalAfter)
  std::mutex mu_;
  std::condition_variable refusedCv_;
  int refused_ = 0;             // requests closed unanswered past cutTotalAfter
  int64_t unfinishedSent_ = 0;  // body bytes of answers that did not (yet) send all of it
  struct Answer {
    int64_t first = 0;  // the file's byte its body starts at
    int64_t sent = 0;   // body bytes sent so far
  };
  std::vector<Answer> answers_;  // in the order their heads went out
  std::vector<std::string> ranges_;
  std::set<int> connections_;
};

// The value of header `name` in a request head ("" when absent).
std::string requestHeader(const std::string& head, const std::string& name);

}  // namespace velmora::testing
