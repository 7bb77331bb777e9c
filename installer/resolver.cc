#include "resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "build_config.h"
#include "config.h"
#include "fs.h"
#include "text.h"

namespace velmora {

namespace {

// Bounds for the files we read: a hosts file of an ad blocker runs to a few MiB.
constexpr size_t kMaxHostsBytes = 16 << 20;
constexpr size_t kMaxResolvConfBytes = 1 << 20;
// A name in DNS has at most 253 characters, a trailing dot aside.
constexpr size_t kMaxHostNameLength = 253;

// Rounds over the servers; c-ares doubles the time each server gets in every further round.
constexpr int kTries = 3;

constexpr std::string_view kFallbackDns = VELMORA_FALLBACK_DNS_SERVERS;

// An address parsed from text: its family and its bytes.
struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  in_addr v4{};
  in6_addr v6{};
};

std::optional<IpAddress> parseIp(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  IpAddress a;
  if (::inet_pton(AF_INET, s.c_str(), &a.v4) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), &a.v6) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

std::string ipText(int family, const void* bytes) {
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(family, bytes, buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::string ipText(const IpAddress& a) {
  return a.family == AF_INET ? ipText(AF_INET, &a.v4) : ipText(AF_INET6, &a.v6);
}

std::string serverText(const IpAddress& a, int port) {
  if (a.family == AF_INET6) return format("[%s]:%d", ipText(a), port);
  return format("%s:%d", ipText(a), port);
}

// A host name as hosts files and our comparisons see it: lower case, no trailing dot.
std::string canonicalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return toLower(name);
}

// Adds `addr` to the list of its family unless it is there already.
void addAddress(std::vector<std::string>& v4, std::vector<std::string>& v6, int family,
                std::string addr) {
  std::vector<std::string>& list = family == AF_INET ? v4 : v6;
  if (std::find(list.begin(), list.end(), addr) == list.end()) list.push_back(std::move(addr));
}

std::vector<std::string> joinFamilies(std::vector<std::string> v4, std::vector<std::string> v6) {
  v4.insert(v4.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return v4;
}

// The whole file, nothing when it does not exist, or an "op path: reason" error.
Result<std::optional<std::string>> readSmallFile(const std::string& path, size_t maxBytes) {
  Result<std::string> text = readFile(path, maxBytes);
  if (text) return std::optional<std::string>(std::move(text).value());
  if (pathState(path) == PathState::kAbsent) return std::optional<std::string>();
  return text.error();
}

std::string joinServers(const std::vector<NameServer>& servers) {
  std::string out;
  for (const NameServer& s : servers) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// c-ares' outcome of a lookup in plain words.
std::string aresReason(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
      return "no such host";
    case ARES_ENODATA:
      return "no address for this name";
    // c-ares reports servers that refuse (or a network that is down) as either of these,
    // depending on the round in which the last one failed.
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
      return "no answer";
    case ARES_ESERVFAIL:
      return "server failure";
    case ARES_EREFUSED:
      return "the servers refused the query";
    case ARES_EFORMERR:
    case ARES_EBADRESP:
      return "malformed answer";
    case ARES_EBADNAME:
      return "invalid host name";
    case ARES_ENOMEM:
      return "out of memory";
    default:
      return toLower(ares_strerror(status));
  }
}

struct ChannelDeleter {
  void operator()(ares_channeldata* c) const { ares_destroy(c); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelDeleter>;

// What the c-ares callback hands back.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> v4, v6;
};

void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* answer = static_cast<Answer*>(arg);
  answer->done = true;
  answer->status = status;
  if (res == nullptr) return;
  for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_family == AF_INET && n->ai_addr != nullptr) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      addAddress(answer->v4, answer->v6, AF_INET, ipText(AF_INET, &sa->sin_addr));
    } else if (n->ai_family == AF_INET6 && n->ai_addr != nullptr) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
      addAddress(answer->v4, answer->v6, AF_INET6, ipText(AF_INET6, &sa->sin6_addr));
    }
  }
  ares_freeaddrinfo(res);
}

