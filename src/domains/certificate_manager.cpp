#include "domains/certificate_manager.hpp"

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <ranges>
#include <set>

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "files/atomic_write.hpp"
#include "files/read_file.hpp"
#include "logging/logger.hpp"

namespace quaverlin::domains {
namespace {

namespace fs = std::filesystem;
using error::AppError;

constexpr auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
constexpr long reuse_margin_seconds = 2'592'000;

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::domain::ssl"); }

Result<void> make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(AppError::io(fmt::format("Failed to create {}: {}", dir.string(), ec.message())));
  return {};
}

Result<std::string> read_text(const fs::path& path) { return files::read_file(path); }

std::optional<boost::asio::ip::address> address_of(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// A name as a certificate's subjectAltName compares: DNS names without letter
// case, addresses in their canonical text.
std::string comparable_name(std::string_view name) {
  if (auto address = address_of(name)) return address->to_string();
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool may_sign(const std::string& name) {
  return address_of(name) ? local_address_allowed(name) : local_name_allowed(name);
}

// The DNS names and addresses `cert` lists; none when it lists anything else
// (it was not issued here).
std::optional<std::set<std::string>> alt_names(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return std::nullopt;
  std::set<std::string> out;
  bool known = true;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    const ASN1_STRING* value = name->type == GEN_DNS     ? name->d.dNSName
                               : name->type == GEN_IPADD ? name->d.iPAddress
                                                         : nullptr;
    if (!value) {
      known = false;
      break;
    }
    const auto* data = ASN1_STRING_get0_data(value);
    const auto size = static_cast<std::size_t>(ASN1_STRING_length(value));
    if (name->type == GEN_DNS) {
      out.insert(comparable_name(std::string_view(reinterpret_cast<const char*>(data), size)));
    } else if (size == 4) {
      boost::asio::ip::address_v4::bytes_type bytes;
      std::copy_n(data, size, bytes.begin());
      out.insert(boost::asio::ip::address_v4(bytes).to_string());
    } else if (size == 16) {
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy_n(data, size, bytes.begin());
      out.insert(boost::asio::ip::address_v6(bytes).to_string());
    } else {
      known = false;
      break;
    }
  }
  GENERAL_NAMES_free(names);
  if (!known) return std::nullopt;
  return out;
}

// The names of a request as a certificate lists them, each once.
std::set<std::string> name_set(const std::vector<std::string>& domains) {
  std::set<std::string> out;
  for (const auto& domain : domains) out.insert(comparable_name(domain));
  return out;
}

// The pair stored at the two paths when it can be reused for `domains`:
// valid from now for 30 days more and listing exactly those names. None when
// either file is missing or the pair does not fit; an error when the
// certificate cannot be read as one.
Result<std::optional<IssuedCertificate>> reusable_pair(const fs::path& cert_path, const fs::path& key_path,
                                                       const std::vector<std::string>& domains) {
  std::error_code ec;
  if (!fs::exists(cert_path, ec) || !fs::exists(key_path, ec)) return std::optional<IssuedCertificate>{};
  auto cert_text = read_text(cert_path);
  if (!cert_text) return std::unexpected(cert_text.error());
  auto key_text = read_text(key_path);
  if (!key_text) return std::unexpected(key_text.error());
  if (cert_text->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return std::unexpected(AppError::internal("Failed to parse PEM: no CERTIFICATE block"));
  }
  auto certs = parse_certificates_pem(*cert_text);
  if (!certs || certs->empty()) {
    return std::unexpected(AppError::internal(
        fmt::format("Failed to parse X509: {}", certs ? std::string("no certificate") : certs.error().text())));
  }
  X509* cert = certs->front().get();
  const time_t now = time(nullptr);
  time_t margin = now + reuse_margin_seconds;
  const bool started = X509_cmp_time(X509_get0_notBefore(cert), const_cast<time_t*>(&now)) <= 0;
  const bool lasts = X509_cmp_time(X509_get0_notAfter(cert), &margin) >= 0;
  if (!started || !lasts || alt_names(cert) != name_set(domains)) return std::optional<IssuedCertificate>{};
  return std::optional<IssuedCertificate>{IssuedCertificate{*cert_text, *key_text, cert_path, key_path}};
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The CA certificate file as the user trusts it, when it is this program's
// certificate for `key`: one certificate, a CA of that key within the local
// name constraints. Anyone able to write the data folder could otherwise
// have another root installed as root, chained and shown to phones in its
// place. Its text, encoded again from what was checked.
Result<std::string> verified_ca_file(const fs::path& cert_path, EVP_PKEY* key) {
  auto text = read_text(cert_path);
  if (!text) return std::unexpected(AppError::internal(fmt::format("Failed to read CA cert: {}", text.error().text())));
  auto refused = [&](const std::string& why) {
    return std::unexpected(AppError::internal(fmt::format(
        "The CA certificate {} is not the certificate of the CA key ({}); it is neither used nor offered for trust. "
        "Move the folder {} away to have a new certificate authority made, then set up local domains again",
        debug_quoted(cert_path.string()), why, debug_quoted(cert_path.parent_path().string()))));
  };
  auto certs = parse_certificates_pem(*text);
  if (!certs) return refused("it cannot be read as a certificate");
  if (certs->size() != 1) return refused(fmt::format("it holds {} certificates instead of one", certs->size()));
  if (auto fits = check_ca_certificate(certs->front().get(), key); !fits) return refused(fits.error().text());
  auto pem = certificate_pem(certs->front().get());
  if (!pem) return std::unexpected(pem.error());
  return pem;
}

}  // namespace

std::string domain_file_stem(std::string_view first_domain) {
  std::string out(first_domain);
  for (char& c : out) {
    if (c == '*' || c == '.') c = '_';
  }
  return out;
}

std::string domain_pair_stem(const std::vector<std::string>& domains) {
  std::string out = comparable_name(domains.front());
  for (char& c : out) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!kept) c = '_';
  }
  std::string names;
  for (const auto& name : name_set(domains)) names += name + '\n';
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(names.data()), names.size(), digest);
  out += '-';
  for (int i = 0; i < 6; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Result<CertificateManager> CertificateManager::load_or_create(const fs::path& data_dir) {
  // The local domains and the web remote both load the authority: two first
  // starts at once must not each write half of a pair.
  static std::mutex creating;
  std::lock_guard lock(creating);
  CertificateManager manager;
  manager.ca_dir_ = data_dir / "ca";
  manager.certs_dir_ = data_dir / "certs";
  if (auto r = make_dir(manager.ca_dir_); !r) return std::unexpected(r.error());
  if (auto r = make_dir(manager.certs_dir_); !r) return std::unexpected(r.error());
  std::error_code ec;
  fs::permissions(manager.ca_dir_, fs::perms::owner_all, ec);
  fs::permissions(manager.certs_dir_, fs::perms::owner_all, ec);

  const fs::path cert_path = manager.ca_cert_path();
  const fs::path key_path = manager.ca_key_path();
  if (fs::exists(cert_path, ec) && fs::exists(key_path, ec)) {
    auto key_text = read_text(key_path);
    if (!key_text) return std::unexpected(key_text.error());
    auto key = parse_private_key_pem(*key_text);
    if (!key) return std::unexpected(AppError::internal(fmt::format("Failed to load CA key: {}", key.error().text())));
    auto cert = make_ca_certificate(key->get());
    if (!cert) return std::unexpected(AppError::internal(fmt::format("Failed to recreate CA cert: {}", cert.error().text())));
    auto file_pem = verified_ca_file(cert_path, key->get());
    if (!file_pem) return std::unexpected(file_pem.error());
    // A key file that others could read is tightened rather than trusted as is.
    fs::permissions(key_path, owner_only, ec);
    manager.ca_key_.reset(key->release(), EVP_PKEY_free);
    manager.ca_cert_.reset(cert->release(), X509_free);
    manager.ca_cert_pem_ = std::move(*file_pem);
    log()->info("Loaded existing CA certificate");
    return manager;
  }

  auto key = generate_p256_key();
  if (!key) return std::unexpected(AppError::internal(fmt::format("Failed to generate CA key: {}", key.error().text())));
  auto cert = make_ca_certificate(key->get());
  if (!cert) return std::unexpected(AppError::internal(fmt::format("Failed to create CA cert: {}", cert.error().text())));
  auto cert_pem = certificate_pem(cert->get());
  auto key_pem = private_key_pem(key->get());
  if (!cert_pem || !key_pem) return std::unexpected(AppError::internal("Failed to create CA cert: PEM encoding failed"));
  if (auto r = files::write_file_atomic(cert_path, *cert_pem); !r) return std::unexpected(r.error());
  if (auto r = files::write_file_atomic(key_path, *key_pem, owner_only); !r) return std::unexpected(r.error());
  manager.ca_key_.reset(key->release(), EVP_PKEY_free);
  manager.ca_cert_.reset(cert->release(), X509_free);
  manager.ca_cert_pem_ = std::move(*cert_pem);
  log()->info("Created new CA certificate at {}", debug_quoted(cert_path.string()));
  return manager;
}

bool CertificateManager::ca_cert_exists() const {
  std::error_code ec;
  return fs::exists(ca_cert_path(), ec);
}

Result<std::string> CertificateManager::read_ca_cert() const {
  if (ca_cert_pem_.empty()) return std::unexpected(AppError::internal("CA not initialized"));
  return ca_cert_pem_;
}

Result<std::string> CertificateManager::read_ca_key() const {
  if (!ca_key_) return std::unexpected(AppError::internal("CA key not initialized"));
  auto text = private_key_pem(ca_key_.get());
  if (!text) {
    return std::unexpected(AppError::internal(fmt::format("Failed to encode CA key: {}", text.error().text())));
  }
  return text;
}

Result<IssuedCertificate> CertificateManager::issue(const std::vector<std::string>& domains) const {
  std::lock_guard lock(*files_mutex_);
  return issue_locked(domains);
}

Result<IssuedCertificate> CertificateManager::issue_locked(const std::vector<std::string>& domains) const {
  if (!ca_cert_) return std::unexpected(AppError::internal("CA not initialized"));
  if (!ca_key_) return std::unexpected(AppError::internal("CA key not initialized"));
  auto leaf = make_leaf_certificate(ca_cert_.get(), ca_key_.get(), domains);
  if (!leaf) return std::unexpected(leaf.error());
  auto cert_pem = certificate_pem(leaf->cert.get());
  auto key_pem = private_key_pem(leaf->key.get());
  if (!cert_pem) return std::unexpected(cert_pem.error());
  if (!key_pem) return std::unexpected(key_pem.error());
  const std::string stem = domain_pair_stem(domains);
  IssuedCertificate out{*cert_pem, *key_pem, certs_dir_ / (stem + ".crt"), certs_dir_ / (stem + ".key")};
  if (auto r = files::write_file_atomic(out.cert_path, out.cert_pem); !r) return std::unexpected(r.error());
  if (auto r = files::write_file_atomic(out.key_path, out.key_pem, owner_only); !r) return std::unexpected(r.error());
  log()->info("Generated certificate for [{}]", fmt::join(domains | std::views::transform(debug_quoted), ", "));
  return out;
}

Result<IssuedCertificate> CertificateManager::get_or_issue(const std::vector<std::string>& domains) const {
  if (domains.empty()) return std::unexpected(AppError::invalid_operation("No domains specified"));
  std::lock_guard lock(*files_mutex_);
  // A name the authority refuses goes to issuing, which refuses it with the
  // reason: a stored pair must not answer for it.
  if (!std::ranges::all_of(domains, may_sign)) return issue_locked(domains);
  const std::string stem = domain_pair_stem(domains);
  auto stored = reusable_pair(certs_dir_ / (stem + ".crt"), certs_dir_ / (stem + ".key"), domains);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return std::move(**stored);
  // Pairs used to be stored by the first name alone, and users trust them
  // where they are. Such a file may hold another list's pair, or anything:
  // it answers only when it fits, and is otherwise left as it is.
  const std::string old_stem = domain_file_stem(domains.front());
  auto old = reusable_pair(certs_dir_ / (old_stem + ".crt"), certs_dir_ / (old_stem + ".key"), domains);
  if (old && *old) return std::move(**old);
  return issue_locked(domains);
}

}  // namespace quaverlin::domains
