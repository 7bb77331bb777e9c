// timeoutConn: the one socket under the installer's TLS streams. It is a connected TCP socket in
// non-blocking mode whose reads and writes wait in poll(): every read may wait at most `timeout`
// for data (the TLS handshake's reads included), and every wait, read or write, is clipped to the
// deadline of the request that uses the connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "config.h"
#include "error.h"

namespace velmora {

namespace net = boost::asio;
using boost::system::error_code;

// The two ways a wait of the connection layer ends without the peer.
enum class ConnErrc {
  kReadTimeout = 1,  // nothing arrived within the per-read limit
  kRequestDeadline,  // the whole-request limit passed
};
const boost::system::error_category& connCategory();
error_code make_error_code(ConnErrc e);

// Meets Asio's synchronous stream requirements, so that it can be the next layer of
// ssl::stream.
class timeoutConn {
 public:
  using executor_type = net::ip::tcp::socket::executor_type;
  using lowest_layer_type = net::ip::tcp::socket::lowest_layer_type;

  timeoutConn(timeoutConn&&) = default;
  timeoutConn& operator=(timeoutConn&&) = default;

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    return readSome(firstBuffer<net::mutable_buffer>(buffers), ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    return writeSome(firstBuffer<net::const_buffer>(buffers), ec);
  }
  executor_type get_executor() { return conn.get_executor(); }
  lowest_layer_type& lowest_layer() { return conn.lowest_layer(); }

  // Every later wait ends at `t` at the latest (Clock::time_point::max() for none).
  void setRequestDeadline(Clock::time_point t) { requestDeadline_ = t; }
  // True while the connection is open and the peer has neither closed it nor sent anything
  // unasked: only then may an idle connection carry another request.
  bool idleUsable() const;

  net::ip::tcp::socket conn;  // the wrapped connection
  Clock::duration timeout;    // the per-read inactivity limit

 private:
  friend Result<timeoutConn> NewTimeoutConn(net::ip::tcp::socket conn, Clock::duration timeout);
  timeoutConn(net::ip::tcp::socket conn, Clock::duration timeout)
      : conn(std::move(conn)), timeout(timeout) {}

  // Reads and writes move one buffer at a time, as Asio's synchronous streams allow.
  template <class Buffer, class Sequence>
  static Buffer firstBuffer(const Sequence& buffers) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }
  size_t readSome(net::mutable_buffer b, error_code& ec);
  size_t writeSome(net::const_buffer b, error_code& ec);
  // Waits for `events` until `until`, clipped to the request deadline.
  bool wait(short events, Clock::time_point until, error_code& ec);

  Clock::time_point requestDeadline_ = Clock::time_point::max();
};

// Puts `conn` (connected) into non-blocking mode, which every limit depends on, and wraps it.
Result<timeoutConn> NewTimeoutConn(net::ip::tcp::socket conn, Clock::duration timeout);

}  // namespace velmora

namespace boost::system {
template <>
struct is_error_code_enum<velmora::ConnErrc> : std::true_type {};
}  // namespace boost::system
