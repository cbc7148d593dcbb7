#pragma once
// The parts of AWS Signature Version 4 that our own code computes: the
// payload hash of a request that curl signs, and pre-signed GET addresses,
// which curl does not make. Everything else of a request's signature is
// curl's (CURLOPT_AWS_SIGV4).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "time/clock.hpp"

namespace quaverlin::storage {

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The URI encoding of the signature: every byte but A-Z a-z 0-9 - . _ ~ as
// "%XX" in upper case; "/" is kept when `keep_slash`.
std::string s3_uri_encode(std::string_view text, bool keep_slash);

// What a pre-signed GET names: `origin` ("https://host[:port]") and `host`
// (the Host header the request will carry), the encoded `path`, the region
// and the key pair, the signing time and the lifetime.
struct PresignedGet {
  std::string origin;
  std::string host;
  std::string path;
  std::string region;
  std::string access_key;
  std::string secret_key;
  time::TimePoint signed_at;
  std::int64_t expires_seconds = 0;
};

inline constexpr std::int64_t kMaxPresignedSeconds = 7 * 24 * 3600;

// The address with its query signature. A lifetime below one second or
// above one week is refused: such an address is dead when it is handed out,
// or S3 refuses it when it is used.
Result<std::string> presign_get_url(const PresignedGet& request);

}  // namespace quaverlin::storage
