#include "startup/network_probe.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "environment/credentials.hpp"
#include "forge/api_base.hpp"
#include "platform/authority.hpp"
#include "platform/environment_proxy.hpp"
#include "platform/host_lookup.hpp"
#include "text/ascii_case.hpp"

namespace quaverlin::startup {

namespace {

// The family of an address written as text, none for a name.
std::optional<int> address_family(const std::string& text) {
  in6_addr bytes{};
  if (::inet_pton(AF_INET, text.c_str(), &bytes) == 1) return AF_INET;
  if (::inet_pton(AF_INET6, text.c_str(), &bytes) == 1) return AF_INET6;
  return std::nullopt;
}

// A host as the checks and the lookups take it: lower case, without the
// root's dot or an IPv6 address's brackets.
std::string plain_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']') && host.size() >= 2) host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.remove_suffix(1);
  return text::ascii_lowercase(host);
}

// The addresses of a finished lookup; none when it found nothing.
std::vector<std::pair<int, std::string>> found_addresses(platform::HostLookup& lookup) {
  addrinfo* found = nullptr;
  const int code = lookup.take(&found);
  std::vector<std::pair<int, std::string>> addresses;
  for (const addrinfo* at = code == 0 ? found : nullptr; at != nullptr; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (at->ai_family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr;
    } else if (at->ai_family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr;
    }
    if (bytes == nullptr || ::inet_ntop(at->ai_family, bytes, text, sizeof text) == nullptr) continue;
    std::pair<int, std::string> address{at->ai_family, text};
    if (std::ranges::find(addresses, address) == addresses.end()) addresses.push_back(std::move(address));
  }
  if (found != nullptr) ::freeaddrinfo(found);
  return addresses;
}

// The host a proxy URL names ("http://user:password@proxy.corp:3128/",
// "proxy.corp:3128", "socks5h://[fd00::1]:1080"); none when it names none.
std::optional<std::string> proxy_host(std::string_view proxy) {
  if (const std::size_t scheme_end = proxy.find("://"); scheme_end != std::string_view::npos) {
    proxy.remove_prefix(scheme_end + 3);
  }
  const auto authority = platform::parse_authority(proxy.substr(0, proxy.find_first_of("/?#")),
                                                   {.user_info = true, .empty_port = true});
  if (!authority || authority->host.empty()) return std::nullopt;
  return authority->host;
}

}  // namespace

bool has_route(int family, std::string_view address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.size() >= sizeof text) return false;
  std::memcpy(text, address.data(), address.size());
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* remote = nullptr;
  socklen_t length = 0;
  if (family == AF_INET) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
    if (::inet_pton(AF_INET, text, &v4.sin_addr) != 1) return false;
    remote = reinterpret_cast<const sockaddr*>(&v4);
    length = sizeof v4;
  } else if (family == AF_INET6) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
    if (::inet_pton(AF_INET6, text, &v6.sin6_addr) != 1) return false;
    remote = reinterpret_cast<const sockaddr*>(&v6);
    length = sizeof v6;
  } else {
    return false;
  }
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool routed = ::connect(fd, remote, length) == 0;
  ::close(fd);
  return routed;
}

bool is_network_online(std::string_view ipv4, std::string_view ipv6) {
  return has_route(AF_INET, ipv4) || has_route(AF_INET6, ipv6);
}

NetworkProbe::NetworkProbe(RouteCheck route, std::string ipv4, std::string ipv6)
    : route_(std::move(route)), ipv4_(std::move(ipv4)), ipv6_(std::move(ipv6)) {}

NetworkProbe::~NetworkProbe() = default;

bool NetworkProbe::routed(const std::vector<std::pair<int, std::string>>& addresses) const {
  return std::ranges::any_of(addresses, [&](const auto& address) { return route_(address.first, address.second); });
}

bool NetworkProbe::online(const Hosts& hosts, std::chrono::milliseconds lookup_bound) {
  // The cheap answer first: no name, no lookup.
  if (route_(AF_INET, ipv4_) || route_(AF_INET6, ipv6_)) return true;
  if (!hosts) return false;

  std::vector<std::string> looked_up;
  std::set<std::string, std::less<>> seen;
  for (const auto& given : hosts()) {
    std::string host = plain_host(given);
    if (host.empty() || !seen.insert(host).second) continue;
    if (const auto family = address_family(host)) {
      if (route_(*family, host)) return true;
      continue;
    }
    looked_up.push_back(std::move(host));
  }
  // Names no longer asked about are forgotten; a lookup of one still
  // running ends on its own.
  std::erase_if(names_, [&](const auto& entry) { return !seen.contains(entry.first); });
  if (looked_up.empty()) return false;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  for (const auto& host : looked_up) {
    auto& name = names_[host];
    if (!name.running) name.running = platform::HostLookup::start(host, "443", hints);
  }
  const auto deadline = platform::HostLookup::Clock::now() + lookup_bound;
  for (const auto& host : looked_up) {
    auto& name = names_[host];
    if (name.running && name.running->wait_until(deadline)) {
      name.addresses = found_addresses(*name.running);
      name.running.reset();
    }
    if (routed(name.addresses)) return true;
  }
  return false;
}

std::vector<std::string> network_check_hosts(const std::vector<RemoteReach>& remotes) {
  std::vector<std::string> proxies;
  std::vector<std::string> own;
  const auto add = [](std::vector<std::string>& to, std::optional<std::string> host) {
    if (host && !host->empty() && std::ranges::find(to, *host) == to.end()) to.push_back(std::move(*host));
  };
  const auto add_proxy = [&](const std::optional<std::string>& proxy) {
    if (proxy) add(proxies, proxy_host(*proxy));
  };
  add_proxy(platform::environment_proxy_for("https", forge::kPublicGitHubHost));
  for (const auto& remote : remotes) {
    const auto endpoint = environment::parse_remote_endpoint(remote.url);
    if (!endpoint || endpoint->host.empty()) continue;
    add_proxy(platform::environment_proxy_for("https", endpoint->host));
    if (endpoint->scheme == "https") add_proxy(remote.git_proxy);
    add(own, endpoint->host);
  }
  for (auto& host : own) add(proxies, std::move(host));
  return proxies;
}

}  // namespace quaverlin::startup
