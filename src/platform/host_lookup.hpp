#pragma once

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quaverlin::platform {

// "localhost" and every name under it ("app.localhost", "gitlab.localhost.")
// are this machine: they resolve to the loopback addresses without asking
// DNS. The resolvers we link (glibc's, curl's) ask the DNS server first, so
// a slow or lossy one stalls requests to local domains and local servers for
// five seconds per lost answer.
[[nodiscard]] bool is_localhost_name(std::string_view host);

// getaddrinfo, except that localhost names give the loopback addresses
// (IPv6 and IPv4) without a DNS query.
[[nodiscard]] int lookup_host(const char* host, const char* port, const addrinfo& hints, addrinfo** found);

// lookup_host on a thread of its own, for a caller that must be able to stop
// waiting (the resolver's own time-out is 10-30 s when its server is gone).
// The thread shares this object, which holds the lookup's inputs and
// result, so a lookup given up on ends in its own time and frees what it
// found without touching the caller's memory.
class HostLookup {
 public:
  using Clock = std::chrono::steady_clock;
  [[nodiscard]] static std::shared_ptr<HostLookup> start(std::string host, std::string port, const addrinfo& hints);
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;
  ~HostLookup();

  // Whether the lookup has finished by `until`.
  [[nodiscard]] bool wait_until(Clock::time_point until);
  // Once finished: lookup_host's code, and its addresses, which the caller
  // then frees.
  [[nodiscard]] int take(addrinfo** found);

 private:
  HostLookup(std::string host, std::string port, const addrinfo& hints);
  void run();

  const std::string host_;
  const std::string port_;
  addrinfo hints_{};
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  int code_ = 0;
  addrinfo* found_ = nullptr;
};

// Takes the place of the system resolver under lookup_host (localhost names
// still give the loopback addresses), for a test whose name must resolve
// slowly or not at all; nullptr gives the system resolver back.
using HostResolver = int (*)(const char* host, const char* port, const addrinfo& hints, addrinfo** found);
void set_host_resolver_for_testing(HostResolver resolver);

}  // namespace quaverlin::platform
