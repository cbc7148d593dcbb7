// The background sync of a project ends soon after the worker is asked to
// stop, even while origin holds one of its pushes unanswered: shutdown does
// not wait for a stalled origin, and what the sync did not deliver goes out
// with the next one.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>

#include "environment/credentials.hpp"
#include "projects/substrate_sync_job.hpp"
#include "substrate/held_push_origin.hpp"
#include "substrate/publish/publish_error.hpp"
#include "substrate/refs.hpp"

namespace quaverlin::project_commands {
namespace {

using namespace std::chrono_literals;

const environment::ForgeTokenLookup kNoTokens = environment::account_token(std::nullopt);

class SubstrateSyncStop : public substrate::testing::HeldPushOrigin {
 protected:
  projects::SubstrateSyncResult sync(std::stop_token stop = {}) {
    return projects::sync_project_substrate(project_.bare, kNoTokens, true, url_, std::move(stop));
  }
  static std::string tip_at(const std::filesystem::path& repo, const std::string& ref) {
    return substrate::testing::run_git(repo, {"rev-parse", ref}).substr(0, 40);
  }
};

TEST_F(SubstrateSyncStop, AStoppedSyncEndsWhileOriginHoldsItsPushAndTheNextSyncDelivers) {
  const std::string sid = project_.create_session("5a5a5a5a-7777-2222-3333-444444444444");
  ASSERT_FALSE(sid.empty());
  project_.save_checkpoint(sid, "one\n");
  const std::string line = substrate::line_ref_name(sid, sid);

  // The sync's own push of the session's refs is the first pack origin gets.
  hold_first_push_until(nullptr);
  std::stop_source stop;
  auto stalled = stall([&] {
    return substrate::publish::PublishResult<projects::SubstrateSyncResult>(sync(stop.get_token()));
  });
  ASSERT_TRUE(wait_until_held(stalled));
  stop.request_stop();
  const bool ended = stalled.wait_for(30s) == std::future_status::ready;
  end_hold();
  ASSERT_TRUE(ended) << "the sync went on waiting for origin after it was asked to stop";
  const auto stopped = stalled.get().value();
  ASSERT_TRUE(stopped.error.has_value()) << "a sync cut short claimed success";
  EXPECT_NE(stopped.error->find("session ref push failed"), std::string::npos) << *stopped.error;

  // Origin takes the pack it held in after the sync gave up on it.
  ASSERT_TRUE(wait_until_origin_took_every_pack());
  const auto next = sync();
  EXPECT_FALSE(next.error.has_value()) << *next.error;
  EXPECT_EQ(tip_at(project_.origin, line), tip_at(project_.bare, line));
}

}  // namespace
}  // namespace quaverlin::project_commands
