#include "cert.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <new>

#include "certifi.h"
#include "text.h"

namespace velmora {

CertPool::CertPool() : store_(X509_STORE_new()) {
  if (store_ == nullptr) throw std::bad_alloc();
  // A chain is accepted as soon as it reaches any certificate of the pool.
  X509_STORE_set_flags(store_, X509_V_FLAG_PARTIAL_CHAIN);
}

CertPool::CertPool(const CertPool& o) : store_(o.store_) { X509_STORE_up_ref(store_); }

CertPool& CertPool::operator=(const CertPool& o) {
  if (store_ != o.store_) {
    X509_STORE_up_ref(o.store_);
    X509_STORE_free(store_);
    store_ = o.store_;
  }
  return *this;
}

CertPool::~CertPool() { X509_STORE_free(store_); }

int CertPool::appendCertsFromPEM(std::string_view pem) {
  int added = 0;
  for (std::string_view block : pemBlocks(pem, "CERTIFICATE")) {
    BIO* bio = BIO_new_mem_buf(block.data(), int(block.size()));
    if (bio == nullptr) continue;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) continue;
    // A certificate already present is not added twice; that is not a failure.
    if (X509_STORE_add_cert(store_, cert) == 1) ++added;
    X509_free(cert);
  }
  return added;
}

int CertPool::size() const {
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store_);
  int n = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++n;
  }
  return n;
}

CertPool certPoolFromPEM(std::string_view pem) {
  CertPool pool;
  pool.appendCertsFromPEM(pem);
  return pool;
}

CertPool CACerts() { return certPoolFromPEM(kBundlePem); }

// Filled before main runs; every transport of the installer trusts this pool and nothing else.
const CertPool rootCertPool = CACerts();

}  // namespace velmora
