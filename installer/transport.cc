#include "transport.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>

#include "console.h"
#include "resolver.h"
#include "text.h"

namespace velmora {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kUserAgent = "Velmora-Installer/1.0";
constexpr size_t kMaxIdlePerHost = 2;
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
constexpr const char* kAwaitingHeaders =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr const char* kReadingBody =
    "context deadline exceeded (Client.Timeout exceeded while reading body)";

// The process's Asio context. Nothing runs on it: sockets need an executor, and every wait of
// ours happens in poll().
net::io_context& ioContext() {
  static net::io_context ctx;
  return ctx;
}

bool iequals(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

// "content-type" -> "Content-Type"; a key with characters outside a token stays as it is.
std::string canonicalKey(std::string_view key) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              kTokenExtra.find(c) != std::string_view::npos;
    if (!ok) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Adapts a Conn to Beast's synchronous stream requirements.
struct ConnStream {
  Conn* conn;

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    net::mutable_buffer b = firstBuffer<net::mutable_buffer>(buffers);
    return b.size() > 0 ? conn->read(b, ec) : 0;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    net::const_buffer b = firstBuffer<net::const_buffer>(buffers);
    return b.size() > 0 ? conn->write(b, ec) : 0;
  }
  // Required by Beast's stream traits; never called (only the error_code forms are used).
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers);
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers);
};

// Text for a failure while reading a response; `inBody` picks the request limit's wording.
std::string readErrorText(const error_code& ec, const Conn& conn, bool inBody) {
  if (ec == ConnErrc::kRequestDeadline) return inBody ? kReadingBody : kAwaitingHeaders;
  if (ec == http::error::end_of_stream) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return format(inBody ? "malformed HTTP body: %s" : "malformed HTTP response: %s", ec.message());
  }
  return conn.errorText(ec);
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return format("[%s]:%s", host, port);
  return format("%s:%s", host, port);
}

// Splits "host:port" and "[v6]:port".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return errorf("address %s: missing port in address", addr);
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return errorf("address %s: missing ']' in address", addr);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return errorf("address %s: too many colons in address", addr);
  }
  return std::pair<std::string, std::string>(host, port);
}

Result<net::ip::tcp::socket> dialTCP(const std::string& host, const std::string& port,
                                     Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  unsigned short portNum = 0;
  const auto [portEnd, portErr] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (portErr != std::errc() || portEnd != port.data() + port.size()) {
    return errorf("dial tcp: address %s: invalid port", port);
  }
  Result<std::vector<std::string>> addrs = resolveHost(host, deadline);
  if (!addrs) return errorf("dial tcp: %s", addrs.error());
  error_code ec;
  std::string lastErr = format("dial tcp: lookup %s: no such host", host);
  for (const std::string& addr : addrs.value()) {
    const net::ip::tcp::endpoint ep(net::ip::make_address(addr, ec), portNum);
    const std::string where = joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
    net::ip::tcp::socket sock(ioContext());
    sock.open(ep.protocol(), ec);
    if (ec) {
      lastErr = format("dial tcp %s: socket: %s", where, ec.message());
      continue;
    }
    sock.non_blocking(true, ec);
    int r = ::connect(sock.native_handle(), ep.data(), socklen_t(ep.size()));
    int err = r == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EINTR) {
      for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
          err = ETIMEDOUT;
          break;
        }
        int ms = int(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        pollfd p{sock.native_handle(), POLLOUT, 0};
        int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          break;
        }
        if (n == 0) continue;
        socklen_t len = sizeof err;
        if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = errno;
        }
        break;
      }
    }
    if (err == 0) return sock;
    lastErr = err == ETIMEDOUT ? format("dial tcp %s: i/o timeout", where)
                               : format("dial tcp %s: connect: %s", where, errnoText(err));
    if (err == ETIMEDOUT) break;
  }
  return Error{lastErr};
}

}  // namespace

std::string headerGet(const Header& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (iequals(k, name)) return v;
  }
  return {};
}

// --- Dialling ------------------------------------------------------------------------------------

std::shared_ptr<net::ssl::context> newTLSContext(const CertPool& pool) {
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  // The pool is the only trust anchor: no default verify paths, so neither the system store nor
  // SSL_CERT_FILE / SSL_CERT_DIR is ever read.
  X509_STORE_up_ref(pool.store());
  SSL_CTX_set_cert_store(c, pool.store());
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(c), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  return ctx;
}

