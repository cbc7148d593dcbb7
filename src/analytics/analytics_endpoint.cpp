#include "analytics/analytics_endpoint.hpp"

#include <cstdlib>

namespace quaverlin::analytics {

std::string AnalyticsEndpoint::capture_url() const {
  std::string url = origin;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/capture/";
}

std::optional<AnalyticsEndpoint> analytics_endpoint_from_environment() {
  const char* origin = std::getenv("QUAVERLIN_ANALYTICS_URL");
  const char* key = std::getenv("QUAVERLIN_ANALYTICS_KEY");
  if (origin == nullptr || origin[0] == '\0' || key == nullptr || key[0] == '\0') return std::nullopt;
  return AnalyticsEndpoint{origin, key};
}

}  // namespace quaverlin::analytics
