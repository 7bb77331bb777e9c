// The transport: one request over a TLS connection from the dial routine, with idle connections
// kept for reuse, gzip asked for only when the request says so, no proxy, HTTP/1.1 only, and the
// request log of ORB_HTTP_LOG=1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cert.h"
#include "error.h"
#include "http_client.h"

namespace velmora {

struct Request {
  std::string url;        // as requested, for messages
  std::string host;       // name or address, without brackets
  uint16_t port = 443;    //
  std::string target;     // path and query, "/" at least
  std::string hostField;  // the Host header: host and port as in the URL
  bool acceptGzip = false;
  std::string range;            // the Range header's value ("bytes=N-"), or "" for none
  Clock::duration readLimit{};  // connect and read limit when shorter than the transport's
  int abortFd = -1;             // see GetOptions
  Clock::time_point deadline = Clock::time_point::max();  // the whole-request limit
  Clock::duration requestLimit{};                         // for messages
};

class ConnectionPool;
struct Connection;

class Transport {
 public:
  // `timeout` is the connect limit and the per-read limit; `pool` the only trust anchors.
  Transport(Clock::duration timeout, const CertPool& pool);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Performs one request (no redirects).
  Result<Response> RoundTrip(const Request& req);

  const Clock::duration timeout;
  bool logRequests = false;  // print each request and its outcome (CreateLogTransport)

 private:
  Result<Response> roundTrip(const Request& req);
  // The connect and read limit of `req`.
  Clock::duration limitOf(const Request& req) const;
  // One request over `conn`. On a connection taken from the idle pool (`reused`), a failure
  // that shows the server had closed it meanwhile has the code Errc::kStaleConnection: the
  // request is sent again on a new connection.
  Result<Response> exchange(const Request& req, std::unique_ptr<Connection> conn, bool reused);

  std::shared_ptr<ConnectionPool> pool_;
};

// A transport with `timeout` as connect and read limit, trusting rootCertPool (or `pool`).
std::shared_ptr<Transport> CreateTimeoutTransport(Clock::duration timeout);
std::shared_ptr<Transport> CreateTimeoutTransport(Clock::duration timeout, const CertPool& pool);

// `transport`, logging its requests when ORB_HTTP_LOG is exactly "1".
std::shared_ptr<Transport> CreateLogTransport(std::shared_ptr<Transport> transport);

}  // namespace velmora
