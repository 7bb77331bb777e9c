// Name lookup: the parsers of hosts and resolv.conf text and of the fallback setting, the choice
// of servers, and whole lookups against a name server stub on 127.0.0.1.
#include "resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "build_config.h"
#include "dns_stub.h"
#include "test_util.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velmora::testing::closedDnsPort;
using velmora::testing::DnsStub;
using velmora::testing::SilentDnsServer;
using velmora::testing::TempDir;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

// --- Parsers -------------------------------------------------------------------------------------

TEST(HostsLookup, TableOfFiles) {
  // The text packs in each form the parser must handle: tabs and runs of spaces, a trailing
  // comment, a CRLF line end, an upper-case name with a trailing dot, a repeated line, a bad IPv4
  // address, a zoned IPv6 address, a line with no names, a blank line and a last line with no
  // newline.
  const std::string hosts =
      "# The device's hosts file\n"
      "127.0.0.1\tlocalhost\n"
      "::1 localhost ip6-localhost\n"
      "192.0.2.10  cdn.example.com  dl.example.com   # both mirrors\n"
      "2001:DB8::10 cdn.example.com\n"
      "192.0.2.11 CDN.Example.COM.\r\n"
      "192.0.2.10 cdn.example.com\n"
      "#192.0.2.99 commented.example.com\n"
      "999.0.2.1 bad.example.com\n"
      "192.0.2.12 bad.example.com\n"
      "fe80::1%wlan0 zoned.example.com\n"
      "192.0.2.13\n"
      "   \n"
      "192.0.2.14 cdn.example.com.evil.example";
  // An empty want list means the name must not match. The order in each list is compared exactly.
  struct Case {
    std::string host;
    Strings want;
  } cases[] = {
      // Every line that names the host, IPv4 before IPv6, file order, no repeats, any case.
      {"cdn.example.com", {"192.0.2.10", "192.0.2.11", "2001:db8::10"}},
      {"CDN.EXAMPLE.COM.", {"192.0.2.10", "192.0.2.11", "2001:db8::10"}},
      {"dl.example.com", {"192.0.2.10"}},  // a second name on a line
      {"ip6-localhost", {"::1"}},
      {"localhost", {"127.0.0.1", "::1"}},
      {"commented.example.com", {}},
      {"bad.example.com", {"192.0.2.12"}},  // the line with a bad address is skipped
      {"zoned.example.com", {}},
      {"example.com", {}},  // no suffix matching
      {"cdn.example", {}},
      {"192.0.2.13", {}},
      {"", {}},
  };
  // The host is streamed into the failure message so that a failing row can be picked out among
  // the table's rows.
  for (const Case& c : cases) {
    EXPECT_EQ(hostsLookup(hosts, c.host), c.want) << c.host;
  }
  // An empty hosts text gives no addresses, even for localhost.
  EXPECT_THAT(hostsLookup("", "localhost"), IsEmpty());
}

// The expected strings show the output form: port 53 is added, and IPv6 addresses are put in
// brackets and written in lower case.
TEST(ResolvConfServers, TableOfFiles) {
  struct Case {
    std::string text;
    Strings want;
  } cases[] = {
      {"nameserver 10.0.0.1\n", {"10.0.0.1:53"}},
      {"# generated\n"
       "search lan\n"
       "nameserver 10.0.0.1\n"
       "; nameserver 10.0.0.9\n"
       "# nameserver 10.0.0.8\n"
       "nameserver\t2001:DB8::53  # trailing words are ignored\n"
       "options timeout:1 attempts:1\n",
       {"10.0.0.1:53", "[2001:db8::53]:53"}},
      // The C library's limit of three, repeats and bad addresses skipped.
      {"nameserver 10.0.0.1\nnameserver 10.0.0.1\nnameserver bogus\nnameserver 10.0.0.2\n"
       "nameserver 10.0.0.3\nnameserver 10.0.0.4\n",
       {"10.0.0.1:53", "10.0.0.2:53", "10.0.0.3:53"}},
      {"nameservers 10.0.0.1\nNAMESERVER 10.0.0.2\nnameserver\n", {}},
      {"nameserver 10.0.0.1\r\n", {"10.0.0.1:53"}},
      {"", {}},
  };
  // The whole input text is printed on failure, since the rows have no names.
  for (const Case& c : cases) {
    EXPECT_EQ(resolvConfServers(c.text), c.want) << c.text;
  }
}

