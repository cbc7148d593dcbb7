// The proxy the program's environment names for a request, as curl picks it.

#include "platform/environment_proxy.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace quaverlin::platform {
namespace {

TEST(EnvironmentProxy, TheProxyIsTheFirstVariableThatAppliesUnlessNoProxyNamesTheHost) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> variables;
    std::string scheme;
    std::optional<std::string> proxy;
  };
  const std::vector<Case> cases{
      {{}, "https", std::nullopt},
      {{{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}}, "https", "http://a:1"},
      {{{"HTTPS_PROXY", "http://b:1"}}, "https", "http://b:1"},
      {{{"HTTP_PROXY", "http://b:1"}}, "http", std::nullopt},  // curl reads only http_proxy
      {{{"https_proxy", "http://a:1"}}, "http", std::nullopt},
      {{{"all_proxy", "socks5h://c:1"}}, "http", "socks5h://c:1"},
      {{{"https_proxy", ""}, {"all_proxy", "http://c:1"}}, "https", std::nullopt},  // set empty: no proxy
      {{{"https_proxy", "http://a:1"}, {"no_proxy", "other.test, .Example.Test"}}, "https", std::nullopt},
      {{{"https_proxy", "http://a:1"}, {"NO_PROXY", "*"}}, "https", std::nullopt},
      {{{"https_proxy", "http://a:1"}, {"no_proxy", "example"}}, "https", "http://a:1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    quaverlin::testing::ScopedEnv env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      env.set(name, std::nullopt);
    }
    for (const auto& [name, value] : cases[i].variables) env.set(name, value);
    EXPECT_EQ(environment_proxy_for(cases[i].scheme, "api.example.test"), cases[i].proxy) << i;
  }
}

// This machine's own names and addresses are reached directly whatever the
// variables say: a proxy would reach its own machine's loopback.
TEST(EnvironmentProxy, ThisMachinesNamesAndAddressesTakeNoProxy) {
  quaverlin::testing::ScopedEnv env;
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.set(name, std::nullopt);
  env.set("https_proxy", "http://a:1");
  env.set("http_proxy", "http://a:1");
  for (const char* host : {"localhost", "LOCALHOST.", "app.localhost", "127.0.0.1", "127.9.8.7", "::1", "[::1]",
                           "::ffff:127.0.0.1"}) {
    EXPECT_EQ(environment_proxy_for("https", host), std::nullopt) << host;
    EXPECT_EQ(environment_proxy_for("http", host), std::nullopt) << host;
  }
  for (const char* host : {"localhost.example.test", "notlocalhost", "128.0.0.1", "::2", "10.0.0.1"}) {
    EXPECT_EQ(environment_proxy_for("https", host), "http://a:1") << host;
  }
}

// A no_proxy entry may name a network, as curl reads it: an address in it
// is reached directly, a name never matches one.
TEST(EnvironmentProxy, ANoProxyNetworkHoldsItsAddresses) {
  quaverlin::testing::ScopedEnv env;
  env.set("NO_PROXY", std::nullopt);
  env.set("https_proxy", "http://a:1");
  env.set("no_proxy", "10.0.0.0/8, 192.168.4.0/22,fd00::/8, 172.16.0.1/40, 172.17.0.0/x");
  const std::vector<std::pair<std::string, bool>> cases{
      {"10.1.2.3", true},       {"11.0.0.1", false},      {"192.168.7.255", true}, {"192.168.8.0", false},
      {"[fd12::1]", true},      {"fd12::1", true},        {"fe80::1", false},      {"172.16.0.1", false},
      {"172.17.0.1", false},    {"ten.example.test", false},
  };
  for (const auto& [host, direct] : cases) {
    EXPECT_EQ(environment_proxy_for("https", host), direct ? std::nullopt : std::optional<std::string>("http://a:1"))
        << host;
  }
}

}  // namespace
}  // namespace quaverlin::platform
