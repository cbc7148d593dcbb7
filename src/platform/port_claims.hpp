#pragma once
// Session ports as the machine sees them. A port the program's own table
// holds free may still be taken: a foreign program listens on it, or another
// instance of the program (with its own data folders) handed it to one of its
// sessions. Listeners are found by trying to bind; the instances of one user
// tell each other which ports they hand out through claims, abstract Unix
// socket names that the kernel keeps unique and drops with the process.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/unique_fd.hpp"

namespace quaverlin::platform {

// Something on this machine listens on the TCP port (IPv4 or IPv6, any
// address). A port only lingering after closed connections counts as free.
bool is_tcp_port_listened(std::uint16_t port);

class PortClaims {
 public:
  // Instances with the same scope see each other's claims.
  explicit PortClaims(std::string scope);

  // True when this instance holds the claim on `port` (now or from before);
  // false when another instance of the scope holds it.
  bool claim(std::uint16_t port);
  // Gives up every claim outside `ports`.
  void keep_only(const std::set<std::uint16_t>& ports);

 private:
  std::string scope_;
  std::mutex mutex_;
  std::map<std::uint16_t, UniqueFd> held_;
};

// One user's instances on this machine: the user's runtime folder when there
// is one, else the user id.
std::string default_port_claim_scope();

}  // namespace quaverlin::platform
