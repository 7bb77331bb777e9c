// Connections as the HTTP transport sees them: a TCP connection whose waits are bounded by
// deadlines, a TLS client over it, and timeoutConn, which re-arms a read deadline before every
// read. All waits happen in poll(), so every deadline holds for each single read, the TLS
// handshake's reads included.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "error.h"

namespace velmora {

namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Errors of the connection layer that the platform has no code for.
enum class ConnErrc {
  kTimeout = 1,      // a read or write deadline passed: "i/o timeout"
  kRequestDeadline,  // the client's whole-request limit passed
};
const boost::system::error_category& connCategory();
error_code make_error_code(ConnErrc e);

// A byte stream connection. Every operation reports through `ec`; after a failure errorText()
// describes it as "read tcp 127.0.0.1:40000->127.0.0.1:443: i/o timeout" and the like.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual size_t read(net::mutable_buffer b, error_code& ec) = 0;
  // Writes all of `b` or fails.
  virtual size_t write(net::const_buffer b, error_code& ec) = 0;
  virtual void close() = 0;
  // Runs the TLS handshake if the connection has one and it has not run yet; the first read or
  // write runs it otherwise.
  virtual bool handshake(error_code& ec) {
    ec = {};
    return true;
  }
  virtual std::string remoteAddr() const = 0;
  virtual std::string localAddr() const = 0;
  virtual void setDeadline(Clock::time_point t) = 0;
  virtual void setReadDeadline(Clock::time_point t) = 0;
  virtual void setWriteDeadline(Clock::time_point t) = 0;
  // The whole-request limit of the request that uses this connection: every wait, read or
  // write, is clipped to it, and reaching it fails with ConnErrc::kRequestDeadline.
  virtual void setCancelDeadline(Clock::time_point t) = 0;
  // True when the peer has closed or sent something unasked (an idle connection that must not
  // be reused).
  virtual bool unusable() = 0;
  // Text of the last failure of this connection, or ec's own text.
  virtual std::string errorText(const error_code& ec) const = 0;
};

// The first non-empty buffer of a sequence, or an empty one: reads and writes move one buffer
// at a time, as Asio's and Beast's synchronous streams allow.
template <class Buffer, class Sequence>
Buffer firstBuffer(const Sequence& buffers) {
  for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
       ++it) {
    Buffer b(*it);
    if (b.size() > 0) return b;
  }
  return Buffer();
}

// A connected TCP socket in non-blocking mode; reads and writes wait in poll() until their
// deadline. It is also the next layer of the TLS stream, hence the Asio-style members.
class TcpConn : public Conn {
 public:
  using executor_type = net::ip::tcp::socket::executor_type;
  using lowest_layer_type = net::ip::tcp::socket::lowest_layer_type;

  explicit TcpConn(net::ip::tcp::socket socket);

  size_t read(net::mutable_buffer b, error_code& ec) override;
  size_t write(net::const_buffer b, error_code& ec) override;
  void close() override;
  std::string remoteAddr() const override { return remote_; }
  std::string localAddr() const override { return local_; }
  void setDeadline(Clock::time_point t) override { readDeadline_ = writeDeadline_ = t; }
  void setReadDeadline(Clock::time_point t) override { readDeadline_ = t; }
  void setWriteDeadline(Clock::time_point t) override { writeDeadline_ = t; }
  void setCancelDeadline(Clock::time_point t) override { cancelDeadline_ = t; }
  bool unusable() override;
  std::string errorText(const error_code& ec) const override;

  // For the TLS stream.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    net::mutable_buffer b = firstBuffer<net::mutable_buffer>(buffers);
    return b.size() > 0 ? readSome(b, ec) : 0;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    net::const_buffer b = firstBuffer<net::const_buffer>(buffers);
    return b.size() > 0 ? writeSome(b, ec) : 0;
  }
  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

 private:
  size_t readSome(net::mutable_buffer b, error_code& ec);
  size_t writeSome(net::const_buffer b, error_code& ec);
  // Waits for `events` until `deadline` (clipped to the cancel deadline).
  bool wait(short events, Clock::time_point deadline, error_code& ec);
  void fail(const char* op, const error_code& ec);

  net::ip::tcp::socket socket_;
  std::string local_, remote_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  Clock::time_point cancelDeadline_ = Clock::time_point::max();
  std::string lastError_;
};

// A TLS client over a TcpConn. The handshake is not run at construction; it happens on the first
// read or write, under the deadlines in force then.
class TlsConn : public Conn {
 public:
  // `ctx` holds the trust pool; `serverName` is sent in the handshake (a DNS name) and checked
  // against the certificate (a DNS name or an IP address).
  TlsConn(net::ip::tcp::socket socket, net::ssl::context& ctx, const std::string& serverName);

  size_t read(net::mutable_buffer b, error_code& ec) override;
  size_t write(net::const_buffer b, error_code& ec) override;
  void close() override { stream_.next_layer().close(); }
  bool handshake(error_code& ec) override;
  std::string remoteAddr() const override { return tcp().remoteAddr(); }
  std::string localAddr() const override { return tcp().localAddr(); }
  void setDeadline(Clock::time_point t) override { stream_.next_layer().setDeadline(t); }
  void setReadDeadline(Clock::time_point t) override { stream_.next_layer().setReadDeadline(t); }
  void setWriteDeadline(Clock::time_point t) override { stream_.next_layer().setWriteDeadline(t); }
  void setCancelDeadline(Clock::time_point t) override {
    stream_.next_layer().setCancelDeadline(t);
  }
  bool unusable() override;
  std::string errorText(const error_code& ec) const override;

  // Set up for the server name; false when OpenSSL refused it (reported by the first use).
  bool configured() const { return configured_; }

 private:
  const TcpConn& tcp() const { return const_cast<TlsConn*>(this)->stream_.next_layer(); }
  net::ssl::stream<TcpConn> stream_;
  bool configured_ = false;
  bool handshakeDone_ = false;
  std::string lastError_;
};

// Behaves like the wrapped connection, except that every read first sets the read deadline to now
// + timeout. Writes get no deadline of their own.
class timeoutConn : public Conn {
 public:
  timeoutConn(std::unique_ptr<Conn> conn, Clock::duration timeout)
      : conn(std::move(conn)), timeout(timeout) {}

  size_t read(net::mutable_buffer b, error_code& ec) override;
  size_t write(net::const_buffer b, error_code& ec) override;
  void close() override { conn->close(); }
  // The handshake's reads fall under a read deadline armed for them.
  bool handshake(error_code& ec) override;
  std::string remoteAddr() const override { return conn->remoteAddr(); }
  std::string localAddr() const override { return conn->localAddr(); }
  void setDeadline(Clock::time_point t) override { conn->setDeadline(t); }
  void setReadDeadline(Clock::time_point t) override { conn->setReadDeadline(t); }
  void setWriteDeadline(Clock::time_point t) override { conn->setWriteDeadline(t); }
  void setCancelDeadline(Clock::time_point t) override { conn->setCancelDeadline(t); }
  bool unusable() override { return conn->unusable(); }
  std::string errorText(const error_code& ec) const override { return conn->errorText(ec); }

  std::unique_ptr<Conn> conn;  // the wrapped connection
  Clock::duration timeout;     // the per-read inactivity limit

 private:
  bool handshakeDone_ = false;
};

std::unique_ptr<Conn> NewTimeoutConn(std::unique_ptr<Conn> conn, Clock::duration timeout);

}  // namespace velmora

namespace boost::system {
template <>
struct is_error_code_enum<velmora::ConnErrc> : std::true_type {};
}  // namespace boost::system
