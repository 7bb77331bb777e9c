/*
 * Provides an in-process TLS test server and the certificates it presents. TestCert owns an
 * OpenSSL certificate and its P-256 key, either self-signed as a CA or signed by another TestCert.
 * TlsTestServer listens on a loopback port chosen by the kernel, and one accept thread starts a
 * worker thread per connection. Each worker reads request heads, records them in requests_ under
 * mu_, and hands each one to the test's handler through an Exchange. Shutdown relies on shared
 * state: stopping_, stopCv_ and an eventfd wake every blocked wait, and the destructor joins all
 * threads before freeing the TLS context.
 */
#include "tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace velmora::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The context supplies the issuer and subject from which extensions such as the key identifiers
// are computed; X509_add_ext stores its own copy, so the built extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Shared by all threads; serials start at 1001 and never repeat within the process, so two
// certificates from one issuer always differ.
long nextSerial() {
  static std::atomic<long> serial{1000};
  return ++serial;
}

}  // namespace

// The source is left null, which X509_free and EVP_PKEY_free accept when its destructor runs.
TestCert::TestCert(TestCert&& o) noexcept : cert_(o.cert_), key_(o.key_) {
  o.cert_ = nullptr;
  o.key_ = nullptr;
}

// Swapping hands this object's old certificate and key to o, whose destructor frees them.
TestCert& TestCert::operator=(TestCert&& o) noexcept {
  std::swap(cert_, o.cert_);
  std::swap(key_, o.key_);
  return *this;
}

TestCert::~TestCert() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

