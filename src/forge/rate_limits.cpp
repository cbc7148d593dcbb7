/*
 * Remembers, for the life of the process, until when a forge refuses requests over a rate limit,
 * so a caller can ask before sending another. `note_rate_limit` reads a refused answer and stores
 * the end of the limit; `rate_limit_ahead` looks it up for a later request. Both build their key
 * with `rate_limit_key`, so a limit is found again only for the same origin, credentials and
 * resource. The one table is shared by all threads behind its mutex.
 */
#include "forge/rate_limits.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "http_fetch/url_parts.hpp"
#include "text/ascii_case.hpp"
#include "text/hex.hpp"

namespace quaverlin::forge {
namespace {

// The hosts and accounts one user names are few; a full table forgets the
// limit that ends first.
constexpr std::size_t kMaxLimits = 64;

struct Limits {
  std::mutex mutex;
  // Keyed by `rate_limit_key`; read and changed only with `mutex` held.
  std::map<std::string, time::TimePoint> ends;
};

Limits& limits() {
  static Limits table;
  return table;
}

std::optional<std::int64_t> whole_number(const std::optional<std::string>& text) {
  // Twelve digits at most keep the sum below far inside 64 bits; signs, spaces and dates are
  // refused, not read in part.
  if (!text || text->empty() || text->size() > 12) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The headers by which a forge knows whose budget a request spends.
bool carries_credential(std::string_view name) {
  const std::string lower = text::ascii_lowercase(name);
  return lower == "authorization" || lower == "private-token";
}

// SHA-256 of the request's credential headers' values, in hexadecimal.
std::string credential_digest(const HttpHeaders& headers) {
  std::string credential;
  for (const auto& [name, value] : headers) {
    // The line feed ends each value, so "ab" with "c" does not digest like "a" with "bc".
    if (carries_credential(name)) credential.append(value).push_back('\n');
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(credential.data(), credential.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    length = 0;
  }
  return text::hex_digest(std::span<const std::uint8_t>(digest.data(), length));
}

}  // namespace

std::optional<std::int64_t> retry_after_seconds(const http_fetch::FetchResponse& response) {
  return whole_number(response.header("retry-after"));
}

// A 403 can also be a plain refusal of access, so it counts only with a remaining budget of
// exactly "0" or a numeric Retry-After.
bool rate_limited(const http_fetch::FetchResponse& response) {
  if (response.status == 429) return true;
  if (response.status != 403) return false;
  return response.header("x-ratelimit-remaining") == std::optional<std::string>("0") ||
         retry_after_seconds(response).has_value();
}

std::optional<time::TimePoint> rate_limit_reset(const http_fetch::FetchResponse& response) {
  // Retry-After counts from now and goes first: "60" gives one minute ahead. The reset headers
  // hold a point in Unix time instead.
  if (const auto seconds = retry_after_seconds(response)) {
    return time::now() + std::chrono::seconds(*seconds);
  }
  auto reset = whole_number(response.header("x-ratelimit-reset"));
  if (!reset) reset = whole_number(response.header("ratelimit-reset"));
  if (!reset) return std::nullopt;
  return time::from_unix_seconds(*reset);
}

// Credentials enter the key only as a digest. An empty resource falls under `kCoreRateLimit`,
// which is also where answers naming no resource are noted.
std::optional<std::string> rate_limit_key(const HttpRequest& request, std::string_view resource) {
  auto origin = http_fetch::url_origin(request.url);
  if (!origin) return std::nullopt;
  std::string key = std::move(*origin);
  key.push_back(' ');
  key += credential_digest(request.headers);
  key.push_back(' ');
  key += resource.empty() ? std::string(kCoreRateLimit) : text::ascii_lowercase(resource);
  return key;
}

void note_rate_limit(const HttpRequest& request, const http_fetch::FetchResponse& response) {
  if (!rate_limited(response)) return;
  const auto end = rate_limit_reset(response);
  const auto key = rate_limit_key(request, response.header("x-ratelimit-resource").value_or(std::string()));
  if (!end || !key) return;
  auto& table = limits();
  std::lock_guard lock(table.mutex);
  // Only a new key needs room; a known one is overwritten in place, even by an earlier end.
  if (!table.ends.contains(*key) && table.ends.size() >= kMaxLimits) {
    auto first_to_end = table.ends.begin();
    for (auto it = table.ends.begin(); it != table.ends.end(); ++it) {
      if (it->second < first_to_end->second) first_to_end = it;
    }
    table.ends.erase(first_to_end);
  }
  table.ends[*key] = *end;
}

std::optional<time::TimePoint> rate_limit_ahead(const HttpRequest& request, std::string_view resource) {
  const auto key = rate_limit_key(request, resource);
  if (!key) return std::nullopt;
  auto& table = limits();
  std::lock_guard lock(table.mutex);
  const auto found = table.ends.find(*key);
  if (found == table.ends.end()) return std::nullopt;
  // An end equal to the present moment has passed already; its entry is dropped here, on lookup.
  if (found->second <= time::now()) {
    table.ends.erase(found);
    return std::nullopt;
  }
  return found->second;
}

}  // namespace quaverlin::forge