Result<std::unique_ptr<Conn>> dialTLS(std::string_view network, std::string_view addr,
                                      Clock::duration timeout,
                                      const std::shared_ptr<net::ssl::context>& ctx) {
  (void)network;  // always "tcp"
  Result<std::pair<std::string, std::string>> hp = splitHostPort(addr);
  if (!hp) return hp.error();
  Result<net::ip::tcp::socket> sock = dialTCP(hp.value().first, hp.value().second, timeout);
  if (!sock) return sock.error();
  auto tls = std::make_unique<TlsConn>(std::move(sock).value(), *ctx, hp.value().first);
  return NewTimeoutConn(std::move(tls), timeout);
}

// --- Request and response heads ------------------------------------------------------------------

namespace {

bool wantsGzip(const Request& req) {
  return req.method != "HEAD" && headerGet(req.header, "Accept-Encoding").empty() &&
         headerGet(req.header, "Range").empty();
}

std::string hostHeader(const boost::urls::url& u) {
  std::string host(u.encoded_host_and_port());
  return host;
}

}  // namespace

std::string requestHead(const Request& req) {
  std::string target(req.url.encoded_target());
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  http::request<http::empty_body> r;
  r.method_string(req.method);
  r.target(target);
  r.version(11);
  r.set(http::field::host, hostHeader(req.url));
  r.set(http::field::user_agent, kUserAgent);
  for (const auto& [k, v] : req.header) r.insert(k, v);
  if (wantsGzip(req)) r.set(http::field::accept_encoding, "gzip");
  std::ostringstream out;
  out << r.base();
  return out.str();
}

std::string dumpRequestOut(const Request& req) { return requestHead(req); }

