/*
 * Resolves host names: localhost names get the loopback addresses, and others go to the test
 * resolver when one is set, else to getaddrinfo. A HostLookup does this on a detached thread that
 * shares ownership of the object, so a caller may stop waiting and drop it at any moment. The
 * thread publishes its result under the mutex and wakes the waiter; addresses not taken by then
 * are freed with the object.
 */
#include "platform/host_lookup.hpp"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

namespace quaverlin::platform {
namespace {

std::atomic<HostResolver> g_test_resolver{nullptr};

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
  // The suffix counts only as a whole label with something before it: "app.localhost" has its dot
  // at index 13 - 9 - 1 = 3 and passes, while "mylocalhost" has no dot there and ".localhost" is
  // too short at 10 characters.
  return host.size() == kName.size() || (host.size() > kName.size() + 1 && host[host.size() - kName.size() - 1] == '.');
}

int lookup_host(const char* host, const char* port, const addrinfo& hints, addrinfo** found) {
  if (host != nullptr && is_localhost_name(host)) {
    // No node and no AI_PASSIVE: the loopback addresses of each family.
    addrinfo loopback = hints;
    // Without a node, AI_PASSIVE would give the wildcard address, and AI_CANONNAME would make
    // getaddrinfo fail.
    loopback.ai_flags &= ~(AI_PASSIVE | AI_CANONNAME);
    return ::getaddrinfo(nullptr, port, &loopback, found);
  }
  if (const HostResolver resolver = g_test_resolver.load()) return resolver(host, port, hints, found);
  return ::getaddrinfo(host, port, &hints, found);
}

HostLookup::HostLookup(std::string host, std::string port, const addrinfo& hints)
    : host_(std::move(host)), port_(std::move(port)) {
  // The hints' lists are empty by rule; only their choices are kept.
  hints_.ai_flags = hints.ai_flags;
  hints_.ai_family = hints.ai_family;
  hints_.ai_socktype = hints.ai_socktype;
  hints_.ai_protocol = hints.ai_protocol;
}

HostLookup::~HostLookup() {
  if (found_ != nullptr) ::freeaddrinfo(found_);
}

std::shared_ptr<HostLookup> HostLookup::start(std::string host, std::string port, const addrinfo& hints) {
  std::shared_ptr<HostLookup> lookup(new HostLookup(std::move(host), std::move(port), hints));
  try {
    std::thread([lookup] { lookup->run(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the lookup runs here, unbounded as before.
    lookup->run();
  }
  return lookup;
}

void HostLookup::run() {
  addrinfo* found = nullptr;
  // Resolved before locking, since wait_until needs the mutex again to return at its deadline.
  const int code = lookup_host(host_.c_str(), port_.c_str(), hints_, &found);
  const std::lock_guard lock(mutex_);
  code_ = code;
  found_ = found;
  done_ = true;
  finished_.notify_all();
}

bool HostLookup::wait_until(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  return finished_.wait_until(lock, until, [&] { return done_; });
}

// Ownership moves to the caller, so a second call gives a null list with the same code.
int HostLookup::take(addrinfo** found) {
  const std::lock_guard lock(mutex_);
  *found = std::exchange(found_, nullptr);
  return code_;
}

void set_host_resolver_for_testing(HostResolver resolver) { g_test_resolver = resolver; }

}  // namespace quaverlin::platform
