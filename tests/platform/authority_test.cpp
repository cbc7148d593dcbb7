// One reading of "host:port" for every caller: IPv6 in brackets, the port
// optional, a user part split off or refused, everything else an error in
// words.

#include "platform/authority.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quaverlin::platform {
namespace {

TEST(Authority, ReadsHostPortAndUserOrSaysWhyNot) {
  struct Case {
    std::string authority;
    AuthorityForm form;
    std::optional<Authority> parts;  // none: refused with `error`
    std::string error;
  };
  const AuthorityForm strict{};
  const AuthorityForm proxy{.user_info = true, .empty_port = true};
  const std::vector<Case> cases{
      {"example.com", strict, Authority{std::nullopt, "example.com", std::nullopt}, ""},
      {"example.com:8443", strict, Authority{std::nullopt, "example.com", 8443}, ""},
      {"[::1]:8080", strict, Authority{std::nullopt, "::1", 8080}, ""},
      {"[fd00::2]", strict, Authority{std::nullopt, "fd00::2", std::nullopt}, ""},
      {"127.0.0.1:1", strict, Authority{std::nullopt, "127.0.0.1", 1}, ""},
      {"h:65535", strict, Authority{std::nullopt, "h", 65535}, ""},
      {"u%40corp:p%3Ass@proxy:3128", proxy, Authority{"u%40corp:p%3Ass", "proxy", 3128}, ""},
      {"a@b@[fd00::1]", proxy, Authority{"a@b", "fd00::1", std::nullopt}, ""},
      {"proxy:", proxy, Authority{std::nullopt, "proxy", std::nullopt}, ""},
      {"proxy:", strict, std::nullopt, "has an empty port"},
      {"user@proxy:3128", strict, std::nullopt, "names a user"},
      {"", strict, std::nullopt, "has no host"},
      {":80", strict, std::nullopt, "has no host"},
      {"user@", proxy, std::nullopt, "has no host"},
      {"[]:80", strict, std::nullopt, "has no host"},
      {"h:0", strict, std::nullopt, "has a port outside 1 to 65535"},
      {"h:65536", strict, std::nullopt, "has a port outside 1 to 65535"},
      {"h:123456", strict, std::nullopt, "has a port that is no number"},
      {"h:+81", strict, std::nullopt, "has a port that is no number"},
      {"h:8o", strict, std::nullopt, "has a port that is no number"},
      {"h:https", strict, std::nullopt, "has a port that is no number"},
      {"[::1", strict, std::nullopt, "has an unclosed [ in its host"},
      {"[::1]x", strict, std::nullopt, "has text after its host"},
      {"[::1]80", strict, std::nullopt, "has text after its host"},
      {"::1", strict, std::nullopt, "has an IPv6 address without brackets"},
      {"fd00::1:80", strict, std::nullopt, "has an IPv6 address without brackets"},
      {"a]b:80", strict, std::nullopt, "has a stray bracket"},
  };
  for (const auto& c : cases) {
    const auto parts = parse_authority(c.authority, c.form);
    if (!c.parts) {
      ASSERT_FALSE(parts) << c.authority;
      EXPECT_EQ(parts.error(), c.error) << c.authority;
      continue;
    }
    ASSERT_TRUE(parts) << c.authority << ": " << parts.error();
    EXPECT_EQ(parts->user_info, c.parts->user_info) << c.authority;
    EXPECT_EQ(parts->host, c.parts->host) << c.authority;
    EXPECT_EQ(parts->port, c.parts->port) << c.authority;
  }
}

// The written form is the one read back: IPv6 in brackets, the port only
// when there is one.
TEST(Authority, WritesWhatItReadsBack) {
  struct Case {
    std::string host;
    std::optional<std::uint16_t> port;
    std::string authority;
  };
  const std::vector<Case> cases{
      {"example.com", 8443, "example.com:8443"},
      {"example.com", std::nullopt, "example.com"},
      {"127.0.0.1", 80, "127.0.0.1:80"},
      {"::1", 8443, "[::1]:8443"},
      {"fd00::2", std::nullopt, "[fd00::2]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_authority(c.host, c.port), c.authority) << c.host;
    const auto back = parse_authority(c.authority);
    ASSERT_TRUE(back) << c.authority << ": " << back.error();
    EXPECT_EQ(back->host, c.host) << c.authority;
    EXPECT_EQ(back->port, c.port) << c.authority;
  }
}

}  // namespace
}  // namespace quaverlin::platform
