// The network check: its answers from a route table and a resolver of the
// test's own, the hosts it tries for the projects' remotes and proxies, and
// the check itself in a network of its own (a child process in new user and
// network namespaces: only the loopback device, up), with a default route of
// one family, of the other, only a route to 10.0.0.0/8, or none.

#include "startup/network_probe.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "platform/host_lookup.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::startup {
namespace {

using namespace std::chrono_literals;

// Stands in for the system resolver: each name answers with its one
// address at once, or not at all while it is held; any other name does not
// resolve.
struct FakeResolver {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::string, std::less<>> addresses;
  std::set<std::string, std::less<>> held;
  std::map<std::string, int, std::less<>> calls;
  int active = 0;

  static FakeResolver& instance() {
    static FakeResolver resolver;
    return resolver;
  }

  static int resolve(const char* host, const char* port, const addrinfo& hints, addrinfo** found) {
    auto& self = instance();
    std::unique_lock lock(self.mutex);
    ++self.calls[host];
    ++self.active;
    self.changed.notify_all();
    self.changed.wait(lock, [&] { return !self.held.contains(host); });
    --self.active;
    self.changed.notify_all();
    const auto address = self.addresses.find(host);
    if (address == self.addresses.end()) return EAI_NONAME;
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return ::getaddrinfo(address->second.c_str(), port, &numeric, found);
  }

  void hold(const std::string& name) {
    const std::lock_guard lock(mutex);
    held.insert(name);
  }
  int calls_of(const std::string& name) {
    const std::lock_guard lock(mutex);
    return calls[name];
  }
  // Waits until `count` lookups of `name` have reached the resolver; false
  // when none comes in a minute.
  bool wait_for_calls(const std::string& name, int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 1min, [&] { return calls[name] >= count; });
  }
  // Lets every held lookup answer and waits until each has.
  void release() {
    std::unique_lock lock(mutex);
    held.clear();
    changed.notify_all();
    changed.wait(lock, [&] { return active == 0; });
  }
  void reset() {
    release();
    const std::lock_guard lock(mutex);
    addresses.clear();
    calls.clear();
  }
};

class NetworkProbeFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver().reset();
    resolver().addresses = {{"proxy.corp", "10.0.0.1"}, {"gitlab.corp", "10.20.0.7"}, {"v6.corp", "fd00::7"}};
    platform::set_host_resolver_for_testing(&FakeResolver::resolve);
  }
  void TearDown() override {
    resolver().release();
    platform::set_host_resolver_for_testing(nullptr);
  }
  static FakeResolver& resolver() { return FakeResolver::instance(); }
};

// A route check that knows only the addresses of `routes`, and counts what it
// was asked.
NetworkProbe::RouteCheck routes_to(std::set<std::string> routes, std::shared_ptr<int> asked = nullptr) {
  return [routes = std::move(routes), asked](int, std::string_view address) {
    if (asked) ++*asked;
    return routes.contains(std::string(address));
  };
}

