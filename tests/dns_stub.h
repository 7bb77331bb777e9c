// A name server for the resolver tests: UDP and TCP on one ephemeral port of 127.0.0.1,
// answering from a small table of A, AAAA and CNAME records. Names it does not know get
// NXDOMAIN; a name marked for truncation gets an empty answer with the TC bit over UDP and its
// records over TCP. It counts the queries of each transport.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::testing {

class DnsStub {
 public:
  enum Type : uint16_t { kA = 1, kCname = 5, kAaaa = 28 };

  DnsStub();  // serving from here on
  ~DnsStub();
  DnsStub(const DnsStub&) = delete;
  DnsStub& operator=(const DnsStub&) = delete;

  // A record of `name` (any case); `data` is an address for A and AAAA, a name for CNAME.
  // Records of one name and type are answered in the order they were added.
  void add(std::string_view name, Type type, std::string_view data);
  // UDP answers for `name` carry no records and the TC bit.
  void truncateOverUdp(std::string_view name);
  // Queries of `type` go unanswered, as on networks whose servers silently drop AAAA queries.
  void dropQueries(Type type);

  // "127.0.0.1:port", as the resolver takes its servers.
  std::string server() const;
  int udpQueries() const { return udpQueries_; }
  int tcpQueries() const { return tcpQueries_; }

 private:
  struct Record {
    uint16_t type;
    std::string data;
  };
  void serve();
  std::string answer(std::string_view query, bool overUdp);

  int udp_ = -1;
  int tcp_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::vector<Record>> records_;  // by lower-case name
  std::map<std::string, bool> truncated_;
  std::vector<uint16_t> dropped_;
  std::atomic<int> udpQueries_{0};
  std::atomic<int> tcpQueries_{0};
  std::thread thread_;
};

// A UDP port on 127.0.0.1 that takes queries and never answers.
class SilentDnsServer {
 public:
  SilentDnsServer();
  ~SilentDnsServer();
  SilentDnsServer(const SilentDnsServer&) = delete;
  SilentDnsServer& operator=(const SilentDnsServer&) = delete;
  std::string server() const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// "127.0.0.1:port" of a UDP port where nothing listens: queries come back as ICMP port
// unreachable, which the resolver sees as a refused connection.
std::string closedDnsPort();

}  // namespace velmora::testing
