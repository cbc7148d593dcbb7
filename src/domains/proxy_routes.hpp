#pragma once
// The reverse proxy's route table: subdomain of the namespace (lower-cased,
// without ".zorv") to the session server it forwards to. Each route carries
// a cell with the upstream's scheme once it is known, shared with requests
// in flight; adding a route again starts a new cell.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::domains {

enum class UpstreamScheme : std::uint8_t { unknown = 0, http = 1, https = 2 };

struct ProxyRoute {
  std::string subdomain;
  std::string target_host;
  std::uint16_t target_port = 0;
  std::shared_ptr<std::atomic<UpstreamScheme>> scheme;
};

// One route as the route listing shows it.
struct DomainRouteInfo {
  std::string subdomain;
  std::string target_host;
  std::uint16_t target_port = 0;
};

class ProxyRoutes {
 public:
  void add(std::string_view subdomain, std::string target_host, std::uint16_t target_port);
  void remove(std::string_view subdomain);
  // Removes the name's route unless it leads to another port than
  // `target_port`: false when such a route stays. No route counts as removed.
  bool remove_unless_led_elsewhere(std::string_view subdomain, std::uint16_t target_port);
  // A copy of the route of the lower-cased key.
  [[nodiscard]] std::optional<ProxyRoute> find(const std::string& key) const;
  [[nodiscard]] std::vector<DomainRouteInfo> list() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, ProxyRoute, std::less<>> routes_;
};

}  // namespace quaverlin::domains
