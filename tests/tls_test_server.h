// A TLS server on 127.0.0.1 for the download tests, and the certificates it needs, made at run
// time with OpenSSL: a CA, intermediates and leaf certificates with chosen names and validity.
// Each test says what the server does for a request with a handler that writes raw bytes, so
// broken, stalling and malformed answers are as easy to serve as good ones.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_util.h"

namespace velmora::testing {

// A key and its certificate.
class TestCert {
 public:
  TestCert() = default;
  TestCert(TestCert&& o) noexcept;
  TestCert& operator=(TestCert&& o) noexcept;
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
  ~TestCert();

  // A self-signed CA.
  static TestCert ca(const std::string& commonName);
  // A certificate issued by `issuer`: a CA when `isCA`, else a server certificate for `sans`
  // ("DNS:localhost", "IP:127.0.0.1"). Valid from now + notBefore to now + notAfter.
  static TestCert issue(const TestCert& issuer, const std::string& commonName, bool isCA,
                        const std::vector<std::string>& sans = {},
                        std::chrono::seconds notBefore = std::chrono::hours(-1),
                        std::chrono::seconds notAfter = std::chrono::hours(24));

  std::string pem() const;
  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }

 private:
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

struct ServedRequest {
  std::string method;
  std::string target;
  std::string head;    // request line and header fields as received
  int connection = 0;  // 1 for the server's first connection, 2 for the next...
};

// What a handler does with one request.
class Exchange {
 public:
  // Sends raw bytes; false once the peer is gone.
  bool write(std::string_view bytes);
  // Waits for `d`, or less if the server is stopping; false if it is.
  bool pause(std::chrono::milliseconds d);
  // Closes the connection once the handler returns (otherwise it is kept alive).
  void closeAfter() { close_ = true; }

 private:
  friend class TlsTestServer;
  Exchange(void* ssl, class TlsTestServer& server) : ssl_(ssl), server_(server) {}
  void* ssl_;
  TlsTestServer& server_;
  bool close_ = false;
};

using Handler = std::function<void(const ServedRequest&, Exchange&)>;

// "HTTP/1.1 <code> <reason>" with Content-Length and the given extra header lines.
std::string httpResponse(int code, std::string_view body, std::string_view extraHeaders = "");

class TlsTestServer {
 public:
  // Serves with `leaf`, sending `chain` (intermediates) after it.
  TlsTestServer(const TestCert& leaf, Handler handler,
                const std::vector<const TestCert*>& chain = {});
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return port_; }
  // "https://localhost:PORT"
  std::string origin(std::string_view host = "localhost") const;
  std::vector<ServedRequest> requests();
  int connections() const { return connections_.load(); }
  // Connections past this many are accepted but their TLS handshake is never answered, as a
  // server that serves one connection at a time does (0: every connection is served).
  std::atomic<int> handshakesPast{0};

 private:
  friend class Exchange;
  void acceptLoop();
  void serve(int fd, int index);

  void* ctx_ = nullptr;
  Handler handler_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // readable once the server stops
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::condition_variable stopCv_;
  std::vector<ServedRequest> requests_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace velmora::testing
