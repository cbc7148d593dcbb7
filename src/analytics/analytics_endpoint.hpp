#pragma once
// Where analytics events go. The build carries no address or key of its
// own: without QUAVERLIN_ANALYTICS_URL (the service's origin) and
// QUAVERLIN_ANALYTICS_KEY (its project key) nothing is ever sent.

#include <optional>
#include <string>

namespace quaverlin::analytics {

struct AnalyticsEndpoint {
  std::string origin;  // "https://host[:port]", no trailing slash needed
  std::string api_key;
  // origin + "/capture/"
  [[nodiscard]] std::string capture_url() const;
};

std::optional<AnalyticsEndpoint> analytics_endpoint_from_environment();

}  // namespace quaverlin::analytics
