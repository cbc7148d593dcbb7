#include "web_remote/tls_identity.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fmt/format.h>

#include "domains/certificate_manager.hpp"
#include "domains/certificates.hpp"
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

std::vector<std::string> certificate_names(const std::vector<std::string>& extra_names) {
  std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
  auto add = [&](const std::string& name) {
    const bool signable = domains::local_address_allowed(name) || domains::local_name_allowed(name);
    if (signable && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  for (const auto& name : own_host_names()) add(name);
  for (const auto& name : extra_names) add(AllowedHosts::host_of(name));
  return names;
}

}  // namespace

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
  tls.names = certificate_names(extra_names);
  auto leaf = domains::make_leaf_certificate(manager->ca_cert(), manager->ca_key(), tls.names);
  if (!leaf) return fail(leaf.error());

  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(native, leaf->cert.get()) != 1 || SSL_CTX_use_PrivateKey(native, leaf->key.get()) != 1 ||
      SSL_CTX_check_private_key(native) != 1) {
    return failed(domains::openssl_error_text());
  }
  // The chain carries the authority as the user trusts it, so a client can
  // show its fingerprint before trusting it.
  if (SSL_CTX_add1_chain_cert(native, trusted->front().get()) != 1) return failed(domains::openssl_error_text());
  tls.context = std::move(context);
  tls.ca_fingerprint = fingerprint_of(trusted->front().get());
  return tls;
}

}  // namespace quaverlin::web_remote
