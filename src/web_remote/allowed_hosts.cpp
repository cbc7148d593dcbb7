/*
 * Decides whether a Host value names this machine: host_of reduces it to a bare lower-case host,
 * which is then compared with the loopback forms, the caller's names and a cached list of the
 * machine's own names. The cached list is rebuilt only when a name is missing from it. The mutex
 * covers that list and the time of its last rebuild. The caller's names are filled in by the
 * constructor and only read afterwards, so declares takes no lock.
 */
#include "web_remote/allowed_hosts.hpp"
#include "text/ascii_case.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/address.hpp>

namespace quaverlin::web_remote {

namespace {

constexpr auto kRefreshInterval = std::chrono::seconds(1);

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  // Ordinary names end up here too: text that does not parse as an address is simply not loopback.
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

}  // namespace

std::vector<std::string> own_host_names() {
  std::vector<std::string> names;
  std::array<char, 256> host{};
  // One byte is held back so the zeroed array still ends in '\0' when a long name is cut short.
  if (::gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') {
    const std::string name = text::ascii_lowercase(host.data());
    names.push_back(name);
    if (name.find('.') == std::string::npos) names.push_back(name + ".local");
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return names;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      names.push_back(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)).to_string());
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes{};
      // Only the address bytes are copied, not the scope id, so the text has no "%eth0" ending,
      // which host_of would refuse in a Host value.
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
      names.push_back(boost::asio::ip::address_v6(bytes).to_string());
    }
  }
  ::freeifaddrs(list);
  return names;
}

AllowedHosts::AllowedHosts(std::vector<std::string> extra_names) {
  for (const auto& name : extra_names) {
    // Names are stored in the form lookups use: "Example.org:8443" becomes "example.org", and a
    // malformed name is dropped.
    if (auto host = host_of(name); !host.empty()) extra_.insert(std::move(host));
  }
}

std::string AllowedHosts::host_of(std::string_view value) {
  std::string_view host = value;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return {};
    // After the bracket only a port may follow: "[::1]:8080" gives "::1", while "[::1]x" is
    // malformed.
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return {};
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // One colon: a port follows. More than one without brackets is malformed.
    if (host.find(':') != colon) return {};
    host = host.substr(0, colon);
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return {};
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_';
    if (!ok) return {};
  }
  return text::ascii_lowercase(host);
}

bool AllowedHosts::declares(std::string_view value) const {
  const std::string host = host_of(value);
  return !host.empty() && !is_loopback(host) && extra_.contains(host);
}

bool AllowedHosts::known(const std::string& host) const { return own_.contains(host) || extra_.contains(host); }

void AllowedHosts::refresh() {
  own_.clear();
  for (auto& name : own_host_names()) own_.insert(std::move(name));
  refreshed_ = std::chrono::steady_clock::now();
}

bool AllowedHosts::allows(std::string_view host_header) {
  const std::string host = host_of(host_header);
  if (host.empty()) return false;
  if (is_loopback(host)) return true;
  // The lock stays held through the rebuild, so a second thread with an unknown name waits and
  // then reads the fresh list instead of scanning the interfaces again.
  std::lock_guard lock(mutex_);
  if (known(host)) return true;
  if (std::chrono::steady_clock::now() - refreshed_ < kRefreshInterval) return false;
  refresh();
  return known(host);
}

}  // namespace quaverlin::web_remote