std::string dumpResponse(const Response& resp) {
  std::string out = format("%s %s\r\n", resp.proto, resp.status);
  if (resp.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (resp.contentLength >= 0) {
    out += format("Content-Length: %d\r\n", resp.contentLength);
  }
  std::vector<std::pair<std::string, std::string>> rest;
  for (const auto& [k, v] : resp.header) {
    std::string key = canonicalKey(k);
    if (key == "Content-Length" || key == "Transfer-Encoding" || key == "Trailer") continue;
    rest.emplace_back(std::move(key), v);
  }
  std::stable_sort(rest.begin(), rest.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : rest) out += format("%s: %s\r\n", k, v);
  out += "\r\n";
  return out;
}

// --- The transport -------------------------------------------------------------------------------

struct Transport::IdlePool {
  std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> conns;

  std::unique_ptr<Conn> take(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = conns.find(key);
    while (it != conns.end() && !it->second.empty()) {
      std::unique_ptr<Conn> c = std::move(it->second.back());
      it->second.pop_back();
      // One the server closed (or that has unasked data) is dropped.
      if (!c->unusable()) return c;
    }
    return nullptr;
  }
  void put(const std::string& key, std::unique_ptr<Conn> c) {
    c->setCancelDeadline(Clock::time_point::max());
    c->setDeadline(Clock::time_point::max());
    std::lock_guard<std::mutex> lock(mu);
    auto& list = conns[key];
    if (list.size() < kMaxIdlePerHost) list.push_back(std::move(c));
  }
};

namespace {

// The body of a response read straight from its connection. At the end of a keep-alive message
// the connection goes back to the idle pool; a body closed before its end closes it.
class ConnBody : public Body {
 public:
  ConnBody(std::unique_ptr<Conn> conn, std::unique_ptr<http::response_parser<http::buffer_body>> p,
           boost::beast::flat_buffer buffer, std::weak_ptr<Transport::IdlePool> pool,
           std::string key)
      : conn_(std::move(conn)),
        parser_(std::move(p)),
        buffer_(std::move(buffer)),
        pool_(std::move(pool)),
        key_(std::move(key)) {
    if (parser_->is_done()) finish();
  }

  Result<size_t> read(char* buf, size_t n) override {
    if (!pending_.empty()) return Error{pending_};
    if (done_ || n == 0) return size_t(0);
    if (!conn_) return Error{"http: read on closed response body"};
    for (;;) {
      auto& body = parser_->get().body();
      body.data = buf;
      body.size = n;
      body.more = true;
      error_code ec;
      ConnStream stream{conn_.get()};
      http::read_some(stream, buffer_, *parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      const size_t got = n - parser_->get().body().size;
      if (ec) {
        std::string text = readErrorText(ec, *conn_, true);
        conn_.reset();
        if (got > 0) {
          pending_ = text;
          return got;
        }
        return Error{text};
      }
      if (parser_->is_done()) finish();
      if (got > 0 || done_) return got;
    }
  }

 private:
  void finish() {
    done_ = true;
    auto pool = pool_.lock();
    if (pool && parser_->keep_alive() && buffer_.size() == 0) pool->put(key_, std::move(conn_));
    conn_.reset();
  }

  std::unique_ptr<Conn> conn_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  boost::beast::flat_buffer buffer_;
  std::weak_ptr<Transport::IdlePool> pool_;
  std::string key_;
  bool done_ = false;
  std::string pending_;
};

// Inflates a gzip-compressed body on the fly (concatenated members included).
class GzipBody : public Body {
 public:
  explicit GzipBody(std::unique_ptr<Body> src) : src_(std::move(src)) {
    zs_.zalloc = Z_NULL;
    zs_.zfree = Z_NULL;
    zs_.opaque = Z_NULL;
    zs_.next_in = Z_NULL;
    zs_.avail_in = 0;
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipBody() override {
    if (ok_) inflateEnd(&zs_);
  }

  Result<size_t> read(char* buf, size_t n) override {
    if (!ok_) return Error{"gzip: cannot initialise decoder"};
    if (ended_ || n == 0) return size_t(0);
    for (;;) {
      if (zs_.avail_in == 0 && !srcEof_) {
        Result<size_t> r = src_->read(in_, sizeof in_);
        if (!r) return r.error();
        if (r.value() == 0) {
          srcEof_ = true;
        } else {
          zs_.next_in = reinterpret_cast<Bytef*>(in_);
          zs_.avail_in = uInt(r.value());
        }
      }
      if (zs_.avail_in == 0 && srcEof_) {
        // The end of the body: fine between members (or for an empty body), short otherwise.
        if (betweenMembers_) {
          ended_ = true;
          return size_t(0);
        }
        return Error{"unexpected EOF"};
      }
      if (betweenMembers_) {
        inflateReset(&zs_);
        betweenMembers_ = false;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = uInt(std::min<size_t>(n, 1u << 30));
      const uInt before = zs_.avail_out;
      int ret = inflate(&zs_, Z_NO_FLUSH);
      const size_t produced = before - zs_.avail_out;
      if (ret == Z_STREAM_END) {
        betweenMembers_ = true;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return errorf("gzip: %s", zs_.msg != nullptr ? zs_.msg : "invalid data");
      }
      if (produced > 0) return produced;
    }
  }

 private:
  std::unique_ptr<Body> src_;
  z_stream zs_{};
  bool ok_ = false;
  bool srcEof_ = false;
  bool betweenMembers_ = true;  // no member started yet
  bool ended_ = false;
  char in_[32768];
};

bool isRetryable(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe;
}

}  // namespace

Transport::Transport(DialFunc dialTLS)
    : dialTLS_(std::move(dialTLS)), idle_(std::make_shared<IdlePool>()) {}

Transport::~Transport() = default;

void Transport::CloseIdleConnections() {
  std::lock_guard<std::mutex> lock(idle_->mu);
  idle_->conns.clear();
}

Result<std::unique_ptr<Response>> Transport::RoundTrip(const Request& req) {
  if (req.url.scheme() != "https") {
    return errorf("unsupported protocol scheme \"%s\"", std::string(req.url.scheme()));
  }
  if (req.url.host().empty()) return Error{"http: no Host in request URL"};
  std::string port = req.url.has_port() ? std::string(req.url.port()) : "443";
  const std::string key = joinHostPort(std::string(req.url.host_address()), port);

  // A kept connection the server has meanwhile closed fails before any answer; then the request
  // goes once more over a new connection.
  if (std::unique_ptr<Conn> idle = idle_->take(key)) {
    bool retry = false;
    auto r = roundTripOnce(req, std::move(idle), key, true, retry);
    if (r || !retry) return r;
  }
  Result<std::unique_ptr<Conn>> conn = dialTLS_("tcp", key);
  if (!conn) return conn.error();
  bool retry = false;
  return roundTripOnce(req, std::move(conn).value(), key, false, retry);
}

Result<std::unique_ptr<Response>> Transport::roundTripOnce(const Request& req,
                                                           std::unique_ptr<Conn> conn,
                                                           const std::string& key, bool reused,
                                                           bool& retry) {
  conn->setCancelDeadline(req.deadline);
  const std::string head = requestHead(req);
  error_code ec;
  conn->write(net::buffer(head), ec);
  if (ec) {
    retry = reused && isRetryable(ec);
    return Error{readErrorText(ec, *conn, false)};
  }

  boost::beast::flat_buffer buffer;
  auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
  for (;;) {
    parser->body_limit(boost::none);
    parser->header_limit(kMaxHeaderBytes);
    if (req.method == "HEAD") parser->skip(true);
    ConnStream stream{conn.get()};
    http::read_header(stream, buffer, *parser, ec);
    if (ec) {
      retry = reused && isRetryable(ec);
      return Error{readErrorText(ec, *conn, false)};
    }
    const unsigned code = parser->get().result_int();
    // Interim answers (100 Continue and the like) are skipped.
    if (code >= 100 && code < 200 && code != 101) {
      parser = std::make_unique<http::response_parser<http::buffer_body>>();
      continue;
    }
    break;
  }

  auto resp = std::make_unique<Response>();
  const auto& msg = parser->get();
  resp->statusCode = int(msg.result_int());
  resp->status = msg.reason().empty()
                     ? std::to_string(resp->statusCode)
                     : format("%d %s", resp->statusCode, std::string(msg.reason()));
  resp->proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) resp->header.emplace_back(f.name_string(), f.value());
  resp->chunked = parser->chunked();
  if (!resp->chunked && parser->content_length()) {
    resp->contentLength = int64_t(*parser->content_length());
  } else if (parser->is_done()) {
    resp->contentLength = 0;
  }

  const bool gzip = wantsGzip(req) && iequals(headerGet(resp->header, "Content-Encoding"), "gzip");
  resp->body =
      std::make_unique<ConnBody>(std::move(conn), std::move(parser), std::move(buffer), idle_, key);
  if (gzip) {
    std::erase_if(resp->header, [](const auto& f) {
      return iequals(f.first, "Content-Encoding") || iequals(f.first, "Content-Length");
    });
    resp->contentLength = -1;
    resp->uncompressed = true;
    resp->body = std::make_unique<GzipBody>(std::move(resp->body));
  }
  return resp;
}

// --- Logging -------------------------------------------------------------------------------------

Result<std::unique_ptr<Response>> LogTransport::RoundTrip(const Request& req) {
  if (req.url.host().empty()) return Error{"http: no Host in request URL"};
  const std::string reqDump = dumpRequestOut(req);
  const long long start = (long long)std::time(nullptr);
  Result<std::unique_ptr<Response>> r = lower->RoundTrip(req);
  if (!r) {
    consoleWrite(reqDump + "\n" + "Failed  " + r.message() + "\n" + "\n");
    return r;
  }
  const long long elapsed = (long long)std::time(nullptr) - start;
  consoleWrite(reqDump + "\n" + dumpResponse(*r.value()) + "\n" +
               format("Success in  %d  seconds\n", elapsed));
  return r;
}

// --- Builders ------------------------------------------------------------------------------------

std::shared_ptr<RoundTripper> CreateTimeoutTransport(Clock::duration timeout) {
  return CreateTimeoutTransport(timeout, rootCertPool);
}

std::shared_ptr<RoundTripper> CreateTimeoutTransport(Clock::duration timeout,
                                                     const CertPool& pool) {
  std::shared_ptr<net::ssl::context> ctx = newTLSContext(pool);
  return std::make_shared<Transport>(
      [ctx, timeout](std::string_view network, std::string_view addr) {
        return dialTLS(network, addr, timeout, ctx);
      });
}

std::shared_ptr<RoundTripper> CreateLogTransport(std::shared_ptr<RoundTripper> transport) {
  const char* v = std::getenv("ORB_HTTP_LOG");
  if (v != nullptr && std::string_view(v) == "1") {
    return std::make_shared<LogTransport>(std::move(transport));
  }
  return transport;
}

}  // namespace velmora
