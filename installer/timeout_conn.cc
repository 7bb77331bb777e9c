/*
 * Puts a TCP socket in non-blocking mode and drives reads and writes with poll. Each read waits at
 * most the read timeout, and every wait stops at the request deadline. readSome and writeSome try
 * the system call first and call wait only on EAGAIN. Failures come back through error_code: errno
 * values in the system category, and the two timeouts in a category of their own.
 */
#include "timeout_conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace velmora {

namespace {

class ConnCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "velmora.conn"; }
  std::string message(int ev) const override {
    // Any value other than the two codes gives the generic text.
    switch (ConnErrc(ev)) {
      case ConnErrc::kReadTimeout:
        return "nothing received within the read limit";
      case ConnErrc::kRequestDeadline:
        return "request limit reached";
    }
    return "connection error";
  }
};

// This must be called right after the failing call, before anything can change errno.
error_code lastError() { return error_code(errno, boost::system::system_category()); }

}  // namespace

const boost::system::error_category& connCategory() {
  // One static instance, so error codes of this category compare equal by its address.
  static const ConnCategory category;
  return category;
}

error_code make_error_code(ConnErrc e) { return error_code(int(e), connCategory()); }

Result<timeoutConn> NewTimeoutConn(net::ip::tcp::socket conn, Clock::duration timeout) {
  error_code ec;
  conn.non_blocking(true, ec);
  if (ec) return errorf("set socket non-blocking: %s", errnoText(ec.value()));
  return timeoutConn(std::move(conn), timeout);
}

bool timeoutConn::wait(short events, Clock::time_point until, error_code& ec) {
  // When the request deadline is the earlier limit, until equals it and the request-deadline code
  // is reported; otherwise the read timeout is.
  until = std::min(until, requestDeadline_);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= until) {
      ec = until == requestDeadline_ ? ConnErrc::kRequestDeadline : ConnErrc::kReadTimeout;
      return false;
    }
    int ms = -1;
    // With no limit, ms stays -1 and poll waits without end. Otherwise the wait is rounded up so
    // poll never wakes before the limit, and capped at 2^30 ms to fit an int. The loop checks the
    // time again after each wake.
    if (until != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      ms = int(std::min<long long>(left, 1 << 30));
    }
    pollfd p{conn.native_handle(), events, 0};
    const int r = ::poll(&p, 1, ms);
    // A poll that times out or is interrupted loops back; the expired limit is then reported at
    // the top.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) {
      ec = lastError();
      return false;
    }
  }
}

size_t timeoutConn::readSome(net::mutable_buffer b, error_code& ec) {
  ec = {};
  if (b.size() == 0) return 0;
  if (!conn.is_open()) {
    ec = net::error::bad_descriptor;
    return 0;
  }
  // The read limit restarts with each call, so it bounds silence within one read, not the whole
  // response.
  const Clock::time_point readDeadline = Clock::now() + timeout;
  for (;;) {
    // A passed request deadline fails the read even when data is waiting, so a body that keeps
    // flowing still stops at the request limit.
    if (requestDeadline_ != Clock::time_point::max() && Clock::now() >= requestDeadline_) {
      ec = ConnErrc::kRequestDeadline;
      return 0;
    }
    const ssize_t n = ::recv(conn.native_handle(), b.data(), b.size(), 0);
    if (n > 0) return size_t(n);
    if (n == 0) {
      ec = net::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = lastError();
      return 0;
    }
    if (!wait(POLLIN, readDeadline, ec)) return 0;
  }
}

size_t timeoutConn::writeSome(net::const_buffer b, error_code& ec) {
  ec = {};
  if (b.size() == 0) return 0;
  if (!conn.is_open()) {
    ec = net::error::bad_descriptor;
    return 0;
  }
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away gives EPIPE, never SIGPIPE.
    const ssize_t n = ::send(conn.native_handle(), b.data(), b.size(), MSG_NOSIGNAL);
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = lastError();
      return 0;
    }
    // Writes have no per-call limit; only the request deadline ends the wait.
    if (!wait(POLLOUT, Clock::time_point::max(), ec)) return 0;
  }
}

bool timeoutConn::idleUsable() const {
  if (!conn.is_open()) return false;
  pollfd p{const_cast<net::ip::tcp::socket&>(conn).native_handle(), POLLIN, 0};
  // An idle connection counts as usable only when nothing is readable. Pending data, a peer's
  // close or a poll error all make it unusable.
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace velmora
