#pragma once
// Server certificates for the HTTPS reverse proxy, issued during the TLS
// handshake for the name the client asks for. One certificate covers every
// name that differs only in its first label (web.shop.zorv and api.shop.zorv
// share "*.shop.zorv"); certificates are kept in memory, the newest
// kMaxCachedCerts of them (any page can make the browser ask for new names:
// the oldest make room), and never written to disk.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "domains/openssl_handles.hpp"
#include "error/app_error.hpp"

namespace quaverlin::domains {

struct CertifiedKey {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

class DynamicCertResolver {
 public:
  static constexpr std::size_t kMaxCachedCerts = 256;

  DynamicCertResolver(std::shared_ptr<X509> ca_cert, std::shared_ptr<EVP_PKEY> ca_key);

  // The parent of a name of the namespace: "web.shop.zorv" gives "shop",
  // "a.b.c.zorv" gives "b.c"; none for fewer than three labels or another
  // last label.
  static std::optional<std::string> parent_name(std::string_view server_name);

  // The names one certificate serves, "*.<group>.zorv" and "<group>.zorv":
  // the parent for three labels or more, the first label for two ("myapp.zorv"
  // gives "myapp", as "web.myapp.zorv" does). One trailing dot is ignored, as
  // the resolver ignores it.
  static std::optional<std::string> certificate_group(std::string_view server_name);

  // The certificate for `server_name`, issued on first use; none when the
  // name is not one of the namespace or issuing failed.
  std::optional<CertifiedKey> resolve(std::string_view server_name);

  [[nodiscard]] std::size_t cached_certs() const;
  [[nodiscard]] X509* ca_cert() const { return ca_cert_.get(); }

 private:
  std::shared_ptr<X509> ca_cert_;
  std::shared_ptr<EVP_PKEY> ca_key_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, CertifiedKey, std::less<>> cache_;
  std::deque<std::string> issued_order_;  // oldest first
};

// The proxy's server TLS context: TLS 1.2 and 1.3, no client certificates,
// the certificate chosen per handshake by `resolver` (the issued certificate,
// then the CA's), ALPN "http/1.1". A handshake without a usable name fails.
Result<std::shared_ptr<boost::asio::ssl::context>> make_proxy_server_tls(std::shared_ptr<DynamicCertResolver> resolver);

// The client context for upstream servers: any certificate is accepted (a
// development server's own self-signed one included).
std::shared_ptr<boost::asio::ssl::context> make_upstream_tls();

}  // namespace quaverlin::domains
