// A session's branch name stored by an older version, before names were
// checked where they come in, is checked again by the publish itself: one
// git reads as another branch (a NUL ends it there) or that holds the
// program's own records is refused before anything reaches origin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "substrate/held_push_origin.hpp"
#include "substrate/publish/publish_line.hpp"

namespace quaverlin::substrate::testing {
namespace {

using namespace std::string_literals;

const environment::ForgeTokenLookup kNoTokens = environment::account_token(std::nullopt);

class PublishBranchName : public HeldPushOrigin {};

TEST_F(PublishBranchName, AStoredNameAPublishMustNotPushToIsRefusedBeforeAnyPush) {
  const std::string sid = project_.create_session("0d1e2f30-4152-4637-8899-aabbccddeeff");
  ASSERT_FALSE(sid.empty());
  project_.save_checkpoint(sid, "work\n");
  const std::string origin_before = refs_at(project_.origin, "refs/");
  const std::string not_git = "it is not a valid git branch name";
  const struct {
    std::string name;
    std::string why;
  } cases[] = {
      // git would push this one onto main.
      {"main\0evil"s, not_git},
      {"feature\x01x", not_git},
      {"feature/..x", not_git},
      {"-rf", not_git},
      {"quaverlin/config", "the program keeps its own records on it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool force : {false, true}) {
      auto refused = publish::publish_session_line(project_.bare, sid, c.name, kNoTokens, force);
      if (refused) {
        ADD_FAILURE() << "published (force " << force << ")";
        continue;
      }
      EXPECT_EQ(refused.error().message, "Cannot publish to the branch '" + c.name + "': " + c.why +
                                             ". Rename the session's branch, then publish again.");
    }
  }
  EXPECT_EQ(refs_at(project_.origin, "refs/"), origin_before);
  EXPECT_EQ(packs_.load(), 0) << "a pack was pushed to origin";
  // A name git holds still publishes.
  auto published = publish::publish_session_line(project_.bare, sid, "feature/ok", kNoTokens, false);
  ASSERT_TRUE(published) << published.error().message;
  EXPECT_EQ(ref_tip(project_.origin, "refs/heads/feature/ok"), published->line_tip);
}

}  // namespace
}  // namespace quaverlin::substrate::testing
