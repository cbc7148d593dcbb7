#pragma once
// The names a request's `Host` may carry. A page of another site can make a
// browser send requests to this server under that site's own name (its DNS
// answer pointing here); refusing every name but this machine's own keeps
// such pages from reading anything. Allowed: loopback names and addresses,
// the machine's host name (also under ".local"), the addresses of its
// interfaces, and the names the caller adds. Interfaces come and go (a new
// network, a VPN), so an unknown name refreshes the machine's list, at most
// once a second, before it is refused.

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::web_remote {

class AllowedHosts {
 public:
  explicit AllowedHosts(std::vector<std::string> extra_names = {});

  // Whether a `Host` header value ("name", "name:port", "[v6]:port") names
  // this machine.
  bool allows(std::string_view host_header);

  // Whether the host of `value` (a `Host` value, or an origin's authority) is
  // one of the names the caller added, loopback names excepted: what the user
  // declared as this server's, never a name every local program shares.
  bool declares(std::string_view value) const;

  // The host part of a `Host` value, lower case, without port, brackets or a
  // final dot; empty when it is malformed.
  static std::string host_of(std::string_view host_header);

 private:
  bool known(const std::string& host) const;
  void refresh();

  std::set<std::string> extra_;
  std::mutex mutex_;
  std::set<std::string> own_;
  std::chrono::steady_clock::time_point refreshed_{};
};

// This machine's host name and the addresses of its interfaces (textual, as
// a URL carries them, without an IPv6 zone).
std::vector<std::string> own_host_names();

}  // namespace quaverlin::web_remote
