/*
 * Keeps the table of registered sessions and decides how host names compare. ProxyRegistry guards
 * its map with one shared_mutex: changes lock it exclusively, token lookups share it. The host
 * functions keep no state, and host_matches_allow_list does not check the form of its input, so
 * host_is_well_formed has to run first.
 */
#include "sandbox/proxy_policy.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/ip/address_v6.hpp>

#include "ids/random_ids.hpp"
#include "text/utf8.hpp"

namespace quaverlin::sandbox {
namespace {

std::string normalise(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return text::lowercase_unicode(host);
}

}  // namespace

std::string ProxyRegistry::register_session(const std::string& session_id, SessionPolicy policy) {
  std::string token = ids::new_uuid_v4();
  std::unique_lock lock(mutex_);
  // Replaces the whole entry, so loopback ports added to an earlier registration are gone as well.
  sessions_.insert_or_assign(session_id, ProxySessionEntry{session_id, std::move(policy), token});
  return token;
}

void ProxyRegistry::unregister_session(const std::string& session_id) {
  std::unique_lock lock(mutex_);
  sessions_.erase(session_id);
}

bool ProxyRegistry::add_loopback_port(const std::string& session_id, std::uint16_t port) {
  std::unique_lock lock(mutex_);
  const auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return false;
  found->second.policy.loopback_ports.insert(port);
  return true;
}

std::optional<ProxySessionEntry> ProxyRegistry::find_token(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  std::shared_lock lock(mutex_);
  for (const auto& [id, entry] : sessions_) {
    // A copy made under the lock: a port added later shows only in a new lookup.
    if (entry.token == token) return entry;
  }
  return std::nullopt;
}

bool host_is_well_formed(std::string_view host) {
  // No name holds a colon, so this must be an IPv6 address.
  if (host.find(':') != std::string_view::npos) {
    const auto address_char = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    };
    // Leaves out '%', so an address with a zone such as "fe80::1%eth0" is refused.
    if (!std::ranges::all_of(host, address_char)) return false;
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(std::string(host), ec);
    return !ec;
  }
  // Only one dot goes: "a.." leaves "a.", whose last label is empty and fails below.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  const auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  for (;;) {
    const auto dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || !std::ranges::all_of(label, name_char)) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

bool host_is_loopback(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool host_matches_allow_list(std::string_view host, const std::vector<std::string>& hosts) {
  const std::string h = normalise(host);
  for (const auto& entry : hosts) {
    const std::string e = normalise(entry);
    // An entry such as "." becomes empty and would equal an empty host.
    if (e.empty()) continue;
    if (h == e) return true;
    // For "example.com", "api.example.com" has a dot at 15 - 11 - 1 = 3 and matches;
    // "badexample.com" has 'd' at 2 and does not. The size test keeps the index from wrapping.
    if (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

std::pair<std::string, std::string> split_proxy_uri(std::string_view target) {
  if (target.starts_with("http://")) {
    target.remove_prefix(7);
  } else if (target.starts_with("https://")) {
    target.remove_prefix(8);
  }
  auto slash = target.find('/');
  if (slash == std::string_view::npos) return {std::string(target), "/"};
  return {std::string(target.substr(0, slash)), std::string(target.substr(slash))};
}

}  // namespace quaverlin::sandbox
