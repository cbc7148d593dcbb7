/*
 * Keeps the set of routed names behind a shared mutex: adding and removing lower-case the name and
 * lock exclusively, while lookups share the lock and expect a name that is already lower-cased.
 */
#include "domains/dns_routes.hpp"

#include <mutex>

#include "logging/logger.hpp"
#include "text/utf8.hpp"

namespace quaverlin::domains {

void DnsRoutes::add(std::string_view subdomain) {
  std::string key = text::lowercase_unicode(subdomain);
  {
    std::unique_lock lock(mutex_);
    names_.insert(std::move(key));
  }
  logging::logger("quaverlin_lib::domain::dns")->debug("Added DNS route: {}", subdomain);
}

void DnsRoutes::remove(std::string_view subdomain) {
  std::string key = text::lowercase_unicode(subdomain);
  {
    std::unique_lock lock(mutex_);
    names_.erase(key);
  }
  logging::logger("quaverlin_lib::domain::dns")->debug("Removed DNS route: {}", subdomain);
}

bool DnsRoutes::routed(const std::string& subdomain) const {
  std::shared_lock lock(mutex_);
  if (subdomain.empty()) return names_.contains(std::string_view("@"));
  if (names_.contains(subdomain)) return true;
  const auto dot = subdomain.find('.');
  // The dot stays in the suffix: "a.b.c" looks up "*.b.c" and not "*.c", and a single label has no
  // wildcard.
  return dot != std::string::npos && names_.contains("*" + subdomain.substr(dot));
}

}  // namespace quaverlin::domains
