/*
 * Chooses the server certificate during the TLS handshake and signs it when none is cached.
 * OpenSSL calls on_server_name, which asks the resolver; resolve() reduces the name to a group,
 * looks in the cache and on a miss signs a leaf with the CA key. The cache and its issue order
 * change together under one mutex, while signing runs outside it. make_proxy_server_tls ties the
 * resolver's lifetime to the context, because the callback holds only a raw pointer.
 */
#include "domains/cert_resolver.hpp"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "domains/certificates.hpp"
#include "logging/logger.hpp"

namespace quaverlin::domains {
namespace {

namespace ssl = boost::asio::ssl;

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::domain::proxy"); }

// A client that sends no server name takes the same path as a refused one: `key` stays empty and
// the handshake ends with an alert.
int on_server_name(SSL* ssl, int* alert, void* arg) {
  auto* resolver = static_cast<DynamicCertResolver*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::optional<CertifiedKey> key = name ? resolver->resolve(name) : std::nullopt;
  if (!key) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  // OpenSSL takes its own references here, so the local `key` may go out of scope, and the cache
  // may drop the entry, while the connection goes on.
  if (SSL_use_certificate(ssl, key->cert.get()) != 1 || SSL_use_PrivateKey(ssl, key->key.get()) != 1 ||
      SSL_add1_chain_cert(ssl, resolver->ca_cert()) != 1) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

int on_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
            void*) {
  // The leading 8 is the length of "http/1.1", as ALPN lists require. Static, because `*out`
  // points into this array after the callback has returned.
  static const unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, http11, sizeof http11, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  // No common protocol: the handshake continues without ALPN instead of failing.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

DynamicCertResolver::DynamicCertResolver(std::shared_ptr<X509> ca_cert, std::shared_ptr<EVP_PKEY> ca_key)
    : ca_cert_(std::move(ca_cert)), ca_key_(std::move(ca_key)) {}

std::optional<std::string> DynamicCertResolver::parent_name(std::string_view server_name) {
  std::vector<std::string_view> labels;
  std::string_view rest = server_name;
  for (;;) {
    auto dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() < 3 || labels.back() != "zorv") return std::nullopt;
  std::string parent;
  // Skips the first and the last label: "a.b.c.zorv" splits into four, and i = 1 and 2 give "b.c".
  for (std::size_t i = 1; i + 1 < labels.size(); ++i) {
    if (!parent.empty()) parent += '.';
    parent += labels[i];
  }
  return parent;
}

std::optional<std::string> DynamicCertResolver::certificate_group(std::string_view server_name) {
  // Must come before the split: a trailing dot would leave an empty last label, and parent_name
  // would find no "zorv" there.
  if (server_name.ends_with('.')) server_name.remove_suffix(1);
  if (auto parent = parent_name(server_name)) return parent;
  // A one-label route is served too: the certificate its subdomains would get
  // already lists the bare name.
  constexpr std::string_view suffix = ".zorv";
  if (!server_name.ends_with(suffix)) return std::nullopt;
  server_name.remove_suffix(suffix.size());
  // ".zorv" alone leaves nothing to name a group.
  if (server_name.empty() || server_name.find('.') != std::string_view::npos) return std::nullopt;
  return std::string(server_name);
}

std::optional<CertifiedKey> DynamicCertResolver::resolve(std::string_view server_name) {
  auto group = certificate_group(server_name);
  if (!group) return std::nullopt;
  {
    std::shared_lock lock(mutex_);
    if (auto it = cache_.find(*group); it != cache_.end()) return it->second;
  }
  const std::string wildcard = fmt::format("*.{}.zorv", *group);
  // A name the CA refuses (not a valid DNS name) gets no certificate.
  if (!local_name_allowed(wildcard)) return std::nullopt;
  auto leaf = make_leaf_certificate(ca_cert_.get(), ca_key_.get(), {wildcard, fmt::format("{}.zorv", *group)});
  if (!leaf) {
    log()->error("Failed to sign cert for {}: {}", *group, leaf.error().text());
    return std::nullopt;
  }
  log()->info("Generated TLS certificate for *.{}.zorv", *group);
  CertifiedKey entry{std::shared_ptr<X509>(leaf->cert.release(), X509_free),
                     std::shared_ptr<EVP_PKEY>(leaf->key.release(), EVP_PKEY_free)};
  std::unique_lock lock(mutex_);
  // True only for a new group. Two handshakes may miss at once and both sign; the later one
  // replaces the entry without queueing the group twice, so the queue and the map keep the same
  // groups. The 257th group evicts the first issued, however recently it was used.
  if (cache_.insert_or_assign(*group, entry).second) {
    issued_order_.push_back(*group);
    while (issued_order_.size() > kMaxCachedCerts) {
      cache_.erase(issued_order_.front());
      issued_order_.pop_front();
    }
  }
  return entry;
}

// Counts groups, not names: web.shop.zorv and api.shop.zorv make one.
std::size_t DynamicCertResolver::cached_certs() const {
  std::shared_lock lock(mutex_);
  return cache_.size();
}

Result<std::shared_ptr<ssl::context>> make_proxy_server_tls(std::shared_ptr<DynamicCertResolver> resolver) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_tlsext_servername_callback(native, on_server_name);
  // The context lives as long as the proxy that holds both; the resolver is
  // kept alive by the context's owner through this shared pointer.
  SSL_CTX_set_tlsext_servername_arg(native, resolver.get());
  SSL_CTX_set_alpn_select_cb(native, on_alpn, nullptr);
  // Keep the resolver alive with the context.
  auto holder = std::shared_ptr<ssl::context>(ctx.get(), [ctx, resolver](ssl::context*) {});
  // The holder's deleter does nothing itself; destroying it with the last copy releases the
  // captured context and resolver.
  return holder;
}

std::shared_ptr<ssl::context> make_upstream_tls() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // An upstream that speaks nothing newer than TLS 1.1 fails the handshake.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_none);
  return ctx;
}

}  // namespace quaverlin::domains