// A channel that asks exactly `servers`, in order. Every option that c-ares would otherwise take
// from the system is set here, so it reads neither the hosts file nor resolv.conf: no search
// domains, no rotation, no sort list.
Result<Channel> newChannel(const std::vector<NameServer>& servers,
                           std::chrono::milliseconds tryTimeout) {
  static const int libraryStatus = ares_library_init(ARES_LIB_INIT_ALL);
  if (libraryStatus != ARES_SUCCESS) {
    return errorf("c-ares: %s", toLower(ares_strerror(libraryStatus)));
  }
  ares_options opts{};
  // Truncated UDP answers are asked again over TCP (ARES_FLAG_IGNTC stays off).
  opts.flags = ARES_FLAG_NOSEARCH;
  opts.timeout = int(std::clamp<std::chrono::milliseconds::rep>(tryTimeout.count(), 1, 1 << 30));
  opts.tries = kTries;
  opts.ndots = 1;
  opts.domains = nullptr;
  opts.ndomains = 0;
  char lookups[] = "b";  // DNS only: the hosts file is ours to read
  opts.lookups = lookups;
  opts.servers = nullptr;
  opts.nservers = 0;  // none of c-ares' own defaults; ours are set below
  opts.sortlist = nullptr;
  opts.nsort = 0;
  const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
                   ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SERVERS | ARES_OPT_NOROTATE |
                   ARES_OPT_SORTLIST;
  ares_channel raw = nullptr;
  int st = ares_init_options(&raw, &opts, mask);
  Channel ch(raw);
  if (st != ARES_SUCCESS) return errorf("c-ares: %s", toLower(ares_strerror(st)));

  std::vector<ares_addr_port_node> nodes(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    // Servers come from chooseNameServers, written as "address:port" or "[address]:port".
    const size_t colon = servers[i].rfind(':');
    std::string_view addr = std::string_view(servers[i]).substr(0, colon);
    if (!addr.empty() && addr.front() == '[') addr = addr.substr(1, addr.size() - 2);
    const std::optional<IpAddress> ip = parseIp(addr);
    if (!ip) return errorf("invalid name server address \"%s\"", servers[i]);
    int port = 53;
    const std::string_view p = std::string_view(servers[i]).substr(colon + 1);
    std::from_chars(p.data(), p.data() + p.size(), port);
    ares_addr_port_node& n = nodes[i];
    n.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    n.family = ip->family;
    if (ip->family == AF_INET) {
      n.addr.addr4 = ip->v4;
    } else {
      std::memcpy(&n.addr.addr6, &ip->v6, sizeof ip->v6);
    }
    n.udp_port = port;
    n.tcp_port = port;
  }
  st = ares_set_servers_ports(ch.get(), nodes.empty() ? nullptr : nodes.data());
  if (st != ARES_SUCCESS) return errorf("c-ares: %s", toLower(ares_strerror(st)));
  return ch;
}

// One family's query on a channel of its own: a server that refuses then fails the query at
// once, where on a shared socket the refusal reaches only one of the two queries and the other
// waits for its time-out.
struct FamilyLookup {
  Answer answer;  // declared first: destroying the channel may still call back into it
  Channel channel;
};

bool hasAddresses(const Answer& a) { return a.done && (!a.v4.empty() || !a.v6.empty()); }

