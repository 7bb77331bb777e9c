// Certificate pools and the process-wide trust pool. A pool is an OpenSSL X509_STORE shared by
// reference: copies share one store, and every TLS context that trusts a pool holds its own
// reference. Every certificate in a pool is a trust anchor, intermediates and leaves included.
#pragma once

#include <string_view>

typedef struct x509_store_st X509_STORE;

namespace velmora {

class CertPool {
 public:
  // An empty pool.
  CertPool();
  CertPool(const CertPool& o);
  CertPool& operator=(const CertPool& o);
  ~CertPool();

  // Adds every CERTIFICATE block of `pem` that parses; other blocks and broken ones are skipped.
  // Returns how many certificates were added.
  int appendCertsFromPEM(std::string_view pem);
  int size() const;

  // The shared store (still owned by the pool).
  X509_STORE* store() const { return store_; }

 private:
  X509_STORE* store_;
};

// A new pool filled from `pem`.
CertPool certPoolFromPEM(std::string_view pem);

// A new pool filled from the built-in bundle (certifi.h). Blocks that do not parse are skipped.
CertPool CACerts();

// The only trust anchors of the installer's TLS connections: filled from the built-in bundle
// during process start-up, read-only afterwards.
extern const CertPool rootCertPool;

}  // namespace velmora
