#include "tls_dial.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "resolver.h"

namespace velmora {

namespace {

// Asio's and the system's messages start with a capital; ours do not.
std::string reasonText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
  return lowerFirstLetter(ec.message());
}

// Waits for a non-blocking connect to finish; the errno it ended with, ETIMEDOUT at `deadline`.
int finishConnect(int fd, Clock::time_point deadline) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return ETIMEDOUT;
    const int ms = int(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

Result<net::ip::tcp::socket> connectTCP(net::io_context& ioc,
                                        const std::vector<net::ip::tcp::endpoint>& endpoints,
                                        Clock::duration timeout) {
  std::string lastErr;
  for (const net::ip::tcp::endpoint& ep : endpoints) {
    net::ip::tcp::socket sock(ioc);
    error_code ec;
    sock.open(ep.protocol(), ec);
    if (ec) {
      lastErr = format("connect %s: socket: %s", endpointText(ep), reasonText(ec));
      continue;
    }
    // Asio opens sockets without SOCK_CLOEXEC: no program the installer starts may inherit one.
    if (::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
      return errorf("connect %s: set close-on-exec: %s", endpointText(ep), errnoText(errno));
    }
    sock.non_blocking(true, ec);
    if (ec)
      return errorf("connect %s: set socket non-blocking: %s", endpointText(ep), reasonText(ec));
    // The connect limit alone bounds this, as the request's own limit does not.
    const Clock::time_point deadline = Clock::now() + timeout;
    int err = ::connect(sock.native_handle(), ep.data(), socklen_t(ep.size())) == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EINTR) err = finishConnect(sock.native_handle(), deadline);
    if (err == 0) return sock;
    if (err == ETIMEDOUT) {
      return errorf("connect %s: no connection within %s", endpointText(ep), durationText(timeout));
    }
    lastErr = format("connect %s: %s", endpointText(ep), errnoText(err));
  }
  return Error{lastErr};
}

std::string handshakeErrorText(const error_code& ec, SSL* ssl, const DialTarget& t) {
  const std::string where = format("TLS handshake with %s", t.host);
  if (ec == ConnErrc::kReadTimeout) {
    return format("%s: nothing received for %s", where, durationText(t.timeout));
  }
  if (ec == ConnErrc::kRequestDeadline) {
    return format("%s: not complete within the %s request limit", where,
                  durationText(t.requestLimit));
  }
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return format("%s: certificate verify failed: %s", where,
                  X509_verify_cert_error_string(verify));
  }
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
    return format("%s: connection closed by the server", where);
  }
  return format("%s: %s", where, reasonText(ec));
}

}  // namespace

std::string endpointText(const net::ip::tcp::endpoint& ep) {
  const net::ip::address a = ep.address();
  if (a.is_v6()) return format("[%s]:%d", a.to_string(), int(ep.port()));
  return format("%s:%d", a.to_string(), int(ep.port()));
}

net::ssl::context newTLSContext(const CertPool& pool) {
  net::ssl::context ctx(net::ssl::context::tls_client);
  SSL_CTX* c = ctx.native_handle();
  X509_STORE_up_ref(pool.store());
  SSL_CTX_set_cert_store(c, pool.store());
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(c), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  return ctx;
}

Result<std::vector<net::ip::tcp::endpoint>> resolve(const std::string& host, uint16_t port,
                                                    Clock::time_point deadline) {
  Result<std::vector<std::string>> addresses = resolveHost(host, deadline);
  if (!addresses) return addresses.error();
  std::vector<net::ip::tcp::endpoint> out;
  for (const std::string& a : addresses.value()) {
    error_code ec;
    net::ip::address ip = net::ip::make_address(a, ec);
    if (!ec) out.emplace_back(ip, port);
  }
  if (out.empty()) return errorf("lookup %s: no address", host);
  return out;
}

Result<std::unique_ptr<TlsStream>> dialTLS(net::io_context& ioc, net::ssl::context& ctx,
                                           const DialTarget& t) {
  Result<std::vector<net::ip::tcp::endpoint>> endpoints =
      resolve(t.host, t.port, std::min(Clock::now() + t.timeout, t.requestDeadline));
  if (!endpoints) return endpoints.error();
  Result<net::ip::tcp::socket> sock = connectTCP(ioc, endpoints.value(), t.timeout);
  if (!sock) return sock.error();
  Result<timeoutConn> conn = NewTimeoutConn(std::move(sock).value(), t.timeout);
  if (!conn) return conn.error();
  conn.value().setRequestDeadline(t.requestDeadline);
  auto stream = std::make_unique<TlsStream>(std::move(conn).value(), ctx);

  SSL* ssl = stream->native_handle();
  error_code ec;
  net::ip::make_address(t.host, ec);
  bool configured;
  if (!ec) {
    // An address is checked against the certificate's IP entries and is not sent as SNI.
    configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str()) == 1;
  } else {
    configured = SSL_set_tlsext_host_name(ssl, t.host.c_str()) == 1 &&
                 SSL_set1_host(ssl, t.host.c_str()) == 1;
  }
  if (!configured) return errorf("TLS handshake with %s: invalid server name", t.host);
  stream->handshake(net::ssl::stream_base::client, ec);
  if (ec) return Error{handshakeErrorText(ec, ssl, t)};
  return stream;
}

}  // namespace velmora
