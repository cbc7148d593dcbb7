#pragma once
// Who may reach what through the sandbox's filtering proxy. Each sandboxed
// session is registered with the hosts it may reach (each admitting its
// subdomains) and the loopback ports of its own services; it gets a fresh
// token, which its agent presents as the proxy user name. A client without a
// token, or with one nobody holds, reaches nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quaverlin::sandbox {

struct SessionPolicy {
  std::vector<std::string> allowed_hosts;
  // Loopback ports the session's own services listen on; every other
  // loopback port (the MCP servers of other sessions, the web remote) is shut.
  std::set<std::uint16_t> loopback_ports;
};

struct ProxySessionEntry {
  std::string session_id;
  SessionPolicy policy;
  std::string token;
};

class ProxyRegistry {
 public:
  // A new token for the session; an earlier registration's token stops working.
  std::string register_session(const std::string& session_id, SessionPolicy policy);
  void unregister_session(const std::string& session_id);
  // Opens one more loopback port to a registered session (its services got
  // a port after it was registered); its token stays. False when the session
  // is not registered.
  bool add_loopback_port(const std::string& session_id, std::uint16_t port);
  // The entry holding `token`; none for an empty or unknown token.
  [[nodiscard]] std::optional<ProxySessionEntry> find_token(std::string_view token) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, ProxySessionEntry> sessions_;
};

// Whether `host` can be matched and looked up as it is: a name of
// dot-separated labels (1 to 63 ASCII letters, digits, hyphens or
// underscores each; at most 253 bytes, one trailing dot allowed, letter case
// free) or an IPv6 address. The resolver reads a name only up to a NUL, so
// any byte no name holds could make the name matched and the name looked up
// differ: each destination is screened so before anything else.
bool host_is_well_formed(std::string_view host);
// "localhost", "127.0.0.1" and "::1", compared exactly.
bool host_is_loopback(std::string_view host);
// The host equals an entry or is a subdomain of one (trailing dots dropped,
// letter case ignored); entries are plain names, no wildcards.
bool host_matches_allow_list(std::string_view host, const std::vector<std::string>& hosts);

// "http://host:80/path" → ("host:80", "/path").
std::pair<std::string, std::string> split_proxy_uri(std::string_view target);

}  // namespace quaverlin::sandbox
