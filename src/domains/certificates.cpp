/*
 * Builds, checks and reads the X.509 certificates of a local authority through OpenSSL. A caller
 * makes or parses a key, signs the authority's own certificate with it, and then has server
 * certificates signed by that pair, each with a fresh key. Requested names and addresses must pass
 * the local checks before they are joined into extension text, and the same limits go into the
 * authority's certificate as name constraints. Results are owning handles or an error.
 */
#include "domains/certificates.hpp"
#include "text/ascii_case.hpp"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace quaverlin::domains {
namespace {

using error::AppError;

// One DNS label of 1 to 63 characters. Only lower-case letters pass, so the caller lowers the text
// first. The set holds no comma or colon, which have a meaning in the extension text that
// make_leaf_certificate joins from these names.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Serial number: the first 20 bytes of the SHA-256 of the public key, top bit
// cleared, so that it is positive and stable for one key.
Result<void> set_serial_from_key(X509* cert, EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return std::unexpected(AppError::internal(openssl_error_text()));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  // X.509 limits a serial number to 20 bytes, and an INTEGER with its top bit set would need a
  // leading zero byte, making 21.
  digest[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(digest, 20, nullptr);
  ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (!serial) return std::unexpected(AppError::internal(openssl_error_text()));
  const int ok = X509_set_serialNumber(cert, serial);
  ASN1_INTEGER_free(serial);
  if (ok != 1) return std::unexpected(AppError::internal(openssl_error_text()));
  return {};
}

// Turns a text in OpenSSL's configuration syntax, such as "critical,CA:TRUE", into an extension
// and appends it. The context names both certificates because some values are computed from them:
// "hash" digests the public key of cert, which must therefore be set before this call.
Result<void> add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return std::unexpected(AppError::internal(openssl_error_text("bad extension " + value)));
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return std::unexpected(AppError::internal(openssl_error_text()));
  return {};
}

Result<void> set_validity(X509* cert, std::chrono::seconds validity) {
  if (!X509_gmtime_adj(X509_getm_notBefore(cert), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(validity.count()))) {
    return std::unexpected(AppError::internal(openssl_error_text()));
  }
  return {};
}

Result<void> add_name_entry(X509_NAME* name, const char* field, std::string_view value) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return std::unexpected(AppError::internal(openssl_error_text()));
  }
  return {};
}

// Puts a CR before each LF and looks at nothing else, so the input must have bare LF ends, as
// OpenSSL's PEM writers give: a CR LF would come out as CR CR LF.
std::string to_crlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 64 + 2);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Only the local namespace, localhost, and loopback and private network
// addresses (a phone on the same network reaching the web remote); no public
// address.
constexpr const char* ca_name_constraints =
    "critical,permitted;DNS:zorv,permitted;DNS:localhost,"
    "permitted;IP:127.0.0.0/255.0.0.0,permitted;IP:10.0.0.0/255.0.0.0,"
    "permitted;IP:172.16.0.0/255.240.0.0,permitted;IP:192.168.0.0/255.255.0.0,"
    "permitted;IP:169.254.0.0/255.255.0.0,permitted;IP:100.64.0.0/255.192.0.0,"
    "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,"
    "permitted;IP:fc00::/fe00::,permitted;IP:fe80::/ffc0::";

using NameConstraintsPtr = std::unique_ptr<NAME_CONSTRAINTS, decltype(&NAME_CONSTRAINTS_free)>;

// The name constraints make_ca_certificate writes, read from their text
// alone: checking a certificate against them builds and signs none.
NameConstraintsPtr profile_name_constraints() {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
  // Encoding the text and decoding it again yields the same structure that a certificate's
  // extension decodes to. A failure at either step gives a null pointer, which the caller has to
  // test.
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_name_constraints, ca_name_constraints), X509_EXTENSION_free);
  return NameConstraintsPtr(ext ? static_cast<NAME_CONSTRAINTS*>(X509V3_EXT_d2i(ext.get())) : nullptr,
                            NAME_CONSTRAINTS_free);
}

bool is_address(const std::string& text) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(text, ec);
  return !ec;
}

}  // namespace

