// Host name lookup of our own, the same on every device: /etc/hosts first, then the name servers
// of /etc/resolv.conf, or, where the device has none (stock Android resolves through a daemon of
// its own), the fallback servers built into the installer. Queries go out through c-ares to the
// servers we chose, never to a library default, and a whole lookup ends by the caller's
// deadline. The parsers are pure functions over a file's text, so tests give their own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace velmora {

// At most this many servers of /etc/resolv.conf are used, as the C library does.
inline constexpr size_t kMaxResolvConfServers = 3;
// Once one address family has answered with addresses, the other gets this much longer: a
// server that silently drops AAAA queries costs this, not the whole lookup budget.
inline constexpr std::chrono::milliseconds kOtherFamilyGrace{50};

// A name server as "address:port", an IPv6 address in brackets: "223.5.5.5:53", "[::1]:53".
using NameServer = std::string;

// The fallback servers this installer was built with (VELMORA_FALLBACK_DNS); empty when the
// distributor turned the fallback off.
std::vector<NameServer> builtInFallbackServers();

struct ResolverConfig {
  std::string hostsPath = "/etc/hosts";
  std::string resolvConfPath = "/etc/resolv.conf";
  // Asked when resolvConfPath is absent or names no server.
  std::vector<NameServer> fallbackServers = builtInFallbackServers();
  // How long the first server waits for an answer before the next is asked. Each round over
  // the servers doubles it; there are three rounds unless the deadline comes first.
  std::chrono::milliseconds tryTimeout{3000};
  // The lookup is given up once this descriptor is readable (-1: never).
  int abortFd = -1;
};

// The addresses of `host`, IPv4 before IPv6, each family in the order its source gave them, as
// text ("192.0.2.1", "2001:db8::1"). An IPv4 or IPv6 literal is its own answer, without any
// query. Fails with "lookup <host>: <reason> (servers <list>)" once no answer came by `deadline`.
Result<std::vector<std::string>> resolveHost(std::string_view host,
                                             std::chrono::steady_clock::time_point deadline,
                                             const ResolverConfig& cfg = {});

// The addresses that a hosts file's text gives `host` (names compared without case, a trailing
// dot ignored), IPv4 first, without repeats. Comments and lines with a bad address are skipped.
std::vector<std::string> hostsLookup(std::string_view hostsText, std::string_view host);

// The servers of the "nameserver" lines of a resolv.conf text, port 53, at most
// kMaxResolvConfServers; lines with a bad address are skipped.
std::vector<NameServer> resolvConfServers(std::string_view resolvConfText);

// One server as the build setting writes it: an IPv4 address, an IPv6 address, or either with a
// port ("223.5.5.5", "223.5.5.5:5353", "2400:3200::1", "[2400:3200::1]:53"). Port 53 when none.
Result<NameServer> parseNameServer(std::string_view text);
// A comma-separated list of them; blanks around entries are ignored, an empty text is no server.
Result<std::vector<NameServer>> parseNameServerList(std::string_view text);

// The servers a lookup with `cfg` asks, as "address:port": those of the resolv.conf file when
// it lists any, otherwise cfg.fallbackServers (which may be empty; each must parse).
Result<std::vector<NameServer>> chooseNameServers(const ResolverConfig& cfg);

}  // namespace velmora
