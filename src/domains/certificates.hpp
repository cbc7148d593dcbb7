#pragma once
// Certificates of the local certificate authority: the CA's own profile and
// the server certificates it signs. The CA carries critical name constraints
// that permit only the local namespace ("zorv") and localhost, and it refuses
// to sign for any other name, so that a leaked CA key cannot vouch for a real
// site. Loopback and private network addresses are permitted too (the web
// remote is reached by a phone on the same network by its address).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "domains/openssl_handles.hpp"
#include "error/app_error.hpp"

namespace quaverlin::domains {

inline constexpr std::string_view ca_common_name = "Quaverlin Local CA";
inline constexpr std::string_view ca_organization = "Quaverlin";
inline constexpr std::chrono::seconds ca_validity{315'360'000};
inline constexpr std::chrono::seconds leaf_validity{31'536'000};

// Whether the CA may sign for `name`: a DNS name under "zorv" or "localhost"
// (the names themselves included), made of letters, digits and hyphens, with
// an optional "*" as the whole first label.
bool local_name_allowed(std::string_view name);

// Whether the CA may sign for the address `text`: loopback (127/8, ::1) and
// the private ranges (10/8, 172.16/12, 192.168/16, link-local, the shared
// 100.64/10, fc00::/7, fe80::/10); never a public address.
bool local_address_allowed(std::string_view text);

// A new ECDSA P-256 key.
Result<PkeyPtr> generate_p256_key();

// The self-signed CA certificate for `key`, valid from now for ten years.
// The serial number derives from the key, so re-signing keeps it.
Result<X509Ptr> make_ca_certificate(EVP_PKEY* key);

// Whether `cert` is this program's CA certificate for `key`: a CA
// certificate (basic constraints CA:TRUE) of that very key, with critical
// name constraints that permit some names and none beyond those
// make_ca_certificate permits (the narrower constraints of an authority made
// by an earlier version qualify). The error says what is wrong.
Result<void> check_ca_certificate(X509* cert, EVP_PKEY* key);

// A server certificate for `domains` (CN = the first; every one a DNS name,
// or an IP address when it reads as one),
// signed by the CA, valid from now for `validity`, with a new key.
struct LeafCertificate {
  X509Ptr cert;
  PkeyPtr key;
};
Result<LeafCertificate> make_leaf_certificate(X509* ca_cert, EVP_PKEY* ca_key, const std::vector<std::string>& domains,
                                              std::chrono::seconds validity = leaf_validity);

// PEM texts (CR LF line ends, PKCS#8 for keys).
Result<std::string> certificate_pem(X509* cert);
Result<std::string> private_key_pem(EVP_PKEY* key);
Result<PkeyPtr> parse_private_key_pem(std::string_view pem);
// Every certificate in `pem`, in order; an error for a malformed block.
Result<std::vector<X509Ptr>> parse_certificates_pem(std::string_view pem);
// Some certificate in `pem` is `cert`, compared by their encodings (the
// line ends of the text do not matter); false for a malformed text.
bool pem_holds_certificate(std::string_view pem, X509* cert);

}  // namespace quaverlin::domains