// The ranges are the IP entries of ca_name_constraints written as numbers. The two lists must
// change together: a range added only here would give certificates that fail validation against
// the authority's constraints.
bool local_address_allowed(std::string_view text) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (address.is_v4()) {
    const auto bits = address.to_v4().to_uint();
    auto within = [bits](std::uint32_t network, int prefix) {
      const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
      return (bits & mask) == network;
    };
    return within(0x7F000000, 8) || within(0x0A000000, 8) || within(0xAC100000, 12) || within(0xC0A80000, 16) ||
           within(0xA9FE0000, 16) || within(0x64400000, 10);
  }
  const auto v6 = address.to_v6();
  // An address tied to an interface is refused, because an IP entry in a certificate has room only
  // for the 16 address bytes.
  if (v6.scope_id() != 0) return false;
  const auto bytes = v6.to_bytes();
  return v6.is_loopback() || (bytes[0] & 0xFE) == 0xFC || (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80);
}

bool local_name_allowed(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::string text = text::ascii_lowercase(name);
  if (text.back() == '.') return false;
  std::vector<std::string_view> labels;
  std::string_view rest(text);
  for (;;) {
    auto dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // The whole last label is compared, not a suffix of the text, so "notzorv" and "app.zorv.com"
  // are both refused.
  if (labels.back() != "zorv" && labels.back() != "localhost") return false;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // A star passes only as the complete first label: "a*.zorv" and "app.*.zorv" reach
    // valid_label, which accepts no star.
    if (i == 0 && labels[i] == "*" && labels.size() > 1) continue;
    if (!valid_label(labels[i])) return false;
  }
  return true;
}

Result<PkeyPtr> generate_p256_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return std::unexpected(AppError::internal(openssl_error_text()));
  return PkeyPtr(key);
}

// The order of steps matters: the issuer is copied from the subject once both entries are in it,
// the public key is set before the extensions because the key identifier hashes it, and the
// signature comes last because it covers all the rest.
Result<X509Ptr> make_ca_certificate(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return std::unexpected(AppError::internal(openssl_error_text()));
  if (auto r = set_serial_from_key(cert.get(), key); !r) return std::unexpected(r.error());
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (auto r = add_name_entry(name, "CN", ca_common_name); !r) return std::unexpected(r.error());
  if (auto r = add_name_entry(name, "O", ca_organization); !r) return std::unexpected(r.error());
  if (X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    return std::unexpected(AppError::internal(openssl_error_text()));
  }
  if (auto r = set_validity(cert.get(), ca_validity); !r) return std::unexpected(r.error());
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
                            std::pair{NID_subject_key_identifier, "hash"},
                            std::pair{NID_name_constraints, ca_name_constraints}}) {
    if (auto r = add_extension(cert.get(), cert.get(), nid, value); !r) return std::unexpected(r.error());
  }
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return std::unexpected(AppError::internal(openssl_error_text()));
  return cert;
}

Result<void> check_ca_certificate(X509* cert, EVP_PKEY* key) {
  auto refused = [](std::string why) { return std::unexpected(AppError::invalid_operation(std::move(why))); };
  if (X509_check_private_key(cert, key) != 1) {
    // A mismatch leaves an entry in the thread's error queue; it is dropped so that a later
    // OpenSSL failure is not mixed up with it.
    ERR_clear_error();
    return refused("its public key is not the CA key's");
  }
  // X509_check_ca has other non-zero results, for example for a self-signed version 1 certificate,
  // so the test is for exactly 1, which stands for basic constraints with CA:TRUE.
  if (X509_check_ca(cert) != 1) return refused("it is not a CA certificate");
  int critical = 0;
  NameConstraintsPtr found(
      static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, &critical, nullptr)),
      NAME_CONSTRAINTS_free);
  if (!found || critical != 1) return refused("it carries no critical name constraints");
  const auto permitted = profile_name_constraints();
  if (!permitted) return std::unexpected(AppError::internal("the CA profile has no name constraints"));
  // The count is -1 when there is no permitted list, so an extension that only excludes names is
  // refused here too.
  const int count = sk_GENERAL_SUBTREE_num(found->permittedSubtrees);
  if (count <= 0) return refused("its name constraints permit every name");
  for (int i = 0; i < count; ++i) {
    GENERAL_NAME* base = sk_GENERAL_SUBTREE_value(found->permittedSubtrees, i)->base;
    bool known = false;
    for (int j = 0; j < sk_GENERAL_SUBTREE_num(permitted->permittedSubtrees) && !known; ++j) {
      known = GENERAL_NAME_cmp(base, sk_GENERAL_SUBTREE_value(permitted->permittedSubtrees, j)->base) == 0;
    }
    if (!known) return refused("its name constraints permit names outside the local ones");
  }
  return {};
}