static void makeCert(const TestCert* issuer, const std::string& cn, bool isCA,
                     const std::vector<std::string>& sans, std::chrono::seconds notBefore,
                     std::chrono::seconds notAfter, X509** outCert, EVP_PKEY** outKey) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* x = X509_new();
  // Version field 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), nextSerial());
  // Validity is given as offsets from now in seconds; a negative notBefore puts the start in the
  // past.
  X509_gmtime_adj(X509_getm_notBefore(x), long(notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), long(notAfter.count()));
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate is self-signed: its own subject becomes the issuer name, and
  // its own key signs it.
  X509* issuerCert = issuer ? issuer->cert() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  addExt(x, issuerCert, NID_basic_constraints, isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExt(x, issuerCert, NID_key_usage,
         isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  addExt(x, issuerCert, NID_subject_key_identifier, "hash");
  // An authority key identifier is added only when a separate issuer exists.
  if (issuer) addExt(x, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (!isCA) addExt(x, issuerCert, NID_ext_key_usage, "serverAuth");
  if (!sans.empty()) {
    std::string list;
    for (const auto& s : sans) list += (list.empty() ? "" : ",") + s;
    addExt(x, issuerCert, NID_subject_alt_name, list.c_str());
  }
  check(X509_sign(x, issuer ? issuer->key() : key, EVP_sha256()) > 0, "sign");
  *outCert = x;
  *outKey = key;
}

TestCert TestCert::ca(const std::string& commonName) {
  TestCert c;
  // Valid from one hour ago until 30 days from now.
  makeCert(nullptr, commonName, true, {}, std::chrono::hours(-1), std::chrono::hours(24 * 30),
           &c.cert_, &c.key_);
  return c;
}

TestCert TestCert::issue(const TestCert& issuer, const std::string& commonName, bool isCA,
                         const std::vector<std::string>& sans, std::chrono::seconds notBefore,
                         std::chrono::seconds notAfter) {
  TestCert c;
  makeCert(&issuer, commonName, isCA, sans, notBefore, notAfter, &c.cert_, &c.key_);
  return c;
}

std::string TestCert::pem() const {
  // The PEM text is copied out of the memory BIO before the BIO is freed.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert_);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

// --- HTTP helpers --------------------------------------------------------------------------------

std::string httpResponse(int code, std::string_view body, std::string_view extraHeaders) {
  // Only 200, 302 and 404 get their reason phrase; any other code gets "Status".
  const char* reason = code == 200   ? "OK"
                       : code == 302 ? "Found"
                       : code == 404 ? "Not Found"
                                     : "Status";
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // extraHeaders is inserted unchanged, so each header in it must end with "\r\n"; e.g.
  // httpResponse(404, "x", "") gives "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx".
  out += extraHeaders;
  out += "\r\n";
  out += body;
  return out;
}

// --- Server --------------------------------------------------------------------------------------

bool Exchange::write(std::string_view bytes) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  // Loops until every byte is sent, and returns false once SSL_write fails, e.g. after the client
  // hung up or the destructor shut the socket down.
  while (!bytes.empty()) {
    int n = SSL_write(ssl, bytes.data(), int(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

bool Exchange::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(server_.mu_);
  // wait_for with a predicate returns the predicate's value, so this is true when the full delay
  // passed and false as soon as the server is stopping.
  return !server_.stopCv_.wait_for(lock, d, [&] { return server_.stopping_.load(); });
}

TlsTestServer::TlsTestServer(const TestCert& leaf, Handler handler,
                             const std::vector<const TestCert*>& chain)
    : handler_(std::move(handler)) {
  // The server writes with OpenSSL's socket BIO, which does not ask for MSG_NOSIGNAL: a client
  // that hangs up must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  check(ctx != nullptr, "SSL_CTX_new");
  check(SSL_CTX_use_certificate(ctx, leaf.cert()) == 1, "use_certificate");
  check(SSL_CTX_use_PrivateKey(ctx, leaf.key()) == 1, "use_PrivateKey");
  for (const TestCert* c : chain) {
    // add_extra_chain_cert takes over one reference, so one is added first and the TestCert keeps
    // its own.
    X509_up_ref(c->cert());
    check(SSL_CTX_add_extra_chain_cert(ctx, c->cert()) == 1, "add_extra_chain_cert");
  }
  ctx_ = ctx;

  // Port 0 in addr lets the kernel choose; getsockname then reads back the port it picked.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listenFd_, 16) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Written only by the destructor, to wake the poll in acceptLoop.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  check(wakeFd_ >= 0, "eventfd");
  // Started last, after every member it reads has been set.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsTestServer::~TlsTestServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Shutting the sockets down makes any worker blocked in SSL_read return.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes pause() and the busy-server waits in serve().
  stopCv_.notify_all();
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // The acceptor is joined before the workers because it is the thread that appends to workers_;
  // once it has ended, the vector no longer grows.
  acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(listenFd_);
  ::close(wakeFd_);
  // Freed only after every worker has ended, since each SSL made in serve refers to this context.
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsTestServer::origin(std::string_view host) const {
  // host is used as given, so a test can pass a name that matches the leaf's subject alternative
  // names.
  return "https://" + std::string(host) + ":" + std::to_string(port_);
}

std::vector<ServedRequest> TlsTestServer::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, taken under the same lock the workers hold while appending.
  return requests_;
}

void TlsTestServer::acceptLoop() {
  // Waits for a connection or the stop, and nothing else: a server that looked again every few
  // milliseconds would take CPU from what the tests measure.
  while (!stopping_) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // The eventfd becomes readable only after the destructor has set stopping_, so the loop
    // condition then ends the loop; a failed or interrupted poll just waits again.
    if (::poll(p, 2, -1) <= 0 || p[1].revents != 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
        // Out of descriptors: the queue stays readable, so waiting again would return at once.
        std::unique_lock<std::mutex> lock(mu_);
        stopCv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_.load(); });
      }
      continue;
    }
    // stopping_ is checked under the same lock the destructor takes, so every fd added to openFds_
    // is one the destructor will shut down, and any fd accepted later is closed here.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    openFds_.push_back(fd);
    // Connections are numbered from 1 in accept order.
    int index = ++connections_;
    workers_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void TlsTestServer::serve(int fd, int index) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  std::string pending;
  // With handshakesPast = 2, connections 1 and 2 are served and every later one waits, unanswered,
  // until the server stops; 0 turns this behaviour off.
  if (handshakesPast > 0 && index > handshakesPast) {
    // A busy server: the connection is accepted, and its handshake never answered.
    std::unique_lock<std::mutex> lock(mu_);
    stopCv_.wait(lock, [this] { return stopping_.load(); });
  } else if (SSL_accept(ssl) == 1) {
    for (;;) {
      size_t end;
      char buf[4096];
      // Only the head, up to the blank line, is consumed; any bytes after it stay in pending and
      // begin the next head.
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        // EOF or a read error ends the connection.
        if (n <= 0) goto done;
        pending.append(buf, size_t(n));
      }
      ServedRequest req;
      req.head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      req.connection = index;
      // The request line is "METHOD TARGET VERSION", split at its first two spaces.
      size_t sp1 = req.head.find(' ');
      size_t sp2 = req.head.find(' ', sp1 + 1);
      req.method = req.head.substr(0, sp1);
      req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        // Recorded before the handler runs, so requests() holds the request whatever the handler
        // does.
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      Exchange ex(ssl, *this);
      handler_(req, ex);
      // A set close_ or a stop ends the connection after this request.
      if (ex.close_ || stopping_) break;
    }
  }
done:
  SSL_free(ssl);
  std::lock_guard<std::mutex> lock(mu_);
  // The fd leaves openFds_ under the lock before it is closed, so the destructor never shuts down
  // a descriptor number that has already been reused.
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace velmora::testing
