/*
 * Keeps the routes in a map that many readers may use at once, while a change takes the lock
 * alone. The changing methods lower-case the name themselves; a lookup expects that done. Lookups
 * return copies, usable after the lock is released, though a copied route still shares its scheme
 * cell.
 */
#include "domains/proxy_routes.hpp"

#include <mutex>

#include "logging/logger.hpp"
#include "text/utf8.hpp"

namespace quaverlin::domains {

void ProxyRoutes::add(std::string_view subdomain, std::string target_host, std::uint16_t target_port) {
  ProxyRoute route{text::lowercase_unicode(subdomain), target_host, target_port,
                   std::make_shared<std::atomic<UpstreamScheme>>(UpstreamScheme::unknown)};
  {
    std::unique_lock lock(mutex_);
    // Copied out first, since the route is moved from in the next statement.
    std::string key = route.subdomain;
    routes_.insert_or_assign(std::move(key), std::move(route));
  }
  logging::logger("quaverlin_lib::domain::proxy")
      ->debug("Added proxy route: {} -> {}:{}", subdomain, target_host, target_port);
}

void ProxyRoutes::remove(std::string_view subdomain) {
  std::string key = text::lowercase_unicode(subdomain);
  {
    std::unique_lock lock(mutex_);
    routes_.erase(key);
  }
  logging::logger("quaverlin_lib::domain::proxy")->debug("Removed proxy route: {}", subdomain);
}

bool ProxyRoutes::remove_unless_led_elsewhere(std::string_view subdomain, std::uint16_t target_port) {
  const std::string key = text::lowercase_unicode(subdomain);
  {
    std::unique_lock lock(mutex_);
    const auto it = routes_.find(key);
    // Checked and erased under one lock, so a route replaced in between cannot be lost. With a
    // route to port 3000, asking for 4000 returns false and asking for 3000 erases it.
    if (it != routes_.end() && it->second.target_port != target_port) return false;
    if (it != routes_.end()) routes_.erase(it);
  }
  logging::logger("quaverlin_lib::domain::proxy")->debug("Removed proxy route: {}", subdomain);
  return true;
}

std::optional<ProxyRoute> ProxyRoutes::find(const std::string& key) const {
  std::shared_lock lock(mutex_);
  if (auto it = routes_.find(key); it != routes_.end()) return it->second;
  return std::nullopt;
}

std::vector<DomainRouteInfo> ProxyRoutes::list() const {
  std::shared_lock lock(mutex_);
  std::vector<DomainRouteInfo> out;
  out.reserve(routes_.size());
  for (const auto& [key, route] : routes_) out.push_back({route.subdomain, route.target_host, route.target_port});
  return out;
}

}  // namespace quaverlin::domains