TEST_F(NetworkProbeFallback, WithoutAPublicRouteAProxyOrRemoteHostWithARouteIsOnline) {
  struct Case {
    const char* name;
    std::set<std::string> routes;
    std::vector<std::string> hosts;
    bool online;
    bool hosts_asked;
    std::vector<std::string> looked_up;
  };
  const Case cases[] = {
      {"public IPv4 route", {"1.1.1.1"}, {"proxy.corp"}, true, false, {}},
      {"public IPv6 route", {"2606:4700:4700::1111"}, {"proxy.corp"}, true, false, {}},
      {"nothing routed", {}, {"proxy.corp", "gitlab.corp", "10.3.0.1"}, false, true, {"proxy.corp", "gitlab.corp"}},
      {"no hosts", {"10.0.0.1"}, {}, false, true, {}},
      {"proxy name with a route", {"10.0.0.1"}, {"proxy.corp"}, true, true, {"proxy.corp"}},
      {"remote name with a route", {"10.20.0.7"}, {"proxy.corp", "GitLab.Corp."}, true, true,
       {"proxy.corp", "gitlab.corp"}},
      {"IPv6 name with a route", {"fd00::7"}, {"v6.corp"}, true, true, {"v6.corp"}},
      {"address with a route, no lookup", {"10.3.0.1"}, {"gitlab.corp", "10.3.0.1"}, true, true, {}},
      {"IPv6 address in brackets", {"fd00::9"}, {"[fd00::9]"}, true, true, {}},
      {"name that does not resolve", {"10.0.0.1", "10.20.0.7"}, {"gone.corp"}, false, true, {"gone.corp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver().reset();
    resolver().addresses = {{"proxy.corp", "10.0.0.1"}, {"gitlab.corp", "10.20.0.7"}, {"v6.corp", "fd00::7"}};
    NetworkProbe probe(routes_to(c.routes));
    bool asked = false;
    // A bound no lookup here comes near: each answers at once.
    EXPECT_EQ(probe.online([&] { asked = true; return c.hosts; }, 5min), c.online);
    EXPECT_EQ(asked, c.hosts_asked);
    for (const auto& name : c.looked_up) EXPECT_EQ(resolver().calls_of(name), 1) << name;
    EXPECT_EQ(resolver().calls_of("10.3.0.1"), 0);
    EXPECT_EQ(resolver().calls_of("fd00::9"), 0);
  }
}

// A resolver that does not answer costs a check no more than its bound and
// is not asked again while it hangs; the addresses of the name's last
// answer serve meanwhile, and a late answer serves the next check.
TEST_F(NetworkProbeFallback, ALookupThatDoesNotAnswerIsOfflineWithinTheBoundAndItsLateAnswerIsUsed) {
  const std::vector<std::string> hosts = {"gitlab.corp"};
  NetworkProbe probe(routes_to({"10.20.0.7"}));
  resolver().hold("gitlab.corp");
  EXPECT_FALSE(probe.online([&] { return hosts; }, 10ms));
  ASSERT_TRUE(resolver().wait_for_calls("gitlab.corp", 1));
  EXPECT_FALSE(probe.online([&] { return hosts; }, 10ms));
  EXPECT_EQ(resolver().calls_of("gitlab.corp"), 1) << "no second lookup while the first hangs";

  resolver().release();
  EXPECT_TRUE(probe.online([&] { return hosts; }, 5min));

  // The next lookup hangs: the answer of the last one serves.
  resolver().hold("gitlab.corp");
  EXPECT_TRUE(probe.online([&] { return hosts; }, 10ms));
  ASSERT_TRUE(resolver().wait_for_calls("gitlab.corp", 2));
  EXPECT_TRUE(probe.online([&] { return hosts; }, 10ms));
  EXPECT_EQ(resolver().calls_of("gitlab.corp"), 2);
}

// The hosts tried beyond the public addresses: the environment's proxy for
// HTTPS (curl's variables, read by the program's own rules), git's proxy of
// an HTTPS remote, then the remotes' hosts; each once.
TEST(NetworkCheckHosts, AreTheProxiesOfHttpsThenTheRemotesHosts) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<RemoteReach> remotes;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"no proxy", {}, {{"https://github.com/team/app.git", std::nullopt}}, {"github.com"}},
      {"https_proxy with credentials",
       {{"https_proxy", "http://user:secret@proxy.corp:3128/"}},
       {{"git@github.com:team/app.git", std::nullopt}, {"https://gitlab.corp/team/app.git", std::nullopt}},
       {"proxy.corp", "github.com", "gitlab.corp"}},
      {"HTTPS_PROXY without a scheme", {{"HTTPS_PROXY", "proxy.corp:3128"}}, {}, {"proxy.corp"}},
      {"all_proxy, SOCKS to an IPv6 address", {{"ALL_PROXY", "socks5h://[fd00::3]:1080"}}, {}, {"fd00::3"}},
      {"git's proxy of an HTTPS remote",
       {},
       {{"https://gitlab.corp/team/app.git", "http://gitproxy.corp:8080"}},
       {"gitproxy.corp", "gitlab.corp"}},
      {"git's proxy of an SSH remote is not used",
       {},
       {{"ssh://git@gitlab.corp/team/app.git", "http://gitproxy.corp:8080"}},
       {"gitlab.corp"}},
      {"a remote no_proxy names is reached directly",
       {{"https_proxy", "http://proxy.corp:3128"}, {"no_proxy", "gitlab.corp,github.com"}},
       {{"https://gitlab.corp/team/app.git", std::nullopt}},
       {"gitlab.corp"}},
      {"each host once, local remotes none",
       {},
       {{"https://gitlab.corp/a.git", std::nullopt},
        {"git@gitlab.corp:b.git", std::nullopt},
        {"/srv/git/c.git", std::nullopt},
        {"", std::nullopt}},
       {"gitlab.corp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"}) {
      env.set(name, std::nullopt);
    }
    for (const auto& [name, value] : c.env) env.set(name, value);
    EXPECT_EQ(network_check_hosts(c.remotes), c.hosts);
  }
}

