#include "platform/environment_proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>

#include "platform/host_lookup.hpp"
#include "text/ascii_case.hpp"

namespace quaverlin::platform {
namespace {

std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The first of the variables that is set, even to "" (curl stops there too).
std::optional<std::string> first_set(std::initializer_list<std::string> names) {
  for (const auto& name : names) {
    if (auto value = environment(name)) return value;
  }
  return std::nullopt;
}

std::string_view without_dots(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.starts_with('.')) text.remove_prefix(1);
  return text;
}

// An address written as text, IPv4 or IPv6 (brackets allowed): its bytes
// (4 or 16), none for a name.
std::optional<std::array<unsigned char, 16>> address_bytes(std::string text, std::size_t& size) {
  if (text.starts_with('[') && text.ends_with(']')) text = text.substr(1, text.size() - 2);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    size = 4;
    return bytes;
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    size = 16;
    return bytes;
  }
  return std::nullopt;
}

// Whether an entry "address/bits" holds the address `name` (as curl reads
// such entries): a name never matches one.
bool network_holds(std::string_view entry, const std::string& name) {
  const std::size_t slash = entry.find('/');
  std::size_t network_size = 0;
  std::size_t host_size = 0;
  const auto network = address_bytes(std::string(entry.substr(0, slash)), network_size);
  const auto host = address_bytes(name, host_size);
  if (!network || !host || network_size != host_size) return false;
  const std::string_view digits = entry.substr(slash + 1);
  if (digits.empty() || digits.size() > 3 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const std::size_t bits = static_cast<std::size_t>(std::stoi(std::string(digits)));
  if (bits > network_size * 8) return false;
  for (std::size_t i = 0; i < bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80U >> (i % 8));
    if (((*network)[i / 8] & mask) != ((*host)[i / 8] & mask)) return false;
  }
  return true;
}

// Whether a no_proxy entry names `name`: the name itself, a domain above
// it, or a network ("10.0.0.0/8") holding the address. Entries are split at
// commas and blanks alike, and "*" anywhere counts: naming more hosts than
// curl does only ever refuses, never sends.
bool no_proxy_names(std::string_view list, const std::string& name) {
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = std::min(list.find_first_of(", \t", start), list.size());
    const std::string entry = text::ascii_lowercase(without_dots(list.substr(start, end - start)));
    start = end + 1;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (network_holds(entry, name)) return true;
      continue;
    }
    if (entry.empty() || entry.size() > name.size()) continue;
    if (entry == name) return true;
    if (name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

// This machine's own names and addresses: "localhost" and the names under
// it, 127.0.0.0/8, ::1 and the IPv4 loopback written as IPv6.
bool names_this_machine(std::string host) {
  if (is_localhost_name(host)) return true;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool hands_the_name_on(const std::string& proxy) {
  const std::size_t scheme_end = proxy.find("://");
  if (scheme_end == std::string::npos) return true;  // curl takes it as an HTTP proxy
  const std::string scheme = text::ascii_lowercase(proxy.substr(0, scheme_end));
  static const std::array<std::string_view, 4> kRemoteNames{"http", "https", "socks5h", "socks4a"};
  return std::find(kRemoteNames.begin(), kRemoteNames.end(), scheme) != kRemoteNames.end();
}

}  // namespace

std::optional<std::string> environment_proxy_for(std::string_view scheme, std::string_view name) {
  std::string host = text::ascii_lowercase(name);
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return std::nullopt;
  // What is meant for this machine never goes to a proxy, which would reach
  // its own machine's loopback, if any (and see the request's bytes).
  if (names_this_machine(host)) return std::nullopt;
  if (const auto no_proxy = first_set({"no_proxy", "NO_PROXY"}); no_proxy && no_proxy_names(*no_proxy, host)) {
    return std::nullopt;
  }
  // curl reads a plain "HTTP_PROXY" nowhere: a web server's programs get
  // that name from a request's "Proxy:" header.
  const std::string own = text::ascii_lowercase(scheme) + "_proxy";
  std::optional<std::string> proxy = own == "http_proxy" ? environment(own) : first_set({own, text::ascii_uppercase(own)});
  if (!proxy) proxy = first_set({"all_proxy", "ALL_PROXY"});
  if (!proxy || proxy->empty()) return std::nullopt;
  return proxy;
}

bool proxy_resolves_name(std::string_view scheme, std::string_view name) {
  const auto proxy = environment_proxy_for(scheme, name);
  return proxy && hands_the_name_on(*proxy);
}

}  // namespace quaverlin::platform
