#include "timeout_conn.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "text.h"

namespace velmora {

namespace {

class ConnCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "velmora.conn"; }
  std::string message(int ev) const override {
    switch (ConnErrc(ev)) {
      case ConnErrc::kTimeout:
        return "i/o timeout";
      case ConnErrc::kRequestDeadline:
        return "context deadline exceeded";
    }
    return "connection error";
  }
};

std::string endpointText(const net::ip::tcp::endpoint& ep) {
  const net::ip::address a = ep.address();
  if (a.is_v6()) return format("[%s]:%d", a.to_string(), int(ep.port()));
  return format("%s:%d", a.to_string(), int(ep.port()));
}

}  // namespace

const boost::system::error_category& connCategory() {
  static const ConnCategory category;
  return category;
}

error_code make_error_code(ConnErrc e) { return error_code(int(e), connCategory()); }

// --- TcpConn -------------------------------------------------------------------------------------

TcpConn::TcpConn(net::ip::tcp::socket socket) : socket_(std::move(socket)) {
  error_code ec;
  socket_.non_blocking(true, ec);
  auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = endpointText(local);
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = endpointText(remote);
}

void TcpConn::close() {
  error_code ec;
  socket_.close(ec);
}

bool TcpConn::wait(short events, Clock::time_point deadline, error_code& ec) {
  for (;;) {
    const Clock::time_point until = std::min(deadline, cancelDeadline_);
    const Clock::time_point now = Clock::now();
    if (now >= until) {
      ec = until == cancelDeadline_ ? ConnErrc::kRequestDeadline : ConnErrc::kTimeout;
      return false;
    }
    int ms = -1;
    if (until != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      ms = int(std::min<long long>(left, 1 << 30));
    }
    pollfd p{socket_.native_handle(), events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) {
      ec = error_code(errno, boost::system::system_category());
      return false;
    }
    if (r > 0) return true;
  }
}

void TcpConn::fail(const char* op, const error_code& ec) {
  std::string reason =
      ec.category() == boost::system::system_category() ? errnoText(ec.value()) : ec.message();
  lastError_ = format("%s tcp %s->%s: %s", op, local_, remote_, reason);
}

size_t TcpConn::readSome(net::mutable_buffer b, error_code& ec) {
  ec = {};
  if (!socket_.is_open()) {
    ec = net::error::bad_descriptor;
    fail("read", ec);
    return 0;
  }
  for (;;) {
    // A passed deadline fails the read even when data is waiting, so a body that keeps flowing
    // still stops at the request limit.
    const Clock::time_point until = std::min(readDeadline_, cancelDeadline_);
    if (until != Clock::time_point::max() && Clock::now() >= until) {
      ec = until == cancelDeadline_ ? ConnErrc::kRequestDeadline : ConnErrc::kTimeout;
      fail("read", ec);
      return 0;
    }
    ssize_t n = ::recv(socket_.native_handle(), b.data(), b.size(), 0);
    if (n > 0) return size_t(n);
    if (n == 0) {
      ec = net::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = error_code(errno, boost::system::system_category());
      fail("read", ec);
      return 0;
    }
    if (!wait(POLLIN, readDeadline_, ec)) {
      fail("read", ec);
      return 0;
    }
  }
}

size_t TcpConn::writeSome(net::const_buffer b, error_code& ec) {
  ec = {};
  if (!socket_.is_open()) {
    ec = net::error::bad_descriptor;
    fail("write", ec);
    return 0;
  }
  for (;;) {
    const Clock::time_point until = std::min(writeDeadline_, cancelDeadline_);
    if (until != Clock::time_point::max() && Clock::now() >= until) {
      ec = until == cancelDeadline_ ? ConnErrc::kRequestDeadline : ConnErrc::kTimeout;
      fail("write", ec);
      return 0;
    }
    // MSG_NOSIGNAL: a peer that went away gives EPIPE, never SIGPIPE.
    ssize_t n = ::send(socket_.native_handle(), b.data(), b.size(), MSG_NOSIGNAL);
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = error_code(errno, boost::system::system_category());
      fail("write", ec);
      return 0;
    }
    if (!wait(POLLOUT, writeDeadline_, ec)) {
      fail("write", ec);
      return 0;
    }
  }
}