// Accepted forms show that outer spaces are trimmed, the port defaults to 53, a port from 1 to
// 65535 is kept, and IPv6 is written in compressed form (2400:3200:0::1 becomes 2400:3200::1). A
// port after IPv6 needs brackets, and brackets around IPv4 are refused.
TEST(ParseNameServer, AcceptedAndRefusedForms) {
  struct Case {
    std::string text;
    std::string want;  // "" when refused
  } cases[] = {
      {"223.5.5.5", "223.5.5.5:53"},
      {" 119.29.29.29:5353 ", "119.29.29.29:5353"},
      {"2400:3200::1", "[2400:3200::1]:53"},
      {"[2400:3200:0::1]:853", "[2400:3200::1]:853"},
      {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]:53"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"", ""},
      {"256.1.1.1", ""},
      {"1.2.3", ""},
      {"dns.example.com", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4:0", ""},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:53x", ""},
      {"[1.2.3.4]:53", ""},
      {"[::1", ""},
      {"[::1]53", ""},
      {"1::2::3", ""},
  };
  for (const Case& c : cases) {
    Result<NameServer> r = parseNameServer(c.text);
    if (c.want.empty()) {
      // ASSERT stops at the first text that was wrongly accepted, printing the value it was turned
      // into.
      ASSERT_FALSE(r) << c.text << " gave " << r.value();
      // Only the prefix is fixed, so the message may go on after the quoted text.
      EXPECT_THAT(r.message(), ::testing::StartsWith("invalid name server \""));
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.message();
      EXPECT_EQ(r.value(), c.want);
    }
  }
}

// Items are split on commas, and spaces around each item are allowed. An empty or all-space list
// is a valid empty list. An empty item or any other separator fails the whole list.
TEST(ParseNameServerList, ListsAndTheBuiltInSetting) {
  Result<std::vector<NameServer>> r = parseNameServerList("223.5.5.5, [::1]:5353 ,8.8.8.8:53");
  ASSERT_TRUE(r) << r.message();
  EXPECT_THAT(r.value(), ElementsAre("223.5.5.5:53", "[::1]:5353", "8.8.8.8:53"));
  for (const char* none : {"", "  "}) {
    Result<std::vector<NameServer>> empty = parseNameServerList(none);
    ASSERT_TRUE(empty);
    EXPECT_THAT(empty.value(), IsEmpty());
  }
  for (const char* bad : {"1.1.1.1,", ",1.1.1.1", "1.1.1.1,,8.8.8.8", "1.1.1.1;8.8.8.8"}) {
    EXPECT_FALSE(parseNameServerList(bad)) << bad;
  }
  // What the build was configured with passed the configure check and must parse here too.
  Result<std::vector<NameServer>> built = parseNameServerList(VELMORA_FALLBACK_DNS_SERVERS);
  ASSERT_TRUE(built) << built.message();
  // The built-in fallback must equal the parse of the build setting, so the two cannot differ.
  EXPECT_EQ(builtInFallbackServers(), built.value());
}

