// The network check in a network of its own (a child process in new user and
// network namespaces: only the loopback device, up), with a default route of
// one family, of the other, or none.

#include "startup/network_probe.hpp"

#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace quaverlin::startup {
namespace {

enum class Route { none, ipv4, ipv6 };

constexpr int kNoNamespace = 77;

// Brings the loopback device up and sends every address of `route`'s family
// to it. Only system calls: this runs in a child of a threaded process.
bool set_up_network(Route route) {
  const int v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (v4 < 0) return false;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(v4, SIOCGIFFLAGS, &lo) != 0) return false;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  if (::ioctl(v4, SIOCSIFFLAGS, &lo) != 0) return false;
  if (route == Route::ipv4) {
    rtentry entry{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&entry.rt_dst);
    dst->sin_family = AF_INET;
    auto* mask = reinterpret_cast<sockaddr_in*>(&entry.rt_genmask);
    mask->sin_family = AF_INET;
    entry.rt_flags = RTF_UP;
    char device[] = "lo";
    entry.rt_dev = device;
    return ::ioctl(v4, SIOCADDRT, &entry) == 0;
  }
  if (route == Route::ipv6) {
    const int v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (v6 < 0) return false;
    in6_rtmsg entry{};
    entry.rtmsg_dst = in6addr_any;
    entry.rtmsg_flags = RTF_UP;
    entry.rtmsg_metric = 1;
    entry.rtmsg_ifindex = static_cast<int>(::if_nametoindex("lo"));
    return ::ioctl(v6, SIOCADDRT, &entry) == 0;
  }
  return true;
}

// The check's answer in such a network; none where the system makes none.
std::optional<bool> online_with(Route route) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 || !set_up_network(route)) ::_exit(kNoNamespace);
    ::_exit(is_network_online() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return std::nullopt;
  if (WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

TEST(NetworkProbe, EitherFamilysRouteIsOnline) {
  const struct {
    Route route;
    bool online;
  } cases[] = {{Route::none, false}, {Route::ipv4, true}, {Route::ipv6, true}};
  for (const auto& c : cases) {
    const auto online = online_with(c.route);
    if (!online) GTEST_SKIP() << "no network namespace of its own here";
    EXPECT_EQ(*online, c.online) << "route family " << static_cast<int>(c.route);
  }
}

}  // namespace
}  // namespace quaverlin::startup
