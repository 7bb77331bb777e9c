// The TLS dial: name lookup, a TCP connection within the connect limit, and the TLS handshake,
// one after the other, as a synchronous Beast client does it. The result is a TLS stream over a
// timeoutConn that trusts only the pool of its context and has checked the server's name.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cert.h"
#include "error.h"
#include "timeout_conn.h"

namespace velmora {

using TlsStream = net::ssl::stream<timeoutConn>;

// A TLS client context that trusts `pool` and nothing else: peer verified, TLS 1.2 at least, no
// default verify paths (so neither the system store nor SSL_CERT_FILE / SSL_CERT_DIR is read).
net::ssl::context newTLSContext(const CertPool& pool);

// The addresses of `host` (a name or a literal address), in the order to try them; the lookup is
// given up once `abortFd` (when not -1) is readable.
Result<std::vector<net::ip::tcp::endpoint>> resolve(const std::string& host, uint16_t port,
                                                    Clock::time_point deadline, int abortFd = -1);

// What one dial needs: where to, and its limits.
struct DialTarget {
  std::string host;  // the name expected in the server's certificate
  uint16_t port = 443;
  Clock::duration timeout{};  // the connect limit and the per-read limit
  Clock::time_point requestDeadline = Clock::time_point::max();
  Clock::duration requestLimit{};  // for messages
  int abortFd = -1;                // see timeoutConn::setAbortFd
};

// Once a connection attempt has waited this long, the next address is tried beside it.
inline constexpr std::chrono::milliseconds kConnectStagger{250};

// A TCP connection to the first of `endpoints` that accepts by `deadline`: the addresses are
// started in order, each kConnectStagger after the one before (at once when that one failed),
// while the earlier ones still wait; the first to connect wins and the others are closed.
// `limit` names the connect limit in the time-out message. The wait also ends once `abortFd`
// (when not -1) is readable.
Result<net::ip::tcp::socket> connectFirst(net::io_context& ioc,
                                          const std::vector<net::ip::tcp::endpoint>& endpoints,
                                          Clock::time_point deadline, Clock::duration limit,
                                          int abortFd = -1);

// Resolves and connects within one connect limit (`timeout`), then runs the handshake.
Result<std::unique_ptr<TlsStream>> dialTLS(net::io_context& ioc, net::ssl::context& ctx,
                                           const DialTarget& target);

// What a certificate refused on time adds to its cause: the device's date and, when that is
// earlier than the build time, that the clock is certainly wrong and how to set it.
std::string clockNote(int64_t now, int64_t buildTime);

// "127.0.0.1:443", "[::1]:443".
std::string endpointText(const net::ip::tcp::endpoint& ep);

}  // namespace velmora
