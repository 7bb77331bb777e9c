// HTTP/1.1 over TLS: requests, responses, the transport that performs them over connections from
// its TLS dial routine (idle connections kept for reuse, gzip requested and decoded
// transparently, no proxy), and LogTransport, which prints every request when ORB_HTTP_LOG is 1.
#pragma once

#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cert.h"
#include "error.h"
#include "timeout_conn.h"

namespace velmora {

using Header = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (compared without case), or "".
std::string headerGet(const Header& h, std::string_view name);

struct Request {
  std::string method = "GET";
  boost::urls::url url;
  Header header;  // fields besides Host, User-Agent and Accept-Encoding
  // The client's whole-request limit: sending, awaiting the headers and reading the body.
  Clock::time_point deadline = Clock::time_point::max();
};

// A response body, read in pieces; destroying it closes it.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `n` bytes: a positive count, 0 at the end of the body, or the error that broke
  // the body off.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

struct Response {
  std::string status;  // "200 OK"
  int statusCode = 0;
  std::string proto = "HTTP/1.1";
  Header header;               // as received, less what transparent decoding removed
  int64_t contentLength = -1;  // -1: unknown
  bool chunked = false;
  bool uncompressed = false;  // the body arrived gzip-compressed and is decoded on the fly
  std::unique_ptr<Body> body;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Performs one request (no redirects); the error text reads like "dial tcp ...: ...".
  virtual Result<std::unique_ptr<Response>> RoundTrip(const Request& req) = 0;
};

// Opens a connection for "tcp" and "host:port".
using DialFunc =
    std::function<Result<std::unique_ptr<Conn>>(std::string_view network, std::string_view addr)>;

// The TLS dial routine: a TCP connection opened within `timeout`, a TLS client over it that
// expects the host as server name and trusts `ctx`'s pool, wrapped by NewTimeoutConn(timeout).
// The handshake runs on the connection's first use.
Result<std::unique_ptr<Conn>> dialTLS(std::string_view network, std::string_view addr,
                                      Clock::duration timeout,
                                      const std::shared_ptr<net::ssl::context>& ctx);

// A TLS client context that trusts `pool` and nothing else (TLS 1.2 and 1.3, peer verified).
std::shared_ptr<net::ssl::context> newTLSContext(const CertPool& pool);

class Transport : public RoundTripper {
 public:
  explicit Transport(DialFunc dialTLS);
  ~Transport() override;

  Result<std::unique_ptr<Response>> RoundTrip(const Request& req) override;
  void CloseIdleConnections();

  struct IdlePool;  // shared with the bodies that hand their connection back

 private:
  Result<std::unique_ptr<Response>> roundTripOnce(const Request& req, std::unique_ptr<Conn> conn,
                                                  const std::string& key, bool reused, bool& retry);

  DialFunc dialTLS_;
  std::shared_ptr<IdlePool> idle_;
};

// Logs each request and its outcome on the console, then passes the response on.
class LogTransport : public RoundTripper {
 public:
  explicit LogTransport(std::shared_ptr<RoundTripper> lower) : lower(std::move(lower)) {}
  Result<std::unique_ptr<Response>> RoundTrip(const Request& req) override;

  std::shared_ptr<RoundTripper> lower;  // the transport that really performs requests
};

// A transport whose TLS connections come from dialTLS with `timeout` as connect and read limit,
// trusting rootCertPool (or `pool`).
std::shared_ptr<RoundTripper> CreateTimeoutTransport(Clock::duration timeout);
std::shared_ptr<RoundTripper> CreateTimeoutTransport(Clock::duration timeout, const CertPool& pool);

// `transport` itself, or a LogTransport over it when ORB_HTTP_LOG is exactly "1".
std::shared_ptr<RoundTripper> CreateLogTransport(std::shared_ptr<RoundTripper> transport);

// The request head exactly as the transport sends it: request line and header fields.
std::string requestHead(const Request& req);
// Dumps without body: the request head as sent, and a response's status line and header.
std::string dumpRequestOut(const Request& req);
std::string dumpResponse(const Response& resp);

}  // namespace velmora