TEST(ChooseNameServers, ResolvConfFirstThenFallback) {
  TempDir dir;
  // "with" lists one IPv4 and one IPv6 server, and "without" has only other directives. "dir" is a
  // directory, so reading it as a file fails.
  velmora::testing::writeFile(dir / "with", "nameserver 10.0.0.1\nnameserver ::1\n");
  velmora::testing::writeFile(dir / "without", "search lan\noptions ndots:2\n");
  ::mkdir((dir / "dir").c_str(), 0755);
  // The fallback is already in normalised form, so the rows that fall back expect it unchanged.
  const Strings fallback = {"223.5.5.5:53", "119.29.29.29:53"};
  struct Case {
    std::string path;
    Strings fallback;
    Strings want;
  } cases[] = {
      {dir / "with", fallback, {"10.0.0.1:53", "[::1]:53"}},
      {dir / "without", fallback, fallback},
      {dir / "absent", fallback, fallback},
      {dir / "absent", {}, {}},
      {dir / "absent", {"223.5.5.5", "2400:3200::1"}, {"223.5.5.5:53", "[2400:3200::1]:53"}},
  };
  // The hosts path names nothing here. Only the resolv.conf path and the fallback change per row,
  // and a missing resolv.conf counts as listing no server.
  for (const Case& c : cases) {
    // The fields are, in order, the hosts path, the resolv.conf path and the fallback servers.
    ResolverConfig cfg{dir / "hosts", c.path, c.fallback};
    Result<std::vector<NameServer>> r = chooseNameServers(cfg);
    ASSERT_TRUE(r) << c.path << ": " << r.message();
    EXPECT_EQ(r.value(), c.want) << c.path;
  }
  // A resolv.conf that exists but cannot be read is an error, not a silent fallback.
  Result<std::vector<NameServer>> r = chooseNameServers({dir / "hosts", dir / "dir", fallback});
  ASSERT_FALSE(r);
  // The error names the path together with the system's reason.
  EXPECT_EQ(r.message(), "read " + dir / "dir" + ": is a directory");
  // With resolv.conf absent, a bad fallback entry fails the choice and is named in the message.
  r = chooseNameServers({dir / "hosts", dir / "absent", {"223.5.5.5", "dns.example"}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.message(), ::testing::StartsWith("invalid name server \"dns.example\""));
}

// --- Lookups -------------------------------------------------------------------------------------

class ResolveHost : public ::testing::Test {
 protected:
  // No hosts file and no resolv.conf: the fallback servers are the ones given. Short tries keep
  // the suite fast where a server fails.
  ResolverConfig config(Strings servers) {
    // dir_ starts empty, so both paths name missing files, and the fourth field sets each try to
    // 200 ms.
    return ResolverConfig{dir_ / "hosts", dir_ / "resolv.conf", std::move(servers), 200ms};
  }
  // Five seconds is far longer than any lookup against the local stub needs, so only tests that
  // set their own deadline reach it.
  static Clock::time_point soon() { return Clock::now() + 5s; }

  TempDir dir_;
  // The stub answers only for names given to add, and counts the queries it receives over UDP and
  // TCP.
  DnsStub dns_;
};

// Records are added with the two families mixed and not in sorted order. The expected list shows
// that all A answers come first, then AAAA, and that each family keeps the order the records were
// added in.
TEST_F(ResolveHost, IPv4ThenIPv6EachInTheServersOrder) {
  dns_.add("mirror.test", DnsStub::kAaaa, "2001:db8::2");
  dns_.add("mirror.test", DnsStub::kA, "192.0.2.2");
  dns_.add("mirror.test", DnsStub::kAaaa, "2001:db8::1");
  dns_.add("mirror.test", DnsStub::kA, "192.0.2.1");
  // The mixed-case name still finds the records added in lower case.
  Result<Strings> r = resolveHost("Mirror.Test", soon(), config({dns_.server()}));
  ASSERT_TRUE(r) << r.message();
  EXPECT_THAT(r.value(), ElementsAre("192.0.2.2", "192.0.2.1", "2001:db8::2", "2001:db8::1"));

  // A name with addresses of one family only: the other family's empty answer is no failure.
  dns_.add("v6only.test", DnsStub::kAaaa, "2001:db8::6");
  // An empty A answer for this name does not fail the lookup.
  r = resolveHost("v6only.test", soon(), config({dns_.server()}));
  ASSERT_TRUE(r) << r.message();
  EXPECT_THAT(r.value(), ElementsAre("2001:db8::6"));
}

// A server that silently drops one family's queries: the other family's addresses are used once
// it has had a short moment more, long before its queries could time out (their first try alone
// outlasts the deadline here, so waiting for them would fail the lookup).
TEST_F(ResolveHost, OneFamilyDroppedTheOtherIsUsed) {
  dns_.add("mirror.test", DnsStub::kA, "192.0.2.1");
  dns_.add("mirror.test", DnsStub::kAaaa, "2001:db8::1");
  ResolverConfig cfg = config({dns_.server()});
  // A 10 s try is longer than the 3 s deadline, so the dropped family's query cannot time out in
  // time. Success therefore shows the resolver stopped waiting for it.
  cfg.tryTimeout = 10s;
  dns_.dropQueries(DnsStub::kAaaa);
  Result<Strings> r = resolveHost("mirror.test", Clock::now() + 3s, cfg);
  ASSERT_TRUE(r) << r.message();
  EXPECT_THAT(r.value(), ElementsAre("192.0.2.1"));

  // This is the mirror case on a second stub: A queries are dropped and only AAAA is answered.
  DnsStub v6only;
  v6only.add("mirror.test", DnsStub::kAaaa, "2001:db8::1");
  v6only.dropQueries(DnsStub::kA);
  cfg = config({v6only.server()});
  cfg.tryTimeout = 10s;
  r = resolveHost("mirror.test", Clock::now() + 3s, cfg);
  ASSERT_TRUE(r) << r.message();
  EXPECT_THAT(r.value(), ElementsAre("2001:db8::1"));
}

// Two CNAME hops lead to the A record. The result holds only the final address, not the alias
// names.
TEST_F(ResolveHost, FollowsACnameChain) {
  dns_.add("cdn.test", DnsStub::kCname, "edge.cdn-provider.test");
  dns_.add("edge.cdn-provider.test", DnsStub::kCname, "node7.cdn-provider.test");
  dns_.add("node7.cdn-provider.test", DnsStub::kA, "192.0.2.7");
  Result<Strings> r = resolveHost("cdn.test", soon(), config({dns_.server()}));
  ASSERT_TRUE(r) << r.message();
  EXPECT_THAT(r.value(), ElementsAre("192.0.2.7"));
}

TEST_F(ResolveHost, TruncatedAnswerIsAskedAgainOverTcp) {
  dns_.add("big.test", DnsStub::kA, "192.0.2.3");
  dns_.truncateOverUdp("big.test");
  Result<Strings> r = resolveHost("big.test", soon(), config({dns_.server()}));
  ASSERT_TRUE(r) << r.message();
  EXPECT_THAT(r.value(), ElementsAre("192.0.2.3"));
  // A TCP query count above zero shows the address came from asking again over TCP.
  EXPECT_GT(dns_.tcpQueries(), 0);
}

TEST_F(ResolveHost, NoSuchHostNamesTheServers) {
  const std::string other = closedDnsPort();
  // The stub is asked and has no record, while the closed port refuses. The result is "no such
  // host", and the message lists every server in the order configured.
  Result<Strings> r = resolveHost("nope.test", soon(), config({dns_.server(), other}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(),
            "lookup nope.test: no such host (servers " + dns_.server() + ", " + other + ")");
}

TEST_F(ResolveHost, NextServerAfterOneThatRefuses) {
  dns_.add("mirror.test", DnsStub::kA, "192.0.2.4");
  // The refusing server comes first, so success shows the lookup goes on to the next server.
  Result<Strings> r = resolveHost("mirror.test", soon(), config({closedDnsPort(), dns_.server()}));
  ASSERT_TRUE(r) << r.message();
  EXPECT_THAT(r.value(), ElementsAre("192.0.2.4"));
}

TEST_F(ResolveHost, NoServerAnswers) {
  const std::string a = closedDnsPort(), b = closedDnsPort();
  Result<Strings> r = resolveHost("mirror.test", soon(), config({a, b}));
  ASSERT_FALSE(r);
  // When every server refuses, the message says "no answer" rather than "no such host".
  EXPECT_EQ(r.message(), "lookup mirror.test: no answer (servers " + a + ", " + b + ")");

  // A server that never answers, asked until all rounds are over (50 + 100 + 200 ms).
  SilentDnsServer silent;
  ResolverConfig quick = config({silent.server()});
  // Tries of 50, 100 and 200 ms add up to 350 ms, well inside the 5 s deadline. The error
  // therefore comes from running out of rounds and carries no "within".
  quick.tryTimeout = 50ms;
  r = resolveHost("mirror.test", soon(), quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "lookup mirror.test: no answer (servers " + silent.server() + ")");
}

TEST_F(ResolveHost, SilentServerEndsAtTheDeadline) {
  SilentDnsServer silent;
  ResolverConfig cfg = config({silent.server()});
  cfg.tryTimeout = 3s;  // the deadline comes first
  const Clock::time_point start = Clock::now();
  // The 300 ms deadline comes long before the 3 s first try. The message gives the deadline in
  // seconds to one decimal, and the code is kTimeout.
  Result<Strings> r = resolveHost("mirror.test", start + 300ms, cfg);
  const Clock::duration took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(),
            "lookup mirror.test: no answer within 0.3 s (servers " + silent.server() + ")");
  EXPECT_EQ(r.error().code, Errc::kTimeout);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);  // not c-ares' own first time-out
}

