#pragma once
// The route table of the local resolver: the subdomains of the local
// namespace (without it, e.g. "feat-x.myproj") that have a route. "@" stands
// for the bare namespace name, "*.<parent>" for any one label in front of
// <parent>.

#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

namespace quaverlin::domains {

// The local namespace's last label.
inline constexpr std::string_view local_namespace_label = "zorv";
// Where the HTTPS reverse proxy listens, and so what every name of the
// namespace resolves to, routed or not: a route's target is only where the
// proxy dials.
[[nodiscard]] inline boost::asio::ip::address_v4 proxy_address() { return boost::asio::ip::address_v4::loopback(); }

class DnsRoutes {
 public:
  // Names are stored lower-cased; adding one twice keeps one.
  void add(std::string_view subdomain);
  void remove(std::string_view subdomain);
  // Whether a lower-cased subdomain ("" for the bare namespace name) has a
  // route: its own, else the wildcard of its parent.
  [[nodiscard]] bool routed(const std::string& subdomain) const;

 private:
  mutable std::shared_mutex mutex_;
  std::set<std::string, std::less<>> names_;
};

}  // namespace quaverlin::domains
