#include "domains/dns_routes.hpp"

#include <mutex>

#include "logging/logger.hpp"
#include "text/utf8.hpp"

namespace quaverlin::domains {

void DnsRoutes::add(std::string_view subdomain, const boost::asio::ip::address& address) {
  std::string key = text::lowercase_unicode(subdomain);
  {
    std::unique_lock lock(mutex_);
    routes_.insert_or_assign(std::move(key), address);
  }
  logging::logger("quaverlin_lib::domain::dns")->debug("Added DNS route: {} -> {}", subdomain, address.to_string());
}

void DnsRoutes::remove(std::string_view subdomain) {
  std::string key = text::lowercase_unicode(subdomain);
  {
    std::unique_lock lock(mutex_);
    routes_.erase(key);
  }
  logging::logger("quaverlin_lib::domain::dns")->debug("Removed DNS route: {}", subdomain);
}

std::optional<boost::asio::ip::address> DnsRoutes::find(const std::string& subdomain) const {
  std::shared_lock lock(mutex_);
  if (subdomain.empty()) {
    if (auto it = routes_.find(std::string_view("@")); it != routes_.end()) return it->second;
    return std::nullopt;
  }
  if (auto it = routes_.find(subdomain); it != routes_.end()) return it->second;
  if (auto dot = subdomain.find('.'); dot != std::string::npos) {
    std::string wildcard = "*" + subdomain.substr(dot);
    if (auto it = routes_.find(wildcard); it != routes_.end()) return it->second;
  }
  return std::nullopt;
}

std::map<std::string, boost::asio::ip::address> DnsRoutes::snapshot() const {
  std::shared_lock lock(mutex_);
  return {routes_.begin(), routes_.end()};
}

}  // namespace quaverlin::domains