TEST_F(ResolveHost, HostsFileComesFirst) {
  dns_.add("mirror.test", DnsStub::kA, "192.0.2.5");
  velmora::testing::writeFile(dir_ / "hosts", "127.0.0.1 localhost\n198.51.100.1 mirror.test\n");
  Result<Strings> r = resolveHost("mirror.test", soon(), config({dns_.server()}));
  ASSERT_TRUE(r) << r.message();
  EXPECT_THAT(r.value(), ElementsAre("198.51.100.1"));
  // Zero queries at the stub show the hosts file answered without any server being asked.
  EXPECT_EQ(dns_.udpQueries() + dns_.tcpQueries(), 0);

  // A name the hosts file lacks goes to the servers.
  r = resolveHost("other.test", soon(), config({dns_.server()}));
  // other.test is in neither the hosts file nor the stub, so the lookup fails, but only after
  // querying the stub over UDP.
  EXPECT_FALSE(r);
  EXPECT_GT(dns_.udpQueries(), 0);
}

TEST_F(ResolveHost, OnlyOurHostsFileIsRead) {
  // The system's /etc/hosts names localhost; ours does not, and the server does not know it
  // (c-ares does not even ask a server for this name). Reading /etc/hosts would give 127.0.0.1.
  velmora::testing::writeFile(dir_ / "hosts", "192.0.2.1 something.else\n");
  Result<Strings> r = resolveHost("localhost", soon(), config({dns_.server()}));
  // r.value()[0] is printed only when the lookup wrongly succeeds.
  ASSERT_FALSE(r) << r.value()[0];
  EXPECT_THAT(r.message(), ::testing::StartsWith("lookup localhost: "));
}

