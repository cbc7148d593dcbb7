/*
 * Computes SHA-256 digests, the signature's URI encoding and query-signed GET addresses, with
 * OpenSSL doing the hashing. presign_get_url takes everything from its request, the time included,
 * so equal requests give equal addresses. It hashes a canonical request, joins that hash to the
 * time and scope, and signs the result with a key derived step by step from the secret.
 */
#include "storage/s3_signing.hpp"

#include <array>
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace quaverlin::storage {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view bytes) {
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

Digest hmac_sha256(std::string_view key, std::string_view message) {
  Digest digest{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest.data(), &size);
  return digest;
}

// A view of the raw 32 bytes, zero bytes included; the digest must outlive its use.
std::string_view as_text(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::string hex(const Digest& digest) {
  std::string out;
  out.reserve(64);
  for (unsigned char byte : digest) fmt::format_to(std::back_inserter(out), "{:02x}", byte);
  return out;
}

// "20130524T000000Z" and "20130524".
std::pair<std::string, std::string> amz_times(time::TimePoint when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(when));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y%m%dT%H%M%SZ", &utc);
  const std::string full(stamp.data());
  return {full, full.substr(0, 8)};
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

std::string s3_uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // A plain char may be negative above 127, which would spoil the hexadecimal; "é" in UTF-8
    // comes out as "%C3%A9".
    const auto byte = static_cast<unsigned char>(ch);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved || (keep_slash && byte == '/')) {
      out.push_back(ch);
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", byte);
    }
  }
  return out;
}

Result<std::string> presign_get_url(const PresignedGet& request) {
  if (request.expires_seconds < 1 || request.expires_seconds > kMaxPresignedSeconds) {
    return fail(AppError::invalid_operation(fmt::format(
        "a lifetime of {} seconds is outside 1 to {} seconds", request.expires_seconds, kMaxPresignedSeconds)));
  }
  // Both come from one instant, so the day in the scope cannot disagree with X-Amz-Date, even
  // around midnight.
  const auto [stamp, day] = amz_times(request.signed_at);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", day, request.region);
  // Parameters in byte order of their names, as the canonical form wants them.
  const std::string query = fmt::format(
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential={}&X-Amz-Date={}&X-Amz-Expires={}&X-Amz-SignedHeaders=host",
      s3_uri_encode(request.access_key + "/" + scope, false), stamp, request.expires_seconds);
  // The service rebuilds this text from the request it receives, so path, query and host must
  // match what is sent byte for byte. The path is used as given: the caller has to encode it
  // first. The empty line ends the header list.
  const std::string canonical =
      fmt::format("GET\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", request.path, query, request.host);
  const std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", stamp, scope, sha256_hex(canonical));
  // Each HMAC is keyed with the raw bytes of the one before, not their hexadecimal form. The order
  // of day, region, service and closing word is that of the scope; any other gives a key the
  // service does not derive.
  const Digest date_key = hmac_sha256("AWS4" + request.secret_key, day);
  const Digest region_key = hmac_sha256(as_text(date_key), request.region);
  const Digest service_key = hmac_sha256(as_text(region_key), "s3");
  const Digest signing_key = hmac_sha256(as_text(service_key), "aws4_request");
  const std::string signature = hex(hmac_sha256(as_text(signing_key), to_sign));
  // The signature goes on after signing, since it cannot cover itself.
  return fmt::format("{}{}?{}&X-Amz-Signature={}", request.origin, request.path, query, signature);
}

}  // namespace quaverlin::storage