size_t TcpConn::read(net::mutable_buffer b, error_code& ec) {
  if (b.size() == 0) {
    ec = {};
    return 0;
  }
  return readSome(b, ec);
}

size_t TcpConn::write(net::const_buffer b, error_code& ec) {
  ec = {};
  size_t done = 0;
  while (done < b.size()) {
    size_t n = writeSome(b + done, ec);
    if (ec) break;
    done += n;
  }
  return done;
}

bool TcpConn::unusable() {
  if (!socket_.is_open()) return true;
  pollfd p{socket_.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

std::string TcpConn::errorText(const error_code& ec) const {
  if (ec == net::error::eof) return "EOF";
  if (!lastError_.empty()) return lastError_;
  return ec.message();
}

// --- TlsConn -------------------------------------------------------------------------------------

TlsConn::TlsConn(net::ip::tcp::socket socket, net::ssl::context& ctx, const std::string& serverName)
    : stream_(std::move(socket), ctx) {
  SSL* ssl = stream_.native_handle();
  error_code ec;
  net::ip::make_address(serverName, ec);
  if (!ec) {
    // An IP address is checked against the certificate's IP entries and is not sent as SNI.
    configured_ = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str()) == 1;
  } else {
    configured_ = SSL_set_tlsext_host_name(ssl, serverName.c_str()) == 1 &&
                  SSL_set1_host(ssl, serverName.c_str()) == 1;
  }
}

bool TlsConn::handshake(error_code& ec) {
  ec = {};
  if (handshakeDone_) return true;
  if (!configured_) {
    ec = net::error::invalid_argument;
    lastError_ = "tls: invalid server name";
    return false;
  }
  stream_.handshake(net::ssl::stream_base::client, ec);
  if (ec) {
    long verify = SSL_get_verify_result(stream_.native_handle());
    if (verify != X509_V_OK) {
      lastError_ =
          format("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify));
    } else if (ec == net::ssl::error::stream_truncated || ec == net::error::eof) {
      ec = net::error::eof;
      lastError_ = "tls: handshake: EOF";
    }
    return false;
  }
  handshakeDone_ = true;
  return true;
}

size_t TlsConn::read(net::mutable_buffer b, error_code& ec) {
  if (!handshake(ec)) return 0;
  if (b.size() == 0) return 0;
  size_t n = stream_.read_some(b, ec);
  // A peer that closes the connection without a close_notify ends the stream; whether the
  // message was complete is for the HTTP framing to tell.
  if (ec == net::ssl::error::stream_truncated) ec = net::error::eof;
  return n;
}

size_t TlsConn::write(net::const_buffer b, error_code& ec) {
  if (!handshake(ec)) return 0;
  return net::write(stream_, b, ec);
}

bool TlsConn::unusable() { return stream_.next_layer().unusable(); }

std::string TlsConn::errorText(const error_code& ec) const {
  if (!lastError_.empty()) return lastError_;
  if (ec.category() == net::error::get_ssl_category() ||
      ec.category() == net::ssl::error::get_stream_category()) {
    return format("tls: %s", ec.message());
  }
  return tcp().errorText(ec);
}

// --- timeoutConn ---------------------------------------------------------------------------------

size_t timeoutConn::read(net::mutable_buffer b, error_code& ec) {
  conn->setReadDeadline(Clock::now() + timeout);
  return conn->read(b, ec);
}

bool timeoutConn::handshake(error_code& ec) {
  ec = {};
  if (handshakeDone_) return true;
  conn->setReadDeadline(Clock::now() + timeout);
  if (!conn->handshake(ec)) return false;
  handshakeDone_ = true;
  return true;
}

size_t timeoutConn::write(net::const_buffer b, error_code& ec) {
  if (!handshake(ec)) return 0;
  return conn->write(b, ec);
}

std::unique_ptr<Conn> NewTimeoutConn(std::unique_ptr<Conn> conn, Clock::duration timeout) {
  return std::make_unique<timeoutConn>(std::move(conn), timeout);
}

}  // namespace velmora
