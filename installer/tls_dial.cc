/*
 * Opens a verified TLS connection in three steps that share one connect deadline. resolve turns
 * the host into endpoints. connectFirst races those endpoints with staggered non-blocking
 * connects, all watched in one poll. dialTLS wraps the winning socket in a timeoutConn, sets the
 * name or IP the certificate must match, and runs the handshake. newTLSContext builds the client
 * context whose only store is the pool's. The helpers turn failures into lower-case messages, and
 * a certificate refused as expired or not yet valid also gets the device's date.
 */
#include "tls_dial.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "config.h"
#include "resolver.h"
#include "text.h"

namespace velmora {

namespace {

// Asio's and the system's messages start with a capital; ours do not.
std::string reasonText(const error_code& ec) {
  // System codes are worded by errnoText rather than message(). Other categories (Asio, SSL,
  // ConnErrc) keep their own message with only the first letter lowered.
  if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
  return lowerFirstLetter(ec.message());
}

// A failed handshake in plain words, with the code decisions read: a refused certificate, a
// time-out, or the transport's own code.
Error handshakeError(const error_code& ec, SSL* ssl, const DialTarget& t) {
  const std::string where = format("TLS handshake with %s", t.host);
  // The two ConnErrc codes come from timeoutConn's waits. They are checked before the verify
  // result, so a time-out is reported as a time-out.
  if (ec == ConnErrc::kReadTimeout) {
    return errorf(Errc::kTimeout, "%s: nothing received for %s", where, durationText(t.timeout));
  }
  if (ec == ConnErrc::kRequestDeadline) {
    return errorf(Errc::kTimeout, "%s: not complete within the %s request limit", where,
                  durationText(t.requestLimit));
  }
  // A refused certificate wins over whatever transport code the handshake ended with, because the
  // handshake fails on any verify error under SSL_VERIFY_PEER.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    // A certificate refused on time is most often the device's clock: say what it reads.
    const std::string clock =
        verify == X509_V_ERR_CERT_NOT_YET_VALID || verify == X509_V_ERR_CERT_HAS_EXPIRED
            ? clockNote(int64_t(std::time(nullptr)), kBuildTime)
            : std::string();
    return errorf(Errc::kCertificate, "%s: certificate verify failed: %s%s", where,
                  X509_verify_cert_error_string(verify), clock);
  }
  // Both a plain end of stream and an SSL stream cut without close_notify mean the server hung up
  // mid-handshake, and both become kTransferCut.
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
    return errorf(Errc::kTransferCut, "%s: connection closed by the server", where);
  }
  // Any other failure keeps its original error_code inside the Error, so callers can still compare
  // against it.
  return Error(format("%s: %s", where, reasonText(ec)), ec);
}

}  // namespace

// For example, now=100 and buildTime=200 gives the date sentence plus the wrong-clock advice.
// buildTime=0 (unknown) or now≥buildTime gives the date sentence alone. Only the first 10
// characters of the build time's text are shown.
std::string clockNote(int64_t now, int64_t buildTime) {
  std::string note = format("; this device's date is %s", utcText(now));
  if (buildTime > 0 && now < buildTime) {
    note += format(
        ", before this installer was built (%s): the device's clock is certainly wrong; set the "
        "date and time (Settings: automatic date and time, or as root: date MMDDhhmmYYYY) and run "
        "the installer again",
        utcText(buildTime).substr(0, 10));
  }
  return note;
}

// IPv6 addresses are bracketed so the colon before the port cannot be read as part of the address.
std::string endpointText(const net::ip::tcp::endpoint& ep) {
  const net::ip::address a = ep.address();
  if (a.is_v6()) return format("[%s]:%d", a.to_string(), int(ep.port()));
  return format("%s:%d", a.to_string(), int(ep.port()));
}

net::ssl::context newTLSContext(const CertPool& pool) {
  net::ssl::context ctx(net::ssl::context::tls_client);
  SSL_CTX* c = ctx.native_handle();
  // SSL_CTX_set_cert_store takes over the reference it is given and frees it with the context. The
  // extra reference keeps the pool's own reference valid after this context is gone.
  X509_STORE_up_ref(pool.store());
  SSL_CTX_set_cert_store(c, pool.store());
  // PARTIAL_CHAIN lets a chain end at any certificate in the pool, not only at a self-signed root,
  // so an intermediate in the pool is enough as an anchor.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(c), X509_V_FLAG_PARTIAL_CHAIN);
  // No callback is given, so any verify error aborts the handshake. handshakeError reads the
  // reason back with SSL_get_verify_result.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  return ctx;
}

