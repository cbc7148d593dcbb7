#include "sandbox/proxy_policy.hpp"

#include <gtest/gtest.h>

namespace quaverlin::sandbox {
namespace {

TEST(ProxyPolicy, AllowListMatchesNamesAndTheirSubdomainsOnly) {
  const std::vector<std::string> hosts{"pkg.example."};
  EXPECT_TRUE(host_matches_allow_list("pkg.example", hosts));
  EXPECT_TRUE(host_matches_allow_list("PKG.example", hosts));
  EXPECT_TRUE(host_matches_allow_list("files.pkg.example.", hosts));
  EXPECT_FALSE(host_matches_allow_list("pkg.example.evil.test", hosts));
  EXPECT_FALSE(host_matches_allow_list("evilpkg.example", hosts));
  EXPECT_FALSE(host_matches_allow_list("example", hosts));
  EXPECT_FALSE(host_matches_allow_list("pkg.example", {}));
  EXPECT_FALSE(host_matches_allow_list("anything", {"", "."}));
}

TEST(ProxyPolicy, LoopbackNamesAreExact) {
  EXPECT_TRUE(host_is_loopback("localhost"));
  EXPECT_TRUE(host_is_loopback("127.0.0.1"));
  EXPECT_TRUE(host_is_loopback("::1"));
  EXPECT_FALSE(host_is_loopback("LOCALHOST"));
  EXPECT_FALSE(host_is_loopback("127.0.0.2"));
}

TEST(ProxyPolicy, SplitsAuthoritiesAndTargets) {
  using P = std::pair<std::string, std::uint16_t>;
  EXPECT_EQ(split_host_port("[::1]:8080", 80), (P{"::1", 8080}));
  EXPECT_EQ(split_host_port("[::1]", 443), (P{"::1", 443}));
  EXPECT_EQ(split_host_port("example.com:+81", 80), (P{"example.com", 81}));
  EXPECT_EQ(split_host_port("example.com:99999", 80), (P{"example.com", 80}));
  EXPECT_EQ(split_host_port("example.com:", 443), (P{"example.com", 443}));
  EXPECT_EQ(split_host_port("example.com", 443), (P{"example.com", 443}));
  using U = std::pair<std::string, std::string>;
  EXPECT_EQ(split_proxy_uri("http://a.test:8080/x?y"), (U{"a.test:8080", "/x?y"}));
  EXPECT_EQ(split_proxy_uri("https://a.test"), (U{"a.test", "/"}));
}

TEST(ProxyPolicy, TokensAreFreshPerRegistrationAndEmptyOnesRefused) {
  ProxyRegistry registry;
  EXPECT_FALSE(registry.find_token(""));
  const std::string first = registry.register_session("s1", {.allowed_hosts = {"one.example"}});
  registry.register_session("s2", {.allowed_hosts = {"two.example"}});
  EXPECT_EQ(first.size(), 36u);
  // An empty token reaches nothing, even with sessions registered.
  EXPECT_FALSE(registry.find_token(""));
  auto one = registry.find_token(first);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->policy.allowed_hosts, std::vector<std::string>{"one.example"});
  const std::string second = registry.register_session("s1", {});
  EXPECT_NE(first, second);
  EXPECT_FALSE(registry.find_token(first));
  EXPECT_TRUE(registry.find_token(second));
  registry.unregister_session("s1");
  EXPECT_FALSE(registry.find_token(second));
  registry.unregister_session("unknown");
}

}  // namespace
}  // namespace quaverlin::sandbox
