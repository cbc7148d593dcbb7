#pragma once
// Owning handles for OpenSSL objects and the text of OpenSSL's last error.

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quaverlin::domains {

struct OpensslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree>;
using X509Ptr = std::unique_ptr<X509, OpensslFree>;
using BioPtr = std::unique_ptr<BIO, OpensslFree>;

// The queued OpenSSL errors as one line (and the queue emptied); `fallback`
// when there are none.
std::string openssl_error_text(const std::string& fallback = "unknown OpenSSL error");

// Shared handles that take one more reference on the object.
inline std::shared_ptr<X509> share(X509* cert) {
  X509_up_ref(cert);
  return {cert, X509_free};
}
inline std::shared_ptr<EVP_PKEY> share(EVP_PKEY* key) {
  EVP_PKEY_up_ref(key);
  return {key, EVP_PKEY_free};
}

}  // namespace quaverlin::domains
