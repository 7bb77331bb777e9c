#include "http_read.h"

#include <boost/beast/http/error.hpp>
#include <limits>

#include "timeout_conn.h"

namespace velmora {

namespace http = boost::beast::http;

bool isEndOfStream(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated ||
         ec == http::error::end_of_stream;
}

std::string readErrorText(const boost::system::error_code& ec, const ReadContext& ctx,
                          bool inBody) {
  if (ec == ConnErrc::kReadTimeout) {
    return format("read from %s: nothing received for %s", ctx.host, durationText(ctx.readLimit));
  }
  if (ec == ConnErrc::kRequestDeadline) {
    const std::string limit = durationText(ctx.requestLimit);
    if (inBody) return format("%s: body not complete within the %s request limit", ctx.url, limit);
    return format("%s: no response headers within the %s request limit", ctx.url, limit);
  }
  if (ec == http::error::end_of_stream || ec == boost::asio::error::eof) {
    return format("connection closed by %s before a response", ctx.host);
  }
  if (ec == http::error::partial_message) {
    return format("connection closed by %s inside the response headers", ctx.host);
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return format("malformed response from %s: header section longer than %d bytes", ctx.host,
                  kMaxHeaderBytes);
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return format("malformed response from %s: %s", ctx.host, ec.message());
  }
  if (ec.category() == boost::system::system_category()) {
    return format("read from %s: %s", ctx.host, errnoText(ec.value()));
  }
  if (ec.category() == boost::asio::error::get_ssl_category() ||
      ec.category() == boost::asio::ssl::error::get_stream_category()) {
    return format("read from %s: TLS: %s", ctx.host, ec.message());
  }
  return format("read from %s: %s", ctx.host, ec.message());
}

namespace http_detail {

Result<ResponseHead> headFromParser(const http::response_parser<http::empty_body>& p,
                                    const ReadContext& ctx) {
  const auto& msg = p.get();
  ResponseHead head;
  head.statusCode = int(msg.result_int());
  head.reason = std::string(msg.reason());
  head.version = msg.version();
  for (const auto& f : msg) {
    if (head.fields.size() >= kMaxHeaderFields) {
      return errorf("malformed response from %s: more than %d header fields", ctx.host,
                    kMaxHeaderFields);
    }
    head.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  head.chunked = p.chunked();
  head.keepAlive = p.keep_alive();
  if (!head.chunked && p.content_length()) {
    const std::uint64_t length = *p.content_length();
    if (length > std::uint64_t(std::numeric_limits<int64_t>::max())) {
      return errorf("malformed response from %s: Content-Length %d is too large", ctx.host, length);
    }
    head.contentLength = int64_t(length);
  }
  head.bodyless = p.is_done();
  if (head.bodyless && head.contentLength < 0) head.contentLength = 0;
  return head;
}

Result<int64_t> parseChunkSize(std::string_view line, const ReadContext& ctx) {
  int64_t size = 0;
  size_t i = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    if (size > (std::numeric_limits<int64_t>::max() >> 4)) {
      return errorf("malformed response from %s: chunk size too large", ctx.host);
    }
    size = size * 16 + digit;
  }
  if (i == 0) return errorf("malformed response from %s: bad chunk size line", ctx.host);
  // What may follow the size: blanks, then extensions, which are ignored.
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] != ';') {
    return errorf("malformed response from %s: bad chunk size line", ctx.host);
  }
  return size;
}

}  // namespace http_detail

}  // namespace velmora
