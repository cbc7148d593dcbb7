// The token registry: what a token speaks for, and when it stops working.
#include <gtest/gtest.h>

#include "mcp_auth/session_tokens.hpp"

namespace quaverlin::mcp_auth {
namespace {

TEST(SessionTokens, IssueLookupReissueAndRevoke) {
  SessionTokenRegistry tokens;
  const auto first = tokens.issue("s1");
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(tokens.lookup(first), TokenHolder{std::string("s1")});
  const auto other = tokens.issue("s2");
  EXPECT_NE(other, first);
  EXPECT_EQ(tokens.lookup(other), TokenHolder{std::string("s2")});
  // A new token for the session retires its old one.
  const auto second = tokens.issue("s1");
  EXPECT_FALSE(tokens.lookup(first));
  EXPECT_EQ(tokens.lookup(second), TokenHolder{std::string("s1")});
  tokens.revoke("s1");
  EXPECT_FALSE(tokens.lookup(second));
  EXPECT_EQ(tokens.session_count(), 1u);
  EXPECT_FALSE(tokens.lookup(""));
  EXPECT_FALSE(tokens.lookup(other.substr(0, 63)));
}

TEST(SessionTokens, InstallationTokenSpeaksForNoSession) {
  SessionTokenRegistry tokens;
  EXPECT_FALSE(tokens.set_installation_token("short"));
  const auto install = new_token();
  EXPECT_TRUE(tokens.set_installation_token(install));
  EXPECT_EQ(tokens.lookup(install), TokenHolder{});
  EXPECT_FALSE(tokens.lookup(new_token()));
}

}  // namespace
}  // namespace quaverlin::mcp_auth
