/*
 * Keeps idle TLS connections per host and port, and gives a response body's connection back to
 * that pool once the body ends in a reusable state. take throws away pooled connections that can
 * no longer be used. put clears the request deadline and the abort descriptor before storing a
 * connection, and stores at most kMaxIdlePerHost per host. A body that is already reusable when
 * constructed hands its connection back at once; otherwise the first zero-length read does.
 */
#include "connection_pool.h"

namespace velmora {

ConnectionPool::ConnectionPool(const CertPool& pool) : tls_(newTLSContext(pool)) {}

std::unique_ptr<Connection> ConnectionPool::take(const std::string& host, uint16_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = idle_.find({host, port});
  while (it != idle_.end() && !it->second.empty()) {
    std::unique_ptr<Connection> c = std::move(it->second.back());
    it->second.pop_back();
    // A connection that fails this test is dropped when `c` goes out of scope, and the search
    // moves on to the next one in the list.
    if (c->stream->next_layer().idleUsable()) return c;
  }
  return nullptr;
}

void ConnectionPool::put(std::unique_ptr<Connection> conn) {
  // These settings belong to the request just served; resetting them means a later take starts
  // without an old deadline or abort descriptor.
  conn->stream->next_layer().setRequestDeadline(Clock::time_point::max());
  conn->stream->next_layer().setAbortFd(-1);
  std::lock_guard<std::mutex> lock(mu_);
  auto& list = idle_[{conn->host, conn->port}];
  if (list.size() < kMaxIdlePerHost) list.push_back(std::move(conn));
}

size_t TlsByteStream::readSome(char* out, size_t n, error_code& ec) {
  return tls_.read_some(net::buffer(out, n), ec);
}

ResponseBody::ResponseBody(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn,
                           boost::beast::flat_buffer buf, const ResponseHead& head, ReadContext ctx,
                           bool gzip)
    : pool_(std::move(pool)),
      conn_(std::move(conn)),
      in_(*conn_->stream),
      buf_(std::move(buf)),
      body_(in_, buf_, head, std::move(ctx), gzip) {
  // Once conn_ is back in the pool, read sees the null conn_ and reports end of body without using
  // in_.
  if (body_.reusable()) pool_->put(std::move(conn_));
}

void ResponseBody::setReadLimit(Clock::duration limit) {
  if (!conn_) return;
  timeoutConn& tc = conn_->stream->next_layer();
  // The limit can only be shortened: a value at or above the connection's current timeout leaves
  // both the connection and the decoder unchanged.
  if (limit >= tc.timeout) return;
  tc.timeout = limit;
  body_.setReadLimit(limit);
}

Result<size_t> ResponseBody::read(char* out, size_t n) {
  if (!conn_) return size_t(0);  // ended, and the connection went back to the pool
  Result<size_t> r = body_.read(out, n);
  if (r && r.value() == 0 && body_.reusable()) pool_->put(std::move(conn_));
  return r;
}

}  // namespace velmora
