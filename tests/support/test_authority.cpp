/*
 * Builds a complete TLS identity in one constructor call: a P-256 key and authority certificate,
 * the same certificate renamed and signed again, then a server certificate signed by it. The PEM
 * texts stay in the object, and only the authority's certificate goes to disk. Every failed step
 * throws std::runtime_error, so a constructed object holds all its parts.
 */
#include "support/test_authority.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include <openssl/x509.h>

#include "domains/certificates.hpp"
#include "domains/openssl_handles.hpp"

namespace quaverlin::testing {
namespace {

template <class T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error("test authority: " + result.error().display());
  return std::move(*result);
}

// The pid keeps test processes running side by side apart, the counter the authorities within one:
// the first in process 1234 ends in "1234.1".
std::string name_of_its_own() {
  static std::atomic<int> made{0};
  return "Quaverlin Test CA " + std::to_string(::getpid()) + "." + std::to_string(++made);
}

// The program's own authority profile (its name constraints included),
// under `ca_name` and signed again.
void rename(X509* ca, EVP_PKEY* key, const std::string& ca_name) {
  // Subject and issuer get the same name because the authority signs itself. Signing comes last,
  // since the signature covers both names; X509_sign returns the signature's size, hence the `<=
  // 0`.
  std::unique_ptr<X509_NAME, domains::OpensslFree> name(X509_NAME_new());
  const auto* text = reinterpret_cast<const unsigned char*>(ca_name.c_str());
  if (!name || X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, text, -1, -1, 0) != 1 ||
      X509_set_subject_name(ca, name.get()) != 1 || X509_set_issuer_name(ca, name.get()) != 1 ||
      X509_sign(ca, key, EVP_sha256()) <= 0) {
    throw std::runtime_error("test authority: " + domains::openssl_error_text());
  }
}

bool is_address(const std::string& name) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, name.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

}  // namespace

TestAuthority::TestAuthority(const std::filesystem::path& ca_file, const std::vector<std::string>& names,
                             const std::string& ca_name)
    : ca_file_(ca_file), ca_name_(ca_name.empty() ? name_of_its_own() : ca_name) {
  // The authority's name constraints hold the server's common name to its
  // host names when it has none but addresses, and an address never passes.
  if (std::all_of(names.begin(), names.end(), is_address)) {
    // An empty `names` ends here too, as all_of holds for an empty range.
    throw std::runtime_error("test authority: the certificate needs a host name besides its addresses");
  }
  auto ca_key = must(domains::generate_p256_key());
  auto ca = must(domains::make_ca_certificate(ca_key.get()));
  // Must precede the leaf, whose issuer has to match the authority's final subject.
  rename(ca.get(), ca_key.get(), ca_name_);
  auto leaf = must(domains::make_leaf_certificate(ca.get(), ca_key.get(), names));
  ca_pem_ = must(domains::certificate_pem(ca.get()));
  cert_pem_ = must(domains::certificate_pem(leaf.cert.get()));
  key_pem_ = must(domains::private_key_pem(leaf.key.get()));
  if (ca_file_.has_parent_path()) std::filesystem::create_directories(ca_file_.parent_path());
  std::ofstream out(ca_file_, std::ios::binary | std::ios::trunc);
  out << ca_pem_;
  // Flushing brings buffered write errors out here; a failed open is caught by the same check.
  if (!out.flush()) throw std::runtime_error("test authority: cannot write " + ca_file_.string());
}

}  // namespace quaverlin::testing
