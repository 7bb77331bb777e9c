/*
 * Runs one HTTP/1.1 request. RoundTrip adds logging when asked. roundTrip tries an idle connection
 * from the shared ConnectionPool first, and dials a new TLS connection when there is none or the
 * kept one proves stale. exchange writes the request head, reads the response head, and hands the
 * connection, buffer and read context to a ResponseBody. The read limit, deadline and abort
 * descriptor are set on the connection on every exchange, because a pooled connection still
 * carries those of its previous request.
 */
#include "transport.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <ctime>

#include "connection_pool.h"
#include "http_log.h"
#include "text.h"

namespace velmora {

namespace {

// A kept connection that the server closed meanwhile fails like this before any answer: cut or
// reset, never timed out (a server that is slow to answer is not asked twice).
bool showsClosedConnection(const Error& e) {
  // Both the installer's own time-out code and the system's ETIMEDOUT are excluded. Every other
  // transfer fault counts as a closed connection.
  return isTransferFault(e) && e.code != Errc::kTimeout && e.code != std::errc::timed_out;
}

// The failure of a request on a kept connection that the server had closed.
Error stale(Error e) {
  // Only the code changes; the message stays that of the original failure.
  e.code = Errc::kStaleConnection;
  return e;
}

}  // namespace

Transport::Transport(Clock::duration timeout, const CertPool& pool)
    : timeout(timeout), pool_(std::make_shared<ConnectionPool>(pool)) {}

Transport::~Transport() = default;

// Example: with timeout 30 s, readLimit 5 s gives 5 s and readLimit 60 s gives 30 s. A zero or
// negative readLimit also gives 30 s.
Clock::duration Transport::limitOf(const Request& req) const {
  return req.readLimit > Clock::duration::zero() ? std::min(req.readLimit, timeout) : timeout;
}

Result<Response> Transport::RoundTrip(const Request& req) {
  if (!logRequests) return roundTrip(req);
  const std::string dump = requestHead(req);
  // The duration is logged in whole seconds.
  const long long start = (long long)std::time(nullptr);
  Result<Response> r = roundTrip(req);
  if (!r) {
    logFailure(dump, r.error());
  } else {
    logSuccess(dump, r.value(), (long long)std::time(nullptr) - start);
  }
  return r;
}

Result<Response> Transport::roundTrip(const Request& req) {
  if (std::unique_ptr<Connection> idle = pool_->take(req.host, req.port)) {
    // A kept connection that fails any other way ends the request with that error. Only
    // kStaleConnection falls through, once, to a fresh dial.
    Result<Response> r = exchange(req, std::move(idle), true);
    if (r || r.error().code != Errc::kStaleConnection) return r;
  }
  DialTarget target{req.host, req.port, limitOf(req), req.deadline, req.requestLimit, req.abortFd};
  Result<std::unique_ptr<TlsStream>> stream =
      dialTLS(pool_->ioContext(), pool_->tlsContext(), target);
  if (!stream) return stream.error();
  auto conn = std::make_unique<Connection>();
  conn->host = req.host;
  conn->port = req.port;
  conn->stream = std::move(stream).value();
  return exchange(req, std::move(conn), false);
}

Result<Response> Transport::exchange(const Request& req, std::unique_ptr<Connection> conn,
                                     bool reused) {
  conn->stream->next_layer().setRequestDeadline(req.deadline);
  conn->stream->next_layer().timeout = limitOf(req);
  conn->stream->next_layer().setAbortFd(req.abortFd);
  const ReadContext ctx{req.host, req.url, limitOf(req), req.requestLimit};
  const std::string head = requestHead(req);
  error_code ec;
  // net::write repeats write_some until the whole head is sent or an error stops it.
  net::write(*conn->stream, net::buffer(head), ec);
  if (ec) {
    // A deadline hit while sending is worded as readError words it. System errors get sysError's
    // wording, and any other category (such as SSL) counts as a cut transfer.
    Error e = ec == ConnErrc::kRequestDeadline ? readError(ec, ctx, false)
              : ec.category() == boost::system::system_category()
                  ? sysError("send request to", req.host, ec.value())
                  : errorf(Errc::kTransferCut, "send request to %s: %s", req.host,
                           lowerFirstLetter(ec.message()));
    return reused && showsClosedConnection(e) ? stale(std::move(e)) : e;
  }

  boost::beast::flat_buffer buf(kReadBufferBytes);
  TlsByteStream in(*conn->stream);
  Result<ResponseHead> rh = readResponseHead(in, buf, ctx);
  if (!rh) return reused && showsClosedConnection(rh.error()) ? stale(rh.error()) : rh.error();
  const ResponseHead& h = rh.value();

  Response resp;
  resp.statusCode = h.statusCode;
  // The reason phrase comes from the server, so it is escaped before it can reach a message.
  resp.status = h.reason.empty() ? std::to_string(h.statusCode)
                                 : format("%d %s", h.statusCode, escapeUntrusted(h.reason));
  // Any version other than 10 is shown as HTTP/1.1.
  resp.proto = h.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  resp.header = h.fields;
  resp.chunked = h.chunked;
  resp.contentLength = h.contentLength;
  // The body is decoded only when the request asked for gzip, the server named gzip (in any case),
  // and the response has a body.
  const bool gzip =
      req.acceptGzip && toLower(headerGet(h.fields, "Content-Encoding")) == "gzip" && !h.bodyless;
  if (gzip) {
    // After decoding, the body no longer matches these headers, so they are dropped and the length
    // becomes unknown (-1).
    std::erase_if(resp.header, [](const auto& f) {
      const std::string k = toLower(f.first);
      return k == "content-encoding" || k == "content-length";
    });
    resp.contentLength = -1;
  }
  // The body takes ownership of the connection, the bytes already read past the head, and a share
  // of the pool.
  resp.body = std::make_unique<ResponseBody>(pool_, std::move(conn), std::move(buf), h, ctx, gzip);
  return resp;
}

std::shared_ptr<Transport> CreateTimeoutTransport(Clock::duration timeout) {
  return CreateTimeoutTransport(timeout, rootCertPool);
}

std::shared_ptr<Transport> CreateTimeoutTransport(Clock::duration timeout, const CertPool& pool) {
  return std::make_shared<Transport>(timeout, pool);
}

std::shared_ptr<Transport> CreateLogTransport(std::shared_ptr<Transport> transport) {
  // The flag is set on the transport passed in, which is itself returned.
  transport->logRequests = httpLogRequested();
  return transport;
}

}  // namespace velmora
