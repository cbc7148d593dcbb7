/*
 * Pins down the rules that decide which hosts a sandboxed session may reach and which token speaks
 * for it. The host checks are plain functions tried on literal names, one rule per test. The
 * registry test is stateful and its order matters: a token is looked up before, during and after
 * its session's registration.
 */
#include "sandbox/proxy_policy.hpp"

#include <gtest/gtest.h>

namespace quaverlin::sandbox {
namespace {

TEST(ProxyPolicy, AllowListMatchesNamesAndTheirSubdomainsOnly) {
  const std::vector<std::string> hosts{"pkg.example."};
  EXPECT_TRUE(host_matches_allow_list("pkg.example", hosts));
  EXPECT_TRUE(host_matches_allow_list("PKG.example", hosts));
  EXPECT_TRUE(host_matches_allow_list("files.pkg.example.", hosts));
  // A match has to end the name and begin at a label: "evilpkg.example" ends in "pkg.example" but
  // has no dot before it.
  EXPECT_FALSE(host_matches_allow_list("pkg.example.evil.test", hosts));
  EXPECT_FALSE(host_matches_allow_list("evilpkg.example", hosts));
  EXPECT_FALSE(host_matches_allow_list("example", hosts));
  EXPECT_FALSE(host_matches_allow_list("pkg.example", {}));
  // Entries with no label match nothing; taken as a bare suffix, an empty one would fit every
  // host.
  EXPECT_FALSE(host_matches_allow_list("anything", {"", "."}));
}

// What is matched against the allow-list is what the resolver reads.
TEST(ProxyPolicy, OnlyNamesAndAddressesAHostCanHaveAreWellFormed) {
  using namespace std::string_literals;
  std::string longest;  // 253 bytes
  // Three labels of 63 bytes plus their dots make 192, and 61 more make 253. A final dot is still
  // accepted, while one more "d" fails on total length alone, its label being only 62.
  for (const char c : {'a', 'b', 'c'}) longest.append(63, c).push_back('.');
  longest.append(61, 'd');
  const std::string well_formed[] = {"pkg.example",      "Files_1.PKG-x.example.", "127.1", "::1",
                                     "::ffff:127.0.0.1", "localhost",              longest, longest + "."};
  for (const auto& host : well_formed) EXPECT_TRUE(host_is_well_formed(host)) << host;
  // The s suffix keeps the embedded NUL; without it the string would end at "evil.test", a
  // well-formed name.
  const std::string malformed[] = {"evil.test\0.pkg.example"s, "evil.test\n.pkg.example", "evil .pkg.example",
                                   "evil\x7f.pkg.example",     "caf\xc3\xa9.example",      "a@pkg.example",
                                   "a/b.example",              "",                         ".",
                                   "a..example",               ".pkg.example",             "pkg.example..",
                                   longest + "d",              std::string(64, 'a') + ".example",
                                   "::1%lo",                   ":::",                      "[::1]"};
  for (const auto& host : malformed) EXPECT_FALSE(host_is_well_formed(host)) << host;
}

TEST(ProxyPolicy, LoopbackNamesAreExact) {
  EXPECT_TRUE(host_is_loopback("localhost"));
  EXPECT_TRUE(host_is_loopback("127.0.0.1"));
  EXPECT_TRUE(host_is_loopback("::1"));
  // Unlike allow-list matching, this comparison is case-sensitive.
  EXPECT_FALSE(host_is_loopback("LOCALHOST"));
  EXPECT_FALSE(host_is_loopback("127.0.0.2"));
}

TEST(ProxyPolicy, SplitsProxyTargets) {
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
  // Registering "s1" again replaces its token, so the first one stops resolving at once.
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
