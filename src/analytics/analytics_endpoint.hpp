#pragma once
// Where analytics events go: the app settings "analytics_url" (by default
// the service's own capture host) and "analytics_key" (the project key,
// which the build does not carry: without one nothing is ever sent). The
// variables QUAVERLIN_ANALYTICS_URL and QUAVERLIN_ANALYTICS_KEY override
// both settings when either is set, and then both are needed.

#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"

namespace quaverlin::analytics {

inline constexpr std::string_view kAnalyticsUrlSetting = "analytics_url";
inline constexpr std::string_view kAnalyticsKeySetting = "analytics_key";
inline constexpr std::string_view kDefaultAnalyticsOrigin = "https://us.i.posthog.com";

struct AnalyticsEndpoint {
  std::string origin;  // "https://host[:port]", no trailing slash needed
  std::string api_key;
  // origin + "/capture/"
  [[nodiscard]] std::string capture_url() const;
};

// The endpoint in effect; without a database only the variables count.
std::optional<AnalyticsEndpoint> analytics_endpoint(const db::Pool* pool);

}  // namespace quaverlin::analytics
