#pragma once
// The route table of the local resolver: subdomains of the local namespace
// (without it, e.g. "feat-x.myproj") to addresses. "@" stands for the bare
// namespace name, "*.<parent>" for any one label in front of <parent>.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace quaverlin::domains {

// The local namespace's last label.
inline constexpr std::string_view local_namespace_label = "zorv";
// Where the HTTPS reverse proxy listens, and so what every name of the
// namespace resolves to, routed or not: a route's target is only where the
// proxy dials.
[[nodiscard]] inline boost::asio::ip::address_v4 proxy_address() { return boost::asio::ip::address_v4::loopback(); }

class DnsRoutes {
 public:
  // Keys are stored lower-cased; an earlier address is replaced.
  void add(std::string_view subdomain, const boost::asio::ip::address& address);
  void remove(std::string_view subdomain);
  // The route of a lower-cased subdomain ("" for the bare namespace name):
  // its own route, else the wildcard of its parent, else none.
  [[nodiscard]] std::optional<boost::asio::ip::address> find(const std::string& subdomain) const;
  [[nodiscard]] std::map<std::string, boost::asio::ip::address> snapshot() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, boost::asio::ip::address, std::less<>> routes_;
};

}  // namespace quaverlin::domains
