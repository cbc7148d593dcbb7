#include "platform/host_lookup.hpp"

namespace quaverlin::platform {
namespace {

bool same_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_localhost_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kName = "localhost";
  if (host.size() < kName.size()) return false;
  if (!same_ascii_nocase(host.substr(host.size() - kName.size()), kName)) return false;
  return host.size() == kName.size() || (host.size() > kName.size() + 1 && host[host.size() - kName.size() - 1] == '.');
}

int lookup_host(const char* host, const char* port, const addrinfo& hints, addrinfo** found) {
  if (host != nullptr && is_localhost_name(host)) {
    // No node and no AI_PASSIVE: the loopback addresses of each family.
    addrinfo loopback = hints;
    loopback.ai_flags &= ~(AI_PASSIVE | AI_CANONNAME);
    return ::getaddrinfo(nullptr, port, &loopback, found);
  }
  return ::getaddrinfo(host, port, &hints, found);
}

}  // namespace quaverlin::platform
