#pragma once
// The network check of the worker loop: asks the operating system for a
// route to a public address by connecting a datagram socket, which sends no
// packet and needs no name resolution. A machine with no such route (no
// default route, as on many company networks) may still reach the forges
// through its proxy or over an internal route: it then counts as online when
// the proxy or a project's remote host has a route.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quaverlin::platform {
class HostLookup;
}

namespace quaverlin::startup {

inline constexpr std::string_view kPublicIpv4 = "1.1.1.1";
inline constexpr std::string_view kPublicIpv6 = "2606:4700:4700::1111";

// Whether the system has a route to `address` (an address of `family`,
// AF_INET or AF_INET6, as text): a UDP socket connected to it, port 80,
// which sends nothing. A text that is not an address of its family has none.
bool has_route(int family, std::string_view address);

// Online when a UDP socket can be connected to `ipv4` or to `ipv6` port 80:
// a host that reaches the network over one family alone (an IPv6-only one)
// is online too. A text that is not an address of its family has no route.
bool is_network_online(std::string_view ipv4 = kPublicIpv4, std::string_view ipv6 = kPublicIpv6);

// How long one check waits for the names it looks up, all together.
inline constexpr std::chrono::milliseconds kNameLookupBound = std::chrono::seconds(3);

// The worker loop's check, kept from cycle to cycle for what its name
// lookups found. Used by one thread at a time.
class NetworkProbe {
 public:
  using RouteCheck = std::function<bool(int family, std::string_view address)>;
  // The hosts (names or addresses, an IPv6 one with or without brackets)
  // through which the machine may reach the forges; asked for only when no
  // public address has a route.
  using Hosts = std::function<std::vector<std::string>()>;

  explicit NetworkProbe(RouteCheck route = has_route, std::string ipv4 = std::string(kPublicIpv4),
                        std::string ipv6 = std::string(kPublicIpv6));
  NetworkProbe(const NetworkProbe&) = delete;
  NetworkProbe& operator=(const NetworkProbe&) = delete;
  ~NetworkProbe();

  // Online when a public address has a route; failing that, when one of
  // `hosts` has one. An address is checked as it stands. A name is looked up
  // (DNS is the only traffic) on a thread of its own, every name at once,
  // and waited for no longer than `lookup_bound` in all: a lookup that has
  // not answered by then is not started again while it runs, and the check
  // uses the addresses the name's last finished lookup found, if any. A
  // name that does not resolve has no route.
  bool online(const Hosts& hosts, std::chrono::milliseconds lookup_bound = kNameLookupBound);

 private:
  struct Name {
    std::shared_ptr<platform::HostLookup> running;
    std::vector<std::pair<int, std::string>> addresses;  // family, address
  };

  bool routed(const std::vector<std::pair<int, std::string>>& addresses) const;

  RouteCheck route_;
  std::string ipv4_;
  std::string ipv6_;
  std::map<std::string, Name, std::less<>> names_;
};

// A project's remote as the machine reaches it: the URL git connects to and
// the proxy git's settings name for it ("remote.origin.proxy", else
// "http.proxy"), if any.
struct RemoteReach {
  std::string url;
  std::optional<std::string> git_proxy;
};

// The hosts that NetworkProbe::online tries beyond the public addresses,
// each once, proxies first: the proxy the environment names for HTTPS to a
// public forge and to each remote's host (the forges' web APIs and git's
// HTTPS remotes go through it), the proxy git's settings name for an HTTPS
// remote (git sends nothing else through one), and each remote's own host.
std::vector<std::string> network_check_hosts(const std::vector<RemoteReach>& remotes);

}  // namespace quaverlin::startup
