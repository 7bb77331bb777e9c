// Connections between requests, and response bodies that hand their connection back: a body
// read to its clean end on a keep-alive connection returns it to the idle pool; any other body
// closes it.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cert.h"
#include "http_read.h"
#include "tls_dial.h"

namespace velmora {

struct Connection {
  std::string host;
  uint16_t port = 0;
  std::unique_ptr<TlsStream> stream;
};

// A connection's TLS stream as the response reader reads it.
class TlsByteStream final : public ByteStream {
 public:
  explicit TlsByteStream(TlsStream& tls) : tls_(tls) {}
  size_t readSome(char* out, size_t n, error_code& ec) override;

 private:
  TlsStream& tls_;
};

class ConnectionPool {
 public:
  explicit ConnectionPool(const CertPool& pool);

  net::io_context& ioContext() { return ioc_; }
  net::ssl::context& tlsContext() { return tls_; }

  // An idle connection to host:port that the server has not closed meanwhile, or null.
  std::unique_ptr<Connection> take(const std::string& host, uint16_t port);
  void put(std::unique_ptr<Connection> conn);

 private:
  static constexpr size_t kMaxIdlePerHost = 2;

  // Sockets need an executor; nothing runs on it, every wait happens in poll(). Declared first,
  // so that the idle connections go before the context their sockets belong to.
  net::io_context ioc_;
  net::ssl::context tls_;
  std::mutex mu_;
  std::map<std::pair<std::string, uint16_t>, std::vector<std::unique_ptr<Connection>>> idle_;
};

class ResponseBody {
 public:
  ResponseBody(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn,
               boost::beast::flat_buffer buf, const ResponseHead& head, ReadContext ctx, bool gzip);
  ResponseBody(const ResponseBody&) = delete;
  ResponseBody& operator=(const ResponseBody&) = delete;

  Result<size_t> read(char* out, size_t n);
  // Each later read waits at most `limit` (when shorter than the connection's limit).
  void setReadLimit(Clock::duration limit);
  void setAbortFd(int fd) {
    if (conn_) conn_->stream->next_layer().setAbortFd(fd);
  }

 private:
  std::shared_ptr<ConnectionPool> pool_;  // outlives the connection
  std::unique_ptr<Connection> conn_;
  TlsByteStream in_;  // reads conn_'s stream
  boost::beast::flat_buffer buf_;
  DecodedBody body_;
};

}  // namespace velmora