// The names are vetted before a key is generated, and one refused name refuses the whole request.
// ca_cert and ca_key have to belong together: the first gives the issuer name, the second the
// signature, and they are not compared here.
Result<LeafCertificate> make_leaf_certificate(X509* ca_cert, EVP_PKEY* ca_key, const std::vector<std::string>& domains,
                                              std::chrono::seconds validity) {
  if (domains.empty()) return std::unexpected(AppError::invalid_operation("No domains specified"));
  std::string san;
  for (const auto& domain : domains) {
    if (!san.empty()) san += ",";
    if (is_address(domain)) {
      if (!local_address_allowed(domain)) {
        return std::unexpected(AppError::invalid_operation(fmt::format(
            "The local certificate authority issues certificates only for loopback and private network addresses, "
            "not for \"{}\"",
            domain)));
      }
      san += "IP:" + domain;
      continue;
    }
    if (!local_name_allowed(domain)) {
      return std::unexpected(AppError::invalid_operation(fmt::format(
          "The local certificate authority issues certificates only for names under .zorv and localhost, not for \"{}\"",
          domain)));
    }
    san += "DNS:" + domain;
  }
  auto key = generate_p256_key();
  if (!key) return std::unexpected(AppError::internal(fmt::format("Failed to generate key: {}", key.error().text())));
  X509Ptr cert(X509_new());
  auto fail = [](const std::string& what) {
    return std::unexpected(AppError::internal(fmt::format("Failed to sign certificate: {}", what)));
  };
  if (!cert || X509_set_version(cert.get(), 2) != 1) return fail(openssl_error_text());
  if (auto r = set_serial_from_key(cert.get(), key->get()); !r) return fail(r.error().text());
  if (auto r = add_name_entry(X509_get_subject_name(cert.get()), "CN", domains.front()); !r) return fail(r.error().text());
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert)) != 1 ||
      X509_set_pubkey(cert.get(), key->get()) != 1) {
    return fail(openssl_error_text());
  }
  if (auto r = set_validity(cert.get(), validity); !r) return fail(r.error().text());
  // Clients match the host against the alternative names, so that list holds all the domains, the
  // first included, though it is the common name as well.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature,keyEncipherment")},
                            std::pair{NID_ext_key_usage, std::string("serverAuth")}}) {
    if (auto r = add_extension(cert.get(), ca_cert, nid, value); !r) return fail(r.error().text());
  }
  if (X509_sign(cert.get(), ca_key, EVP_sha256()) <= 0) return fail(openssl_error_text());
  return LeafCertificate{std::move(cert), std::move(*key)};
}

Result<std::string> certificate_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::unexpected(AppError::internal(openssl_error_text()));
  return to_crlf(bio_text(bio.get()));
}

Result<std::string> private_key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(AppError::internal(openssl_error_text()));
  }
  return to_crlf(bio_text(bio.get()));
}

Result<PkeyPtr> parse_private_key_pem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key) return std::unexpected(AppError::internal(openssl_error_text("no private key in the text")));
  return PkeyPtr(key);
}

Result<std::vector<X509Ptr>> parse_certificates_pem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<X509Ptr> out;
  if (!bio) return std::unexpected(AppError::internal(openssl_error_text()));
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) {
      // The end of the text shows up as a "no start line" error, which ends the loop and is
      // cleared. Another error fails the whole call and frees the certificates read so far. A text
      // without a certificate thus gives an empty list, not an error.
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return std::unexpected(AppError::internal(openssl_error_text()));
    }
    out.emplace_back(cert);
  }
  return out;
}

bool pem_holds_certificate(std::string_view pem, X509* cert) {
  auto certs = parse_certificates_pem(pem);
  if (!certs) return false;
  for (const auto& held : *certs) {
    // A certificate signed anew for the same key and name has another encoding and does not match.
    if (X509_cmp(held.get(), cert) == 0) return true;
  }
  return false;
}

}  // namespace quaverlin::domains
