#include "forge/rate_limits.hpp"

#include <cstdint>
#include <map>
#include <mutex>

#include "http_fetch/url_parts.hpp"

namespace quaverlin::forge {
namespace {

// The hosts one user's accounts name are few; a full table forgets the
// limit that ends first.
constexpr std::size_t kMaxOrigins = 64;

struct Limits {
  std::mutex mutex;
  std::map<std::string, time::TimePoint> ends;
};

Limits& limits() {
  static Limits table;
  return table;
}

std::optional<std::int64_t> whole_number(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 12) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> retry_after_seconds(const http_fetch::FetchResponse& response) {
  return whole_number(response.header("retry-after"));
}

bool rate_limited(const http_fetch::FetchResponse& response) {
  if (response.status == 429) return true;
  if (response.status != 403) return false;
  return response.header("x-ratelimit-remaining") == std::optional<std::string>("0") ||
         retry_after_seconds(response).has_value();
}

std::optional<time::TimePoint> rate_limit_reset(const http_fetch::FetchResponse& response) {
  if (const auto seconds = retry_after_seconds(response)) {
    return time::now() + std::chrono::seconds(*seconds);
  }
  auto reset = whole_number(response.header("x-ratelimit-reset"));
  if (!reset) reset = whole_number(response.header("ratelimit-reset"));
  if (!reset) return std::nullopt;
  return time::from_unix_seconds(*reset);
}

void note_rate_limit(std::string_view url, const http_fetch::FetchResponse& response) {
  if (!rate_limited(response)) return;
  const auto end = rate_limit_reset(response);
  const auto origin = http_fetch::url_origin(url);
  if (!end || !origin) return;
  auto& table = limits();
  std::lock_guard lock(table.mutex);
  if (!table.ends.contains(*origin) && table.ends.size() >= kMaxOrigins) {
    auto first_to_end = table.ends.begin();
    for (auto it = table.ends.begin(); it != table.ends.end(); ++it) {
      if (it->second < first_to_end->second) first_to_end = it;
    }
    table.ends.erase(first_to_end);
  }
  table.ends[*origin] = *end;
}

std::optional<time::TimePoint> rate_limit_ahead(std::string_view url) {
  const auto origin = http_fetch::url_origin(url);
  if (!origin) return std::nullopt;
  auto& table = limits();
  std::lock_guard lock(table.mutex);
  const auto found = table.ends.find(*origin);
  if (found == table.ends.end()) return std::nullopt;
  if (found->second <= time::now()) {
    table.ends.erase(found);
    return std::nullopt;
  }
  return found->second;
}

}  // namespace quaverlin::forge
