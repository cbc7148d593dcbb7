// A publish holds the session's write lock only to read the line and write
// its records, never while it waits on origin: a checkpoint made meanwhile
// goes ahead, and what the publish records is what it pushed.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "environment/repository.hpp"
#include "substrate/held_push_origin.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/publish/session_push_queue.hpp"
#include "substrate/refs.hpp"
#include "support/lock_waiters.hpp"

namespace quaverlin::substrate::testing {
namespace {

using namespace std::chrono_literals;

const environment::ForgeTokenLookup kNoTokens = environment::account_token(std::nullopt);
constexpr std::string_view kBranch = "shared-work";
const std::string kBranchRef = "refs/heads/" + std::string(kBranch);

class PublishLock : public HeldPushOrigin {
 protected:
  std::string tip_at(const std::filesystem::path& repo, const std::string& ref) {
    return ref_tip(repo, ref).value_or("");
  }
  std::string line_of(const std::string& sid) {
    const std::string head = run_git(project_.worktree(sid), {"symbolic-ref", "HEAD"});
    return head.substr(0, head.find('\n'));
  }
};

TEST_F(PublishLock, ACheckpointGoesAheadWhileOriginHoldsThePublishWhichRecordsWhatItPushed) {
  const std::string sid = project_.create_session("56565656-7777-2222-3333-444444444444");
  ASSERT_FALSE(sid.empty());
  const std::string pushed = project_.save_checkpoint(sid, "one\n");

  hold_first_push_until(nullptr);
  auto publish = stall([&] { return publish::publish_session_line(project_.bare, sid, kBranch, kNoTokens, false); });
  ASSERT_TRUE(wait_until_held(publish));
  auto checkpoint = std::async(std::launch::async, [&] { return project_.save_checkpoint(sid, "two\n"); });
  const bool waited = quaverlin::testing::wait_for_lock_waiter(
      project_.bare / "quaverlin-locks" / (sid + ".lock"),
      [&] { return checkpoint.wait_for(0s) == std::future_status::ready; });
  EXPECT_FALSE(waited) << "the checkpoint waited for the lock of a publish origin held";
  if (waited) end_hold();
  const std::string later = checkpoint.get();
  // The checkpoint's own push waits for the publish's turn.
  auto repo = environment::open_repository(project_.bare);
  ASSERT_TRUE(repo);
  auto behind = std::async(std::launch::async, [&] { return publish::push_session_refs(project_.bare, sid, kNoTokens); });
  while (publish::push_waiters(repo->get(), sid) == 0 && behind.wait_for(1ms) != std::future_status::ready) {
  }
  end_hold();
  auto published = publish.get();
  ASSERT_TRUE(published) << published.error().message;
  auto pushed_behind = behind.get();
  ASSERT_TRUE(pushed_behind) << pushed_behind.error().message;

  // The line moved on meanwhile: the records keep the tip that went, and
  // the push behind the publish sends the line, never the record back.
  EXPECT_EQ(tip_at(project_.bare, line_of(sid)), later);
  EXPECT_EQ(tip_at(project_.origin, line_of(sid)), later);
  EXPECT_EQ(published->line_tip, pushed);
  EXPECT_EQ(tip_at(project_.origin, kBranchRef), pushed);
  EXPECT_EQ(tip_at(project_.bare, published_ref_name(sid)), pushed);
  EXPECT_EQ(tip_at(project_.origin, published_ref_name(sid)), pushed);
  EXPECT_EQ(tip_at(project_.bare, publish_log_ref_name(sid)), published->publish_log_commit);
  EXPECT_EQ(tip_at(project_.origin, publish_log_ref_name(sid)), published->publish_log_commit);
}

// Two publishes that read the session's records before either had the push
// turn: the second one to push reads them again after the first moved them,
// so the publish log keeps both entries, here and on origin.
TEST_F(PublishLock, APublishWhoseRecordsMovedBeforeItsTurnBuildsOnTheNewOnes) {
  const std::string sid = project_.create_session("67676767-7777-2222-3333-444444444444");
  ASSERT_FALSE(sid.empty());
  project_.save_checkpoint(sid, "one\n");
  auto repo = environment::open_repository(project_.bare);
  ASSERT_TRUE(repo);

  // A push of the session's refs holds the turn until both publishes wait
  // for it (or one waits for the lock the other holds while it waits).
  const auto lock_file = project_.bare / "quaverlin-locks" / (sid + ".lock");
  const auto waits = [&](std::size_t publishes) {
    return publish::push_waiters(repo->get(), sid) == publishes ||
           quaverlin::testing::wait_for_lock_waiter(lock_file, [] { return true; });
  };
  hold_first_push_until([&] { return waits(2); });
  auto held = stall([&] { return publish::push_session_refs(project_.bare, sid, kNoTokens); });
  ASSERT_TRUE(wait_until_held(held));
  const auto publish = [&] {
    return std::async(std::launch::async,
                      [&] { return publish::publish_session_line(project_.bare, sid, kBranch, kNoTokens, false); });
  };
  auto first = publish();
  while (!waits(1) && first.wait_for(1ms) != std::future_status::ready) {
  }
  auto second = publish();
  auto a = first.get();
  auto b = second.get();
  end_hold();
  ASSERT_TRUE(held.get());
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;

  const std::string log = tip_at(project_.bare, publish_log_ref_name(sid));
  EXPECT_EQ(tip_at(project_.origin, publish_log_ref_name(sid)), log);
  // The newer entry's first parent is the older one, which starts the log.
  const auto parents = [&](const std::string& commit) {
    return project_.git({"rev-list", "--parents", "-n1", commit});
  };
  const std::string older = log == a->publish_log_commit ? b->publish_log_commit : a->publish_log_commit;
  ASSERT_TRUE(log == a->publish_log_commit || log == b->publish_log_commit) << log;
  EXPECT_EQ(parents(log).substr(41, 40), older);
  EXPECT_EQ(parents(older).size(), 41u + 41u) << "the older entry has the tip as its only parent";
}

}  // namespace
}  // namespace quaverlin::substrate::testing