// Runs both lookups until they are done, or one has addresses and the other has had
// kOtherFamilyGrace more, or the deadline passes. False when the deadline passed first.
Result<bool> runUntil(FamilyLookup (&lookups)[2], Clock::time_point deadline, int abortFd) {
  constexpr int kMaxFds = 2 * ARES_GETSOCK_MAXNUM + 1;
  std::optional<Clock::time_point> graceEnd;
  for (;;) {
    if (lookups[0].answer.done && lookups[1].answer.done) return true;
    const Clock::time_point now = Clock::now();
    if (!graceEnd && (hasAddresses(lookups[0].answer) || hasAddresses(lookups[1].answer))) {
      graceEnd = now + kOtherFamilyGrace;
    }
    if (graceEnd && now >= *graceEnd) return true;
    if (now >= deadline) return false;
    const Clock::time_point until = graceEnd ? std::min(deadline, *graceEnd) : deadline;
    const auto left = std::chrono::ceil<std::chrono::microseconds>(until - now).count();
    timeval wait{time_t(left / 1000000), suseconds_t(left % 1000000)};
    pollfd pfds[kMaxFds];
    int owner[kMaxFds];
    nfds_t n = 0;
    for (int l = 0; l < 2; ++l) {
      if (lookups[l].answer.done) continue;
      ares_channel ch = lookups[l].channel.get();
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events == 0) continue;
        owner[n] = l;
        pfds[n++] = pollfd{socks[i], events, 0};
      }
      timeval next{};
      wait = *ares_timeout(ch, &wait, &next);
    }
    const long long ms = (long long)wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000;
    if (abortFd >= 0) pfds[n] = pollfd{abortFd, POLLIN, 0};
    const int r = ::poll(pfds, n + (abortFd >= 0 ? 1 : 0), int(std::min<long long>(ms, 1 << 30)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errorf("poll: %s", errnoText(errno));
    }
    if (r > 0 && abortFd >= 0 && pfds[n].revents != 0) return Error{"given up"};
    if (r == 0) {
      for (FamilyLookup& l : lookups) {
        if (!l.answer.done) ares_process_fd(l.channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      }
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      const short ev = pfds[i].revents;
      if (ev == 0) continue;
      const bool readable = (ev & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (ev & (POLLOUT | POLLERR | POLLHUP)) != 0 && (pfds[i].events & POLLOUT);
      ares_process_fd(lookups[owner[i]].channel.get(), readable ? pfds[i].fd : ARES_SOCKET_BAD,
                      writable ? pfds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

// The failure to report when neither family gave an address: NXDOMAIN holds for every type;
// otherwise a real failure says more than "this family has no address".
int combinedFailure(int v4Status, int v6Status) {
  if (v4Status == ARES_ENOTFOUND || v6Status == ARES_ENOTFOUND) return ARES_ENOTFOUND;
  for (int st : {v4Status, v6Status}) {
    if (st != ARES_SUCCESS && st != ARES_ENODATA) return st;
  }
  return ARES_ENODATA;
}

}  // namespace

std::vector<NameServer> builtInFallbackServers() {
  Result<std::vector<NameServer>> r = parseNameServerList(kFallbackDns);
  // The build rejects a setting that does not parse; should one slip through, no fallback.
  return r ? r.value() : std::vector<NameServer>();
}

std::vector<std::string> hostsLookup(std::string_view hostsText, std::string_view host) {
  const std::string want = canonicalName(host);
  std::vector<std::string> v4, v6;
  if (want.empty()) return {};
  for (std::string_view line : split(hostsText, '\n')) {
    line = line.substr(0, line.find('#'));
    const std::vector<std::string_view> f = fields(line);
    if (f.size() < 2) continue;
    const std::optional<IpAddress> ip = parseIp(f[0]);
    if (!ip) continue;
    for (size_t i = 1; i < f.size(); ++i) {
      if (canonicalName(f[i]) == want) {
        addAddress(v4, v6, ip->family, ipText(*ip));
        break;
      }
    }
  }
  return joinFamilies(std::move(v4), std::move(v6));
}

std::vector<NameServer> resolvConfServers(std::string_view resolvConfText) {
  std::vector<NameServer> out;
  for (std::string_view line : split(resolvConfText, '\n')) {
    const std::vector<std::string_view> f = fields(line);
    if (f.size() < 2 || f[0] != "nameserver") continue;
    const std::optional<IpAddress> ip = parseIp(f[1]);
    if (!ip) continue;
    const NameServer s = serverText(*ip, 53);
    if (std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(s);
    if (out.size() == kMaxResolvConfServers) break;
  }
  return out;
}

Result<NameServer> parseNameServer(std::string_view text) {
  const std::string_view entry = trimSpace(text);
  const Error bad = errorf(
      "invalid name server \"%s\": want an IPv4 or IPv6 address, "
      "optionally with a port as in 223.5.5.5:53 or [2400:3200::1]:53",
      entry);
  std::string_view addr = entry;
  std::string_view port;
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return bad;
    addr = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad;
      port = rest.substr(1);
      if (port.empty()) return bad;
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    const size_t colon = entry.find(':');
    addr = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    if (port.empty()) return bad;
  }
  const std::optional<IpAddress> ip = parseIp(addr);
  if (!ip || (entry.front() == '[' && ip->family != AF_INET6)) return bad;
  int portNum = 53;
  if (!port.empty()) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
    if (ec != std::errc() || end != port.data() + port.size() || portNum < 1 || portNum > 65535) {
      return bad;
    }
  }
  return serverText(*ip, portNum);
}

Result<std::vector<NameServer>> parseNameServerList(std::string_view text) {
  std::vector<NameServer> out;
  if (trimSpace(text).empty()) return out;
  for (std::string_view entry : split(text, ',')) {
    Result<NameServer> s = parseNameServer(entry);
    if (!s) return s.error();
    out.push_back(std::move(s).value());
  }
  return out;
}

Result<std::vector<NameServer>> chooseNameServers(const ResolverConfig& cfg) {
  Result<std::optional<std::string>> text = readSmallFile(cfg.resolvConfPath, kMaxResolvConfBytes);
  if (!text) return text.error();
  if (text.value()) {
    std::vector<NameServer> servers = resolvConfServers(*text.value());
    if (!servers.empty()) return servers;
  }
  std::vector<NameServer> fallback;
  for (const NameServer& entry : cfg.fallbackServers) {
    Result<NameServer> s = parseNameServer(entry);
    if (!s) return s.error();
    fallback.push_back(std::move(s).value());
  }
  return fallback;
}

Result<std::vector<std::string>> resolveHost(std::string_view host, Clock::time_point deadline,
                                             const ResolverConfig& cfg) {
  const Clock::time_point start = Clock::now();
  if (const std::optional<IpAddress> ip = parseIp(host)) return std::vector{ipText(*ip)};
  if (host.empty() || canonicalName(host).size() > kMaxHostNameLength) {
    return errorf("lookup %s: invalid host name", host);
  }

  Result<std::optional<std::string>> hosts = readSmallFile(cfg.hostsPath, kMaxHostsBytes);
  if (!hosts) return errorf("lookup %s: %v", host, hosts.error());
  if (hosts.value()) {
    std::vector<std::string> found = hostsLookup(*hosts.value(), host);
    if (!found.empty()) return found;
  }

  Result<std::vector<NameServer>> servers = chooseNameServers(cfg);
  if (!servers) return errorf("lookup %s: %v", host, servers.error());
  if (servers.value().empty()) {
    return errorf("lookup %s: no name server to ask (%s lists none and no fallback is built in)",
                  host, cfg.resolvConfPath);
  }
  const std::string tried = joinServers(servers.value());

  const std::string name(host);
  FamilyLookup lookups[2];
  const int families[2] = {AF_INET, AF_INET6};
  for (int i = 0; i < 2; ++i) {
    Result<Channel> ch = newChannel(servers.value(), cfg.tryTimeout);
    if (!ch) return errorf("lookup %s: %v", host, ch.error());
    lookups[i].channel = std::move(ch).value();
  }
  for (int i = 0; i < 2; ++i) {
    ares_addrinfo_hints hints{};
    hints.ai_family = families[i];
    hints.ai_flags = ARES_AI_NOSORT;  // the server's order, and no probing connections
    ares_getaddrinfo(lookups[i].channel.get(), name.c_str(), nullptr, &hints, onAnswer,
                     &lookups[i].answer);
  }
  Result<bool> finished = runUntil(lookups, deadline, cfg.abortFd);
  if (!finished) return errorf("lookup %s: %v", host, finished.error());
  if (!finished.value()) {
    return errorf(Errc::kTimeout, "lookup %s: no answer within %s (servers %s)", host,
                  durationText(deadline - start, DurationStyle::kTenths), tried);
  }
  std::vector<std::string> v4 = std::move(lookups[0].answer.v4);
  std::vector<std::string> v6 = std::move(lookups[1].answer.v6);
  if (!v4.empty() || !v6.empty()) return joinFamilies(std::move(v4), std::move(v6));
  const int status = combinedFailure(lookups[0].answer.status, lookups[1].answer.status);
  return errorf("lookup %s: %s (servers %s)", host, aresReason(status), tried);
}

}  // namespace velmora