Result<std::vector<net::ip::tcp::endpoint>> resolve(const std::string& host, uint16_t port,
                                                    Clock::time_point deadline, int abortFd) {
  ResolverConfig cfg;
  cfg.abortFd = abortFd;
  // The deadline and abortFd go to the lookup itself, so a hanging lookup ends on the same connect
  // budget.
  Result<std::vector<std::string>> addresses = resolveHost(host, deadline, cfg);
  if (!addresses) return addresses.error();
  std::vector<net::ip::tcp::endpoint> out;
  for (const std::string& a : addresses.value()) {
    error_code ec;
    // Entries that do not parse as addresses are skipped. The lookup fails only when none is left.
    net::ip::address ip = net::ip::make_address(a, ec);
    if (!ec) out.emplace_back(ip, port);
  }
  if (out.empty()) return errorf("lookup %s: no address", host);
  return out;
}

Result<net::ip::tcp::socket> connectFirst(net::io_context& ioc,
                                          const std::vector<net::ip::tcp::endpoint>& endpoints,
                                          Clock::time_point deadline, Clock::duration limit,
                                          int abortFd) {
  struct Attempt {
    net::ip::tcp::socket sock;
    size_t index;
  };
  // pending stays in start order, and pfds is rebuilt in the same order each round, so pfds[k]
  // always belongs to pending[k].
  std::vector<Attempt> pending;  // in the order they were started
  // This message is returned only when every address has failed. With an empty endpoint list it is
  // returned as is.
  std::string lastErr = "connect: no address";
  size_t next = 0;
  // Starting at now lets the first address go at once.
  Clock::time_point nextStart = Clock::now();
  for (;;) {
    const Clock::time_point now = Clock::now();
    // Start the next address once the stagger has passed, or at once when nothing is pending.
    if (next < endpoints.size() && (pending.empty() || now >= nextStart)) {
      const net::ip::tcp::endpoint& ep = endpoints[next];
      net::ip::tcp::socket sock(ioc);
      error_code ec;
      sock.open(ep.protocol(), ec);
      if (!ec) sock.non_blocking(true, ec);
      // An address whose socket cannot be opened or made non-blocking is skipped. nextStart is
      // left unchanged, so the next address starts at once if nothing is pending, or else when the
      // running stagger ends.
      if (ec) {
        lastErr = format("connect %s: socket: %s", endpointText(ep), reasonText(ec));
        ++next;
        continue;
      }
      // Asio opens sockets without SOCK_CLOEXEC: no program the installer starts may inherit one.
      if (::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
        const int e = errno;
        return errorf(errnoCode(e), "connect %s: set close-on-exec: %s", endpointText(ep),
                      errnoText(e));
      }
      // On loopback the connect can succeed at once. The socket is then returned straight away,
      // and the pending attempts close with the vector.
      const int err =
          ::connect(sock.native_handle(), ep.data(), socklen_t(ep.size())) == 0 ? 0 : errno;
      if (err == 0) return sock;
      // An interrupted non-blocking connect carries on in the background, so EINTR is polled for
      // completion just like EINPROGRESS.
      if (err == EINPROGRESS || err == EINTR) {
        pending.push_back({std::move(sock), next});
      } else {
        lastErr = format("connect %s: %s", endpointText(ep), errnoText(err));
      }
      ++next;
      // The stagger counts from this start even when the connect failed at once. In that case
      // pending may be empty, and then the next address starts on the next loop anyway. Example:
      // start at t=0; the next start is at t=250 ms unless the first fails sooner.
      nextStart = now + kConnectStagger;
      continue;
    }
    // This is reached only when every address has been started and none is still pending.
    // ECONNREFUSED is the code whatever the individual errors were; lastErr holds the most recent
    // one.
    if (pending.empty()) return Error(lastErr, errnoCode(ECONNREFUSED));
    if (now >= deadline) {
      return errorf(Errc::kTimeout, "connect %s: no connection within %s",
                    endpointText(endpoints[pending.front().index]), durationText(limit));
    }
    // The poll wakes at the next stagger point while addresses remain, otherwise at the deadline.
    const Clock::time_point until =
        next < endpoints.size() ? std::min(deadline, nextStart) : deadline;
    std::vector<pollfd> pfds;
    for (Attempt& a : pending) pfds.push_back({a.sock.native_handle(), POLLOUT, 0});
    if (abortFd >= 0) pfds.push_back({abortFd, POLLIN, 0});
    // The wait is rounded up, so 0.3 ms becomes 1 ms instead of a busy 0. A negative remainder is
    // clamped to 0 below.
    const int ms = int(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    const int n = ::poll(pfds.data(), nfds_t(pfds.size()), std::max(ms, 0));
    if (n < 0 && errno != EINTR) return errorf("connect: poll: %s", errnoText(errno));
    // A time-out or EINTR loops back. That rechecks the deadline and starts the next address when
    // its time has come.
    if (n <= 0) continue;
    // abortFd is always the last poll entry. Any event on it, including POLLHUP or POLLERR, gives
    // up. It is then popped so the indexes line up with pending again.
    if (abortFd >= 0) {
      if (pfds.back().revents != 0) {
        return errorf("connect %s: given up", endpointText(endpoints[pending.front().index]));
      }
      pfds.pop_back();
    }
    // The earliest started of those that finished wins; the ones that failed are dropped.
    for (size_t k = 0; k < pending.size();) {
      // k advances only past untouched entries, because an erase shifts the following entries down
      // into slot k.
      if (pfds[k].revents == 0) {
        ++k;
        continue;
      }
      // Any event on a connecting socket means the connect has finished. SO_ERROR tells success
      // from failure.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(pending[k].sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
      // The winner is moved out; the remaining attempts are closed as pending is destroyed.
      if (err == 0) return std::move(pending[k].sock);  // the others close as they go
      lastErr = format("connect %s: %s", endpointText(endpoints[pending[k].index]), errnoText(err));
      pending.erase(pending.begin() + std::ptrdiff_t(k));
      pfds.erase(pfds.begin() + std::ptrdiff_t(k));
    }
  }
}

Result<std::unique_ptr<TlsStream>> dialTLS(net::io_context& ioc, net::ssl::context& ctx,
                                           const DialTarget& t) {
  // The lookup and the connection attempts share one connect limit.
  const Clock::time_point connectDeadline = std::min(Clock::now() + t.timeout, t.requestDeadline);
  Result<std::vector<net::ip::tcp::endpoint>> endpoints =
      resolve(t.host, t.port, connectDeadline, t.abortFd);
  if (!endpoints) return endpoints.error();
  Result<net::ip::tcp::socket> sock =
      connectFirst(ioc, endpoints.value(), connectDeadline, t.timeout, t.abortFd);
  if (!sock) return sock.error();
  // From here each handshake read waits at most t.timeout, and every wait ends by the request
  // deadline.
  Result<timeoutConn> conn = NewTimeoutConn(std::move(sock).value(), t.timeout);
  if (!conn) return conn.error();
  conn.value().setRequestDeadline(t.requestDeadline);
  conn.value().setAbortFd(t.abortFd);
  auto stream = std::make_unique<TlsStream>(std::move(conn).value(), ctx);

  SSL* ssl = stream->native_handle();
  error_code ec;
  // This parse only tells an address literal from a host name.
  net::ip::make_address(t.host, ec);
  bool configured;
  if (!ec) {
    // An address is checked against the certificate's IP entries and is not sent as SNI.
    configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str()) == 1;
  } else {
    // SNI tells the server which name is wanted. set1_host makes verification also check the
    // certificate's names against the host, which peer verification alone does not do.
    configured = SSL_set_tlsext_host_name(ssl, t.host.c_str()) == 1 &&
                 SSL_set1_host(ssl, t.host.c_str()) == 1;
  }
  // A host that OpenSSL will not accept for SNI or for the name check stops the dial before any
  // byte is sent.
  if (!configured) return errorf("TLS handshake with %s: invalid server name", t.host);
  stream->handshake(net::ssl::stream_base::client, ec);
  if (ec) return handshakeError(ec, ssl, t);
  return stream;
}

}  // namespace velmora
