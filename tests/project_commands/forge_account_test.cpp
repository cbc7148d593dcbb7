// The git credentials of a stored forge account.

#include <gtest/gtest.h>

#include "projects/forge_account.hpp"

namespace quaverlin::projects {
namespace {

// Turns each stored account row into git credentials twice, directly and through the account's
// push-token lookup, and expects the same bitbucket_oauth flag from both.
TEST(ForgeAccountCredentials, OnlyABitbucketOAuthAccountUsesBitbucketsOAuthName) {
  struct Case {
    std::string forge_type;
    std::optional<std::string> refresh_token;
    bool bitbucket_oauth;
  };
  // The flag needs the exact lowercase type and a refresh token: "bitbucket" without a token and
  // "Bitbucket" with "r1" both give false.
  const std::vector<Case> cases{
      {"bitbucket", std::string("r1"), true}, {"bitbucket", std::nullopt, false}, {"github", std::string("r1"), false},
      {"gitlab", std::string("r1"), false},   {"Bitbucket", std::string("r1"), false},
  };
  for (const auto& c : cases) {
    db::ForgeToken row;
    row.hostname = "bitbucket.org";
    row.forge_type = c.forge_type;
    row.token = "tok-1";
    row.refresh_token = c.refresh_token;
    const environment::GitCredentials credentials = git_credentials_from_forge_token(row);
    EXPECT_EQ(credentials.bitbucket_oauth, c.bitbucket_oauth) << c.forge_type;
    EXPECT_EQ(credentials.host, "bitbucket.org");
    EXPECT_EQ(credentials.token, "tok-1");
    EXPECT_EQ(row.token, "tok-1") << "the account keeps its token";

    // The enum stays bitbucket even for the github row, which still expects false, so the flag
    // must follow the row's forge_type.
    const ForgeAccount account{row, config_records::ForgeType::bitbucket};
    const auto lookup = account.push_tokens();
    // Stops the test before the next line would dereference an empty result.
    ASSERT_TRUE(lookup("bitbucket.org"));
    EXPECT_EQ(lookup("bitbucket.org")->bitbucket_oauth, c.bitbucket_oauth);
    EXPECT_FALSE(lookup("evil.example")) << "the token goes to its own host only";
  }
}

}  // namespace
}  // namespace quaverlin::projects
