// Deletes of what is not there announce nothing, and no project group is
// made with a sort order its reads cannot hold.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "account_commands/account_commands.hpp"
#include "commands/app_fixture.hpp"
#include "db/forge_tokens.hpp"
#include "events/event_emitter.hpp"
#include "projects/project_groups.hpp"

namespace quaverlin::account_commands {
namespace {

// Each test acts on the application state and then reads the event bus to see what was announced.
// receiver_ subscribes while the fixture is built, before any test body runs, and is declared
// after app_ because it comes from the application's bus.
class UnknownIdsAndLimits : public ::testing::Test {
 protected:
  db::DbHandle db() { return app_.state().db().get().value(); }
  // Empties the queue without waiting, so each call returns just the events since the previous
  // one.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto got = receiver_.try_recv(); got.is_event(); got = receiver_.try_recv()) out.push_back(got.event().event);
    return out;
  }

  testing::AppFixture app_;
  events::EventReceiver receiver_ = app_.state().events().bus().subscribe();
};

TEST_F(UnknownIdsAndLimits, AnAccountAlreadyGoneAnnouncesNothing) {
  ASSERT_TRUE(db::insert_forge_token(db(), {"acct", "github.com", "github", "tok", std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt}));
  // The row was inserted directly in the database, so this delete accounts for the single event
  // expected. Deleting the same id again, or one never stored, still succeeds but stays silent.
  ASSERT_TRUE(delete_forge_token(app_.state(), "acct"));
  EXPECT_EQ(sent(), std::vector<std::string>{"forge:tokens_changed"});
  for (const std::string id : {"acct", "never-was"}) EXPECT_TRUE(delete_forge_token(app_.state(), id)) << id;
  EXPECT_TRUE(sent().empty());
}

TEST_F(UnknownIdsAndLimits, NoGroupIsCreatedPastTheLargestSortOrderAndTheGroupsStillRead) {
  constexpr std::int32_t kLargest = std::numeric_limits<std::int32_t>::max();
  auto first = projects::create_project_group(app_.state(), "first");
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(projects::update_project_group(app_.state(), first->id, std::nullopt, kLargest));
  // Discards the events of the setup above, so that the later check sees only what the refused
  // creation sent.
  sent();
  // A group placed after 2147483647 would need at least 2147483648, which a 32-bit signed integer
  // cannot hold, so creation is refused.
  auto refused = projects::create_project_group(app_.state(), "second");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(refused.error().text(),
            "No project group can be added after one whose sort order is 2147483647; give the last group a smaller "
            "sort order first");
  EXPECT_TRUE(sent().empty());
  // Reading the list back shows that the refusal left no second row and that the largest value
  // itself can still be read.
  auto groups = projects::list_project_groups(app_.state());
  ASSERT_TRUE(groups) << groups.error().display();
  ASSERT_EQ(groups->size(), 1U);
  EXPECT_EQ(groups->front().sort_order, kLargest);
}

}  // namespace
}  // namespace quaverlin::account_commands
