#include "http_client.h"

#include <sys/epoll.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "connection_pool.h"
#include "text.h"
#include "transport.h"

namespace velmora {

namespace {

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// A text from the server, cut short and escaped for a message.
std::string shortText(std::string_view s) {
  constexpr size_t kMax = 200;
  if (s.size() <= kMax) return escapeUntrusted(s);
  return escapeUntrusted(s.substr(0, kMax)) + "...";
}

// Reads what is left of a small redirect body so that its connection can be reused.
void discardBody(Response& resp) {
  if (resp.contentLength < 0 || resp.contentLength > 2048) return;
  char buf[2048];
  for (int i = 0; i < 4; ++i) {
    Result<size_t> r = resp.read(buf, sizeof buf);
    if (!r || r.value() == 0) return;
  }
}

Result<Request> makeRequest(const boost::urls::url_view& u, const GetOptions& options) {
  Request req;
  req.url = std::string(u.buffer());
  if (u.scheme() != "https") {
    return errorf("%s: unsupported scheme \"%s\"", shortText(req.url), std::string(u.scheme()));
  }
  req.host = std::string(u.host_address());
  if (req.host.empty()) return errorf("%s: no host in URL", shortText(req.url));
  // The host comes percent-decoded, from a redirect maybe: no name holds controls, bytes that
  // are not UTF-8 or a backslash, and every later message would show it.
  if (const std::string shown = escapeUntrusted(req.host); shown != req.host) {
    return errorf("%s: bad host name \"%s\"", shortText(req.url), shown);
  }
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0 || u.port().size() > 5) {
      return errorf("%s: bad port", shortText(req.url));
    }
    req.port = u.port_number();
  }
  req.target = std::string(u.encoded_target());
  if (req.target.empty() || req.target[0] != '/') req.target = "/" + req.target;
  req.hostField = std::string(u.encoded_host_and_port());
  req.acceptGzip = options.acceptGzip;
  req.range = options.range;
  req.readLimit = options.readLimit;
  req.abortFd = options.abortFd;
  return req;
}

// A descriptor readable once `a` or `b` is (an epoll set of both: level-triggered, so it stays
// readable while either does). Null when none can be made.
std::shared_ptr<const UniqueFd> eitherReadable(int a, int b) {
  auto joined = std::make_shared<UniqueFd>(::epoll_create1(EPOLL_CLOEXEC));
  if (!joined->valid()) return nullptr;
  for (int fd : {a, b}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(joined->get(), EPOLL_CTL_ADD, fd, &ev) != 0) return nullptr;
  }
  return joined;
}

// What a request waits on: the caller's abort descriptor, the client's stop descriptor, or one
// that joins both (held in `joined`). Without a joined one the stop descriptor goes unheard,
// and the request ends by its own limits.
int abortOf(int abortFd, int stopFd, std::shared_ptr<const UniqueFd>& joined) {
  if (stopFd < 0) return abortFd;
  if (abortFd < 0) return stopFd;
  joined = eitherReadable(abortFd, stopFd);
  return joined ? joined->get() : abortFd;
}

}  // namespace

std::string headerGet(const Header& h, std::string_view name) {
  const std::string want = toLower(name);
  for (const auto& [k, v] : h) {
    if (toLower(k) == want) return v;
  }
  return {};
}

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

void Response::setReadLimit(Clock::duration limit) {
  if (body) body->setReadLimit(limit);
}

void Response::setAbortFd(int fd) {
  if (!body) return;
  std::shared_ptr<const UniqueFd> joined;
  body->setAbortFd(abortOf(fd, stopFd, joined));
  joinedAbort = std::move(joined);  // the one it replaces is no longer waited on
}

Result<size_t> Response::read(char* buf, size_t n) {
  if (!body) return size_t(0);
  return body->read(buf, n);
}

HttpClient::HttpClient(std::shared_ptr<Transport> transport, Clock::duration timeout,
                       int maxRequests)
    : transport(std::move(transport)), timeout(timeout), maxRequests(maxRequests) {}

Result<Response> HttpClient::Get(const std::string& url, bool acceptGzip) {
  GetOptions options;
  options.acceptGzip = acceptGzip;
  return Get(url, options);
}

Result<Response> HttpClient::Get(const std::string& rawURL, const GetOptions& options) {
  const Clock::time_point deadline = Clock::now() + timeout;
  auto parsed = boost::urls::parse_uri(rawURL);
  if (!parsed) return errorf("bad URL \"%s\": %s", shortText(rawURL), parsed.error().message());
  boost::urls::url current = *parsed;
  GetOptions o = options;
  std::shared_ptr<const UniqueFd> joined;
  o.abortFd = abortOf(options.abortFd, stopFd, joined);
  for (int requests = 1;; ++requests) {
    Result<Request> req = makeRequest(current, o);
    if (!req) return req.error();
    req.value().deadline = deadline;
    req.value().requestLimit = timeout;
    Result<Response> r = transport->RoundTrip(req.value());
    if (!r) return r.error();
    Response resp = std::move(r).value();
    resp.stopFd = stopFd;
    resp.joinedAbort = joined;
    if (!isRedirect(resp.statusCode)) return resp;
    const std::string location = headerGet(resp.header, "Location");
    if (location.empty()) return resp;  // nothing to follow: the caller sees the 3xx
    auto ref = boost::urls::parse_uri_reference(location);
    boost::urls::url next;
    if (!ref || !boost::urls::resolve(current, *ref, next)) {
      return errorf("%s: bad redirect location \"%s\"", req.value().url, shortText(location));
    }
    next.remove_fragment();
    discardBody(resp);
    if (requests >= maxRequests) {
      return errorf("%s: stopped after %d redirects", shortText(next.buffer()), maxRequests);
    }
    // What arrives here is run as root: never step down from https.
    if (next.scheme() != "https") {
      return errorf("%s: refusing a redirect from https to %s", req.value().url,
                    shortText(next.buffer()));
    }
    current = std::move(next);
  }
}

}  // namespace velmora
