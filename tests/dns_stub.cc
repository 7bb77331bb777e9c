#include "dns_stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velmora::testing {

namespace {

constexpr uint16_t kNxDomain = 3;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

void put16(std::string& out, uint16_t v) {
  out += char(v >> 8);
  out += char(v & 0xff);
}

uint16_t get16(std::string_view s, size_t at) {
  return uint16_t((uint8_t(s[at]) << 8) | uint8_t(s[at + 1]));
}

// A name in wire form, without compression.
std::string encodeName(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    out += char(label.size());
    out += label;
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out += '\0';
  return out;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("getsockname failed");
  }
  return ntohs(a.sin_port);
}

int udpSocket(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error(std::string("udp socket: ") + std::strerror(errno));
  }
  return fd;
}

void writeAllTo(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += size_t(n);
  }
}

}  // namespace

DnsStub::DnsStub() {
  // UDP and TCP on the same port number: the resolver asks both at one address.
  for (int attempt = 0; attempt < 50 && tcp_ < 0; ++attempt) {
    udp_ = udpSocket(0);
    port_ = boundPort(udp_);
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port_);
    if (t >= 0 && ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(t, 16) == 0) {
      tcp_ = t;
    } else {
      if (t >= 0) ::close(t);
      ::close(udp_);
      udp_ = -1;
    }
  }
  if (tcp_ < 0) throw std::runtime_error("no port free for both UDP and TCP");
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { serve(); });
}

DnsStub::~DnsStub() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  for (int fd : {udp_, tcp_, wake_[0], wake_[1]}) ::close(fd);
}

void DnsStub::add(std::string_view name, Type type, std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  records_[lower(name)].push_back(Record{type, std::string(data)});
}

void DnsStub::truncateOverUdp(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  truncated_[lower(name)] = true;
}

void DnsStub::dropQueries(Type type) {
  std::lock_guard<std::mutex> lock(mu_);
  dropped_.push_back(type);
}

std::string DnsStub::server() const { return "127.0.0.1:" + std::to_string(port_); }

std::string DnsStub::answer(std::string_view q, bool overUdp) {
  if (q.size() < 12 || get16(q, 4) != 1) return {};
  // The question: labels up to the root, then type and class.
  size_t at = 12;
  std::string name;
  while (at < q.size() && q[at] != 0) {
    const size_t len = uint8_t(q[at]);
    if (len > 63 || at + 1 + len > q.size()) return {};
    if (!name.empty()) name += '.';
    name += lower(q.substr(at + 1, len));
    at += 1 + len;
  }
  if (at + 5 > q.size()) return {};
  const uint16_t qtype = get16(q, at + 1);
  const size_t questionEnd = at + 5;

  std::string answers;
  uint16_t count = 0;
  uint16_t rcode = 0;
  bool truncated = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::find(dropped_.begin(), dropped_.end(), qtype) != dropped_.end()) return {};
    truncated = overUdp && truncated_.count(name) > 0;
    std::string cur = name;
    for (int hops = 0; hops < 10 && !truncated; ++hops) {
      auto it = records_.find(cur);
      if (it == records_.end()) {
        rcode = kNxDomain;
        break;
      }
      const Record* cname = nullptr;
      bool found = false;
      for (const Record& r : it->second) {
        if (r.type == kCname) cname = &r;
        if (r.type != qtype) continue;
        found = true;
        std::string rdata;
        if (r.type == kCname) {
          rdata = encodeName(r.data);
        } else {
          unsigned char buf[16];
          ::inet_pton(r.type == kA ? AF_INET : AF_INET6, r.data.c_str(), buf);
          rdata.assign(reinterpret_cast<char*>(buf), r.type == kA ? 4 : 16);
        }
        answers += encodeName(cur);
        put16(answers, r.type);
        put16(answers, 1);  // IN
        put16(answers, 0);
        put16(answers, 60);  // TTL
        put16(answers, uint16_t(rdata.size()));
        answers += rdata;
        ++count;
      }
      if (found || cname == nullptr) break;
      answers += encodeName(cur);
      put16(answers, kCname);
      put16(answers, 1);
      put16(answers, 0);
      put16(answers, 60);
      const std::string target = encodeName(cname->data);
      put16(answers, uint16_t(target.size()));
      answers += target;
      ++count;
      cur = lower(cname->data);
    }
  }

  std::string out;
  out += q.substr(0, 2);  // ID
  const uint16_t rd = get16(q, 2) & 0x0100;
  put16(out, uint16_t(0x8000 | rd | 0x0080 | (truncated ? 0x0200 : 0) | rcode));
  put16(out, 1);
  put16(out, truncated ? 0 : count);
  put16(out, 0);
  put16(out, 0);
  out += q.substr(12, questionEnd - 12);
  if (!truncated) out += answers;
  return out;
}

void DnsStub::serve() {
  struct Client {
    int fd;
    std::string in;
  };
  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> pfds = {{wake_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    for (const Client& c : clients) pfds.push_back({c.fd, POLLIN, 0});
    if (::poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pfds[0].revents != 0) break;
    if (pfds[1].revents & POLLIN) {
      char buf[4096];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        ++udpQueries_;
        const std::string resp = answer(std::string_view(buf, size_t(n)), true);
        if (!resp.empty()) {
          ::sendto(udp_, resp.data(), resp.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    }
    if (pfds[2].revents & POLLIN) {
      int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back(Client{fd, {}});
    }
    // Each message over TCP comes with a two-byte length, and so does each answer.
    for (size_t i = 3; i < pfds.size(); ++i) {
      if (pfds[i].revents == 0) continue;
      Client& c = clients[i - 3];
      char buf[4096];
      ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      c.in.append(buf, size_t(n));
      while (c.in.size() >= 2 && c.in.size() >= 2u + get16(c.in, 0)) {
        const size_t len = get16(c.in, 0);
        ++tcpQueries_;
        const std::string resp = answer(std::string_view(c.in).substr(2, len), false);
        c.in.erase(0, 2 + len);
        if (resp.empty()) continue;
        std::string framed;
        put16(framed, uint16_t(resp.size()));
        framed += resp;
        writeAllTo(c.fd, framed);
      }
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
  }
  for (const Client& c : clients) ::close(c.fd);
}

SilentDnsServer::SilentDnsServer() : fd_(udpSocket(0)), port_(boundPort(fd_)) {}
SilentDnsServer::~SilentDnsServer() { ::close(fd_); }
std::string SilentDnsServer::server() const { return "127.0.0.1:" + std::to_string(port_); }

std::string closedDnsPort() {
  const int fd = udpSocket(0);
  const uint16_t port = boundPort(fd);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace velmora::testing