TEST_F(ResolveHost, AddressLiteralsNeedNoServer) {
  // No servers and a deadline of now: a literal returns at once in normalised form, with no query
  // and no wait.
  const ResolverConfig none = config({});
  struct Case {
    std::string host, want;
  } cases[] = {{"192.0.2.9", "192.0.2.9"}, {"2001:DB8:0::9", "2001:db8::9"}, {"::1", "::1"}};
  for (const Case& c : cases) {
    Result<Strings> r = resolveHost(c.host, Clock::now(), none);
    ASSERT_TRUE(r) << c.host << ": " << r.message();
    EXPECT_THAT(r.value(), ElementsAre(c.want));
  }
}

TEST_F(ResolveHost, ErrorsBeforeAnyQuery) {
  ::mkdir((dir_ / "hosts-dir").c_str(), 0755);
  ResolverConfig unreadableHosts = config({dns_.server()});
  unreadableHosts.hostsPath = dir_ / "hosts-dir";
  struct Case {
    std::string host;
    ResolverConfig cfg;
    std::string want;
  } cases[] = {
      {"mirror.test", config({}),
       "lookup mirror.test: no name server to ask (" + dir_ / "resolv.conf" +
           " lists none and no fallback is built in)"},
      {"mirror.test", unreadableHosts,
       "lookup mirror.test: read " + dir_ / "hosts-dir" + ": is a directory"},
      {std::string(254, 'a'), config({dns_.server()}),
       "lookup " + std::string(254, 'a') + ": invalid host name"},
      {"", config({dns_.server()}), "lookup : invalid host name"},
  };
  for (const Case& c : cases) {
    Result<Strings> r = resolveHost(c.host, soon(), c.cfg);
    ASSERT_FALSE(r) << c.host;
    EXPECT_EQ(r.message(), c.want);
  }
  // Across all four errors the stub received no query, so each one was raised before any server
  // was asked.
  EXPECT_EQ(dns_.udpQueries() + dns_.tcpQueries(), 0);
}

}  // namespace
}  // namespace velmora
