/*
 * Checks which names count as the local machine, then what a lookup of such a name returns. The
 * lookups are reduced to a set of "address port" texts, so the order of the results and repeated
 * entries do not matter.
 */
#include "platform/host_lookup.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quaverlin::platform {
namespace {

TEST(HostLookup, LocalhostAndTheNamesUnderItAreTheMachine) {
  for (const char* name : {"localhost", "LocalHost", "localhost.", "app.localhost", "gitlab.localhost.", "a.b.LOCALHOST"}) {
    EXPECT_TRUE(is_localhost_name(name)) << name;
  }
  // Near misses: an empty label before or after the name, localhost as a mere suffix or first
  // label, and a loopback address, which is not a name.
  for (const char* name : {"", ".", "localhost..", ".localhost", "notlocalhost", "localhost.example.com", "127.0.0.1",
                           "host", "localhos"}) {
    EXPECT_FALSE(is_localhost_name(name)) << name;
  }
}

std::set<std::string> addresses(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A failed expectation does not leave this function, so found may still be null below; the loop
  // and the release both allow for that.
  EXPECT_EQ(lookup_host(host, "8443", hints, &found), 0) << host;
  std::set<std::string> out;
  for (const addrinfo* p = found; p != nullptr; p = p->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = p->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr);
    const int port = ntohs(p->ai_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_port);
    out.insert(std::string(::inet_ntop(p->ai_family, raw, text, sizeof text)) + " " + std::to_string(port));
  }
  if (found != nullptr) ::freeaddrinfo(found);
  return out;
}

TEST(HostLookup, ALocalDomainGivesTheLoopbackAddressesAndOtherNamesGoToTheResolver) {
  const std::set<std::string> local = addresses("preview.app.localhost");
  EXPECT_TRUE(local.contains("127.0.0.1 8443")) << ::testing::PrintToString(local);
  for (const auto& address : local) EXPECT_TRUE(address == "127.0.0.1 8443" || address == "::1 8443") << address;
  // Exact equality shows that this address is kept and not swapped for 127.0.0.1.
  EXPECT_EQ(addresses("127.0.0.2"), std::set<std::string>{"127.0.0.2 8443"});
}

}  // namespace
}  // namespace quaverlin::platform
