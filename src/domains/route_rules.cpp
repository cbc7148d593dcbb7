/*
 * Decides from the text alone whether a route's subdomain and target host are acceptable; no name
 * is ever looked up. Both checks share one label scanner. The target check wants an IP literal or
 * a well-formed name first, then accepts loopback, then consults the allow list. Refusals come
 * back as invalid-operation errors that quote the rejected text.
 */
#include "domains/route_rules.hpp"
#include "text/ascii_case.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace quaverlin::domains {
namespace {

// The namespace's suffix (".zorv") counts against the 253 characters of a name.
constexpr std::size_t kMaxSubdomainLength = 253 - 5;

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Peels one label off the front per round. For "api.demo" the rounds see "api", then "demo", where
// no dot is left and the name passes. A leading, doubled or trailing dot leaves an empty label,
// which is refused.
bool is_dns_name(std::string_view name, std::size_t max_length) {
  if (name.empty() || name.size() > max_length) return false;
  while (true) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::ranges::all_of(label, is_label_char)) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<void> check_route_subdomain(std::string_view subdomain) {
  if (is_dns_name(subdomain, kMaxSubdomainLength)) return {};
  return fail(AppError::invalid_operation(fmt::format(
      "Invalid subdomain '{}': use labels of letters, digits and hyphens (1 to 63 each, no hyphen at either end) "
      "separated by dots",
      subdomain)));
}

bool is_loopback_host(std::string_view host) {
  if (text::ascii_lowercase(host) == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

Result<void> check_route_target(std::string_view host, const std::vector<std::string>& allowed_hosts) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  // The full 253 applies here, not kMaxSubdomainLength: a target is already a complete name and
  // gets no suffix.
  if (ec && !is_dns_name(host, 253)) {
    return fail(
        AppError::invalid_operation(fmt::format("Invalid target host '{}': not an IP address or host name", host)));
  }
  if (is_loopback_host(host)) return {};
  const std::string wanted = text::ascii_lowercase(host);
  if (std::ranges::any_of(allowed_hosts, [&](const std::string& allowed) { return text::ascii_lowercase(allowed) == wanted; })) {
    return {};
  }
  return fail(AppError::invalid_operation(
      fmt::format("Target host '{}' is not on this machine; add it to sandbox.domain_route_hosts in the settings to "
                  "allow routes to it",
                  host)));
}

}  // namespace quaverlin::domains