enum class Route { none, ipv4, ipv6, internal };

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
  if (route == Route::ipv4 || route == Route::internal) {
    rtentry entry{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&entry.rt_dst);
    dst->sin_family = AF_INET;
    auto* mask = reinterpret_cast<sockaddr_in*>(&entry.rt_genmask);
    mask->sin_family = AF_INET;
    if (route == Route::internal) {
      dst->sin_addr.s_addr = htonl(0x0A000000);
      mask->sin_addr.s_addr = htonl(0xFF000000);
    }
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

// The check's answer in such a network, trying `hosts` (addresses: the
// child looks up no name) when no public address has a route; none where
// the system makes no such network.
std::optional<bool> online_with(Route route, const std::vector<std::string>& hosts = {}) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 || !set_up_network(route)) ::_exit(kNoNamespace);
    if (hosts.empty()) ::_exit(is_network_online() ? 0 : 1);
    NetworkProbe probe;
    ::_exit(probe.online([&] { return hosts; }) ? 0 : 1);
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

// A network with no default route, only one to 10.0.0.0/8 (a company's):
// offline by the public addresses alone, online through a proxy or a remote
// there.
TEST(NetworkProbe, AnInternalRouteToTheProxyOrARemoteIsOnline) {
  const struct {
    const char* name;
    const char* https_proxy;
    std::vector<RemoteReach> remotes;
    bool online;
  } cases[] = {
      {"nothing there", nullptr, {{"https://github.com/team/app.git", std::nullopt}}, false},
      {"proxy there", "http://10.0.0.1:3128", {}, true},
      {"proxy elsewhere", "http://192.0.2.1:3128", {}, false},
      {"remote there", nullptr, {{"https://10.20.0.7/team/app.git", std::nullopt}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env.set(name, std::nullopt);
    }
    if (c.https_proxy != nullptr) env.set("https_proxy", c.https_proxy);
    auto hosts = network_check_hosts(c.remotes);
    // Names are left to the table above: the child looks up none.
    std::erase_if(hosts, [](const std::string& host) {
      in6_addr bytes{};
      return ::inet_pton(AF_INET, host.c_str(), &bytes) != 1 && ::inet_pton(AF_INET6, host.c_str(), &bytes) != 1;
    });
    hosts.push_back("192.0.2.9");  // never empty: an address outside
    const auto online = online_with(Route::internal, hosts);
    if (!online) GTEST_SKIP() << "no network namespace of its own here";
    EXPECT_EQ(*online, c.online);
  }
}

}  // namespace
}  // namespace quaverlin::startup
