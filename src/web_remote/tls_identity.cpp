#include "web_remote/tls_identity.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "domains/certificate_manager.hpp"
#include "domains/certificates.hpp"
#include "logging/logger.hpp"
#include "web_remote/allowed_hosts.hpp"

namespace quaverlin::web_remote {

namespace {

std::string fingerprint_of(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) out.push_back(':');
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

// Whether a client trusting the authority's file accepts `leaf` for the
// loopback address. An authority made before addresses were permitted
// refuses every address, and a phone would refuse the server.
bool trusted_file_accepts(X509* trusted, X509* leaf) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!store || !context || X509_STORE_add_cert(store.get(), trusted) != 1) return false;
  if (X509_STORE_CTX_init(context.get(), store.get(), leaf, nullptr) != 1) return false;
  X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(context.get()), "127.0.0.1");
  return X509_verify_cert(context.get()) == 1;
}

// The names the host check admits, split by whether the authority may sign
// for them: the signing rules stay as they are, since they are what makes
// trusting the authority safe.
struct CertificateNames {
  std::vector<std::string> covered;
  std::vector<std::string> uncovered;
};

CertificateNames certificate_names(const std::vector<std::string>& extra_names) {
  CertificateNames names{.covered = {"localhost", "127.0.0.1", "::1"}, .uncovered = {}};
  auto add = [&](const std::string& name) {
    if (name.empty()) return;
    const bool signable = domains::local_address_allowed(name) || domains::local_name_allowed(name);
    auto& list = signable ? names.covered : names.uncovered;
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  };
  for (const auto& name : own_host_names()) add(name);
  for (const auto& name : extra_names) add(AllowedHosts::host_of(name));
  return names;
}

// At most this many addresses get certificates of their own: every address of
// 127/8 is this machine's, so a local client could ask for any number.
constexpr std::size_t kMaxLaterAddresses = 32;

// What a server's context needs to issue certificates for addresses the
// machine gained after the start; it lives as long as the context.
struct LaterAddresses {
  explicit LaterAddresses(domains::CertificateManager authority) : authority(std::move(authority)) {}

  // The certificate for `address`, issued at its first handshake; null when
  // the one of the start names it (or the authority may not sign for it).
  std::shared_ptr<const domains::LeafCertificate> leaf_for(const std::string& address) {
    if (std::find(names.begin(), names.end(), address) != names.end()) return nullptr;
    if (!domains::local_address_allowed(address)) return nullptr;
    std::lock_guard lock(mutex);
    if (auto it = leaves.find(address); it != leaves.end()) return it->second;
    auto with_address = names;
    with_address.push_back(address);
    auto leaf = domains::make_leaf_certificate(authority.ca_cert(), authority.ca_key(), with_address);
    if (!leaf) {
      logging::logger("quaverlin_lib::web_remote::server")
          ->warn("No certificate for the web remote on {}: {}", address, leaf.error().display());
      return nullptr;
    }
    if (leaves.size() >= kMaxLaterAddresses) {
      leaves.erase(order.front());
      order.pop_front();
    }
    order.push_back(address);
    auto issued = std::make_shared<const domains::LeafCertificate>(std::move(*leaf));
    leaves.emplace(address, issued);
    return issued;
  }

  domains::CertificateManager authority;
  std::vector<std::string> names;  // those of the certificate of the start
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const domains::LeafCertificate>> leaves;
  std::deque<std::string> order;  // of `leaves`, the oldest first
};

// The context and what its certificate callback reads, freed together.
struct ServerContext {
  explicit ServerContext(domains::CertificateManager authority) : later(std::move(authority)) {}
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
  LaterAddresses later;
};

void free_dialled_address(void*, void* address, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(address);
}

int dialled_address_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_dialled_address);
  return index;
}

// Runs at each handshake before the certificate is chosen.
int choose_certificate(SSL* ssl, void* arg) {
  const auto* address = static_cast<const std::string*>(SSL_get_ex_data(ssl, dialled_address_index()));
  if (address == nullptr) return 1;
  const auto leaf = static_cast<LaterAddresses*>(arg)->leaf_for(*address);
  if (!leaf) return 1;
  // The chain (the authority) stays the one of the context.
  return SSL_use_certificate(ssl, leaf->cert.get()) == 1 && SSL_use_PrivateKey(ssl, leaf->key.get()) == 1 ? 1 : 0;
}

}  // namespace

void set_dialled_address(SSL* ssl, const std::string& address) {
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address(address, ec);
  if (ec) return;
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
    parsed = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6());
  }
  auto text = std::make_unique<std::string>(parsed.to_string());
  if (SSL_set_ex_data(ssl, dialled_address_index(), text.get()) == 1) text.release();
}

Result<WebRemoteTls> make_web_remote_tls(const std::filesystem::path& data_dir,
                                         const std::vector<std::string>& extra_names) {
  auto failed = [](const std::string& step) {
    return fail(AppError::internal("Failed to set up the web remote's TLS: " + step));
  };
  if (data_dir.empty()) return failed("the data folder is not known yet");
  auto manager = domains::CertificateManager::load_or_create(data_dir);
  if (!manager) return fail(manager.error());
  auto ca_pem = manager->read_ca_cert();
  if (!ca_pem) return fail(ca_pem.error());
  auto trusted = domains::parse_certificates_pem(*ca_pem);
  if (!trusted || trusted->empty()) return failed("the authority's certificate file holds no certificate");

  WebRemoteTls tls;
  auto names = certificate_names(extra_names);
  tls.names = std::move(names.covered);
  tls.uncovered_names = std::move(names.uncovered);
  auto leaf = domains::make_leaf_certificate(manager->ca_cert(), manager->ca_key(), tls.names);
  if (!leaf) return fail(leaf.error());

  if (!trusted_file_accepts(trusted->front().get(), leaf->cert.get())) {
    logging::logger("quaverlin_lib::web_remote::server")
        ->warn("The certificate authority in {} predates address certificates: browsers will refuse the web "
               "remote's certificate; move that folder away to have a new authority made, then trust it again",
               manager->ca_dir().string());
  }

  if (!tls.uncovered_names.empty()) {
    logging::logger("quaverlin_lib::web_remote::server")
        ->warn("The web remote's certificate cannot cover {}: the certificate authority signs only for private "
               "addresses and its own domains, so browsers on other machines refuse it under these names; reach "
               "the web remote at a private address, through an SSH tunnel or behind a TLS-terminating proxy",
               fmt::join(tls.uncovered_names, ", "));
  }

  auto server = std::make_shared<ServerContext>(*manager);
  server->later.names = tls.names;
  SSL_CTX* native = server->context.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(native, leaf->cert.get()) != 1 || SSL_CTX_use_PrivateKey(native, leaf->key.get()) != 1 ||
      SSL_CTX_check_private_key(native) != 1) {
    return failed(domains::openssl_error_text());
  }
  // The chain carries the authority as the user trusts it, so a client can
  // show its fingerprint before trusting it.
  if (SSL_CTX_add1_chain_cert(native, trusted->front().get()) != 1) return failed(domains::openssl_error_text());
  SSL_CTX_set_cert_cb(native, choose_certificate, &server->later);
  tls.context = std::shared_ptr<boost::asio::ssl::context>(server, &server->context);
  tls.ca_fingerprint = fingerprint_of(trusted->front().get());
  return tls;
}

}  // namespace quaverlin::web_remote
