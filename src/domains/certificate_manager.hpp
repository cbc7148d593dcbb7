#pragma once
// The local certificate authority on disk: "ca/quaverlin-ca.crt" and
// "ca/quaverlin-ca.key" in the data folder (the key readable by its owner
// only), and the domain certificates it issued in "certs", reused until 30
// days before they expire.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "domains/certificates.hpp"
#include "error/app_error.hpp"

namespace quaverlin::domains {

struct IssuedCertificate {
  std::string cert_pem;
  std::string key_pem;
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
};

inline constexpr std::string_view ca_cert_file_name = "quaverlin-ca.crt";
inline constexpr std::string_view ca_key_file_name = "quaverlin-ca.key";

// "*.web.zorv" gives "__web_zorv": every '*' and '.' becomes '_'. The name
// pairs were once stored under, by their first name alone; still read.
std::string domain_file_stem(std::string_view first_domain);

// The name a pair for `domains` is stored under: the first name (lower-cased,
// every character but letters, digits, '-' and '_' as '_'), '-' and 12 hex
// digits of the SHA-256 of the set of names, so that two lists sharing their
// first name keep a pair each. `domains` must not be empty.
std::string domain_pair_stem(const std::vector<std::string>& domains);

class CertificateManager {
 public:
  // Loads the CA from `data_dir`/ca, or creates it when either file is
  // missing. A loaded CA is re-signed in memory from its key; the file keeps
  // the certificate the user trusted, and must be the CA certificate of
  // that key within the local name constraints (see check_ca_certificate):
  // any other file fails the load, and is left as it is.
  static Result<CertificateManager> load_or_create(const std::filesystem::path& data_dir);

  [[nodiscard]] const std::filesystem::path& ca_dir() const { return ca_dir_; }
  [[nodiscard]] const std::filesystem::path& certs_dir() const { return certs_dir_; }
  [[nodiscard]] std::filesystem::path ca_cert_path() const { return ca_dir_ / ca_cert_file_name; }
  [[nodiscard]] std::filesystem::path ca_key_path() const { return ca_dir_ / ca_key_file_name; }
  [[nodiscard]] bool ca_cert_exists() const;
  // The certificate file's text as checked when the CA was loaded or
  // created: what is trusted, chained and shown, whatever is written to the
  // file since.
  [[nodiscard]] Result<std::string> read_ca_cert() const;
  // The key of that certificate, as loaded with it (PEM text): the file is
  // read once, when its certificate is checked against it.
  [[nodiscard]] Result<std::string> read_ca_key() const;
  [[nodiscard]] X509* ca_cert() const { return ca_cert_.get(); }
  [[nodiscard]] EVP_PKEY* ca_key() const { return ca_key_.get(); }

  // Always issues, replacing the stored pair.
  [[nodiscard]] Result<IssuedCertificate> issue(const std::vector<std::string>& domains) const;
  // Reuses the stored pair of `domains` when it lists exactly them and is
  // valid for 30 days more, else issues. A pair stored under the first name
  // alone is reused on the same terms and is never written again.
  [[nodiscard]] Result<IssuedCertificate> get_or_issue(const std::vector<std::string>& domains) const;

 private:
  CertificateManager() = default;
  [[nodiscard]] Result<IssuedCertificate> issue_locked(const std::vector<std::string>& domains) const;

  std::filesystem::path ca_dir_;
  std::filesystem::path certs_dir_;
  std::shared_ptr<EVP_PKEY> ca_key_;
  std::shared_ptr<X509> ca_cert_;
  std::string ca_cert_pem_;
  // Keeps two issues for the same name from mixing one's certificate with the
  // other's key.
  std::shared_ptr<std::mutex> files_mutex_ = std::make_shared<std::mutex>();
};

}  // namespace quaverlin::domains
