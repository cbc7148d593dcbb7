/*
 * Settles where events go and with which key, from the environment or the stored settings. The two
 * sources are never mixed: one set variable leaves the settings unread. An address or key still
 * empty at the end gives no endpoint.
 */
#include "analytics/analytics_endpoint.hpp"

#include <cstdlib>

#include "db/app_settings.hpp"

namespace quaverlin::analytics {
namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string setting(const db::Pool& pool, std::string_view key) {
  // A failed read and a setting without a value both come out as empty.
  auto stored = db::read_app_setting(pool, key);
  return stored && *stored ? **stored : std::string();
}

}  // namespace

std::string AnalyticsEndpoint::capture_url() const {
  // An origin ending in one or several slashes gives the same address as one without.
  std::string url = origin;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/capture/";
}

std::optional<AnalyticsEndpoint> analytics_endpoint(const db::Pool* pool) {
  AnalyticsEndpoint endpoint{variable("QUAVERLIN_ANALYTICS_URL"), variable("QUAVERLIN_ANALYTICS_KEY")};
  if (endpoint.origin.empty() && endpoint.api_key.empty()) {
    if (pool == nullptr) return std::nullopt;
    endpoint.origin = setting(*pool, kAnalyticsUrlSetting);
    if (endpoint.origin.empty()) endpoint.origin = std::string(kDefaultAnalyticsOrigin);
    endpoint.api_key = setting(*pool, kAnalyticsKeySetting);
  }
  if (endpoint.origin.empty() || endpoint.api_key.empty()) return std::nullopt;
  return endpoint;
}

}  // namespace quaverlin::analytics
