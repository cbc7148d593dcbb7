// Restoring a session to its base branch and to a checkpoint named in upper
// case, over the web remote on a project cloned from an HTTP origin.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "environment/repository.hpp"
#include "substrate/base_tip.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

using project_commands::git_out;
using project_commands::text;
using web_remote::json_string;


void set_base(CheckpointRemote& fx, const std::string& base) {
  auto sessions = fx.state().sessions();
  auto record = sessions->get_session_state(kSessionId);
  ASSERT_TRUE(record);
  record->base_branch = base;
  sessions->put_session(*record);
}

std::vector<std::string> event_names(const json::Value& drained) {
  std::vector<std::string> names;
  for (const auto& event : drained.as_array()) names.push_back(event.find("event")->as_string());
  return names;
}

TEST(RestoreToBase, TakesOriginsTipWhenThereIsNoLocalBranchAndRefusesWhatItCannotFind) {
  CheckpointRemote fx;
  fx.write("work.txt", "mine\n");
  ASSERT_TRUE(result_of(fx.steps({CheckpointRemote::request("create_session_checkpoint", R"("title":"work")")})[0])
                  .find("id"));
  // "release" exists in the bare repository only as origin's branch.
  testing::run_git(fx.bare, {"fast-import", "--quiet"},
                   "commit refs/remotes/origin/release\ncommitter R <r@example.test> 1700000000 +0000\ndata 7\n"
                   "release\nfrom refs/heads/main\nM 100644 inline release.txt\ndata 8\nrelease\n\n");
  ASSERT_TRUE(git_out(fx.bare, {"for-each-ref", "refs/heads/release"}).empty());
  const std::string remote_tip = git_out(fx.bare, {"rev-parse", "refs/remotes/origin/release"});

  set_base(fx, "release");
  auto restored = fx.steps({CheckpointRemote::request("restore_session_to_base"),
                            R"({"op":"drain_events","conn":"a","until":"session:checkpoint_restored"})",
                            CheckpointRemote::request("get_session_transactional_state")});
  EXPECT_EQ(text(result_of(restored[0])), "null");
  EXPECT_EQ(event_names(restored[1]).back(), "session:checkpoint_restored");
  EXPECT_EQ(text(*restored[1].as_array().back().find("payload")),
            R"({"sessionId":)" + json_string(kSessionId) + R"(,"checkpointId":null})");
  EXPECT_EQ(testing::read_file(fx.worktree / "release.txt"), "release\n");
  EXPECT_FALSE(std::filesystem::exists(fx.worktree / "work.txt"));
  EXPECT_EQ(testing::run_git(fx.worktree, {"rev-parse", "HEAD"}), remote_tip + "\n");
  EXPECT_TRUE(result_of(restored[2]).find("current_checkpoint_id")->is_null());

  set_base(fx, "nowhere");
  auto missing = fx.steps({CheckpointRemote::request("restore_session_to_base")});
  EXPECT_EQ(error_of(missing[0]),
            "Not found: Base branch nowhere not found in bare repo: reference 'refs/remotes/origin/nowhere' not found");
  EXPECT_EQ(testing::read_file(fx.worktree / "release.txt"), "release\n") << "a refused restore changes nothing";

  // An empty base is refused even though the project has a development branch.
  set_base(fx, "");
  auto empty = fx.steps({CheckpointRemote::request("restore_session_to_base")});
  EXPECT_EQ(error_of(empty[0]),
            std::string("Invalid operation: Session ") + kSessionId + " has no base_branch; restore-to-base needs one");
  EXPECT_EQ(fx.fsck_problems(), std::vector<std::string>{});
}

// The local base and origin's copy disagree: origin ahead of a stale local
// branch, a local branch with commits not pushed yet, origin's history
// rewritten. The restore lands where the base update and the restore gate
// measure the base (base_tips), each case on a tip the one before did not.
TEST(RestoreToBase, LandsWhereTheBaseUpdateSeesTheBase) {
  CheckpointRemote fx;
  std::string script;
  // one <- two <- three on main, and side on main: each adds release.txt.
  const std::pair<std::string, std::string> commits[] = {
      {"one", "refs/heads/main"}, {"two", "refs/heads/tip-one"}, {"three", "refs/heads/tip-two"}, {"side", "refs/heads/main"}};
  for (const auto& [name, from] : commits) {
    script += "commit refs/heads/tip-" + name + "\ncommitter R <r@example.test> 1700000000 +0000\ndata " +
              std::to_string(name.size()) + "\n" + name + "\nfrom " + from + "\nM 100644 inline release.txt\ndata " +
              std::to_string(name.size() + 1) + "\n" + name + "\n\n";
  }
  testing::run_git(fx.bare, {"fast-import", "--quiet"}, script);
  auto id = [&](const std::string& name) { return git_out(fx.bare, {"rev-parse", "refs/heads/tip-" + name}); };
  struct Case {
    const char* base;
    const char* local;
    const char* origin;
    const char* lands_on;
  };
  const Case cases[] = {
      {"origin-ahead", "one", "two", "two"},
      {"unpushed", "three", "two", "three"},
      {"rewritten", "side", "one", "one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    testing::run_git(fx.bare, {"update-ref", std::string("refs/heads/") + c.base, id(c.local)});
    testing::run_git(fx.bare, {"update-ref", std::string("refs/remotes/origin/") + c.base, id(c.origin)});
    {
      auto bare = environment::open_repository(fx.bare);
      ASSERT_TRUE(bare);
      auto tips = substrate::base_tips(bare->get(), c.base);
      ASSERT_TRUE(tips);
      ASSERT_EQ(environment::oid_hex(tips->current), id(c.lands_on)) << "the base update's view";
    }
    set_base(fx, c.base);
    auto restored = fx.steps({CheckpointRemote::request("restore_session_to_base")});
    EXPECT_EQ(text(result_of(restored[0])), "null");
    EXPECT_EQ(testing::run_git(fx.worktree, {"rev-parse", "HEAD"}), id(c.lands_on) + "\n");
    EXPECT_EQ(testing::read_file(fx.worktree / "release.txt"), std::string(c.lands_on) + "\n");
  }
  EXPECT_EQ(fx.fsck_problems(), std::vector<std::string>{});
}

TEST(RestoreCheckpoint, AnIdGivenInUpperCaseIsAnsweredInLowerCase) {
  CheckpointRemote fx;
  fx.write("a.txt", "one\n");
  const std::string id = save_checkpoint(fx, "one");
  fx.write("a.txt", "two\n");
  std::string upper = id;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto restored = fx.steps({CheckpointRemote::request("restore_session_checkpoint",
                                                      R"("checkpoint_id":)" + json_string(upper)),
                            R"({"op":"drain_events","conn":"a","until":"session:checkpoint_restored"})"});
  EXPECT_EQ(text(result_of(restored[0])), R"({"status":"restored","checkpointId":)" + json_string(id) + "}");
  EXPECT_EQ(text(*restored[1].as_array().back().find("payload")),
            R"({"sessionId":)" + json_string(kSessionId) + R"(,"checkpointId":)" + json_string(id) + "}");
  EXPECT_EQ(testing::read_file(fx.worktree / "a.txt"), "one\n");
}

// The registry entry holds no base branch: the stored row's decides. Its base
// moved on past the session's line, so the checkpoint waits for a base
// update, and only the substrate's own events are sent.
TEST(RestoreCheckpoint, TakesTheStoredRowsBaseWhenTheEntryHasNone) {
  CheckpointRemote fx;
  fx.write("a.txt", "one\n");
  const std::string id = save_checkpoint(fx, "one");
  testing::run_git(fx.bare, {"fast-import", "--quiet"},
                   "commit refs/heads/release\ncommitter R <r@example.test> 1700000000 +0000\ndata 7\n"
                   "release\nfrom refs/heads/main\nM 100644 inline release.txt\ndata 8\nrelease\n\n");
  set_base(fx, "");
  auto db = fx.state().db().get();
  ASSERT_TRUE(db::execute_write(*db, "UPDATE sessions_v2 SET base_branch = 'release' WHERE id = ?",
                                {std::string(kSessionId)}));

  auto restored = fx.steps({CheckpointRemote::request("restore_session_checkpoint",
                                                      R"("checkpoint_id":)" + json_string(id)),
                            R"({"op":"drain_events","conn":"a","until":"session:restore_complete"})"});
  EXPECT_EQ(text(result_of(restored[0])),
            R"({"status":"base-update-required","checkpointId":)" + json_string(id) + "}");
  const auto names = event_names(restored[1]);
  EXPECT_EQ(std::count(names.begin(), names.end(), "session:checkpoint_restored"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "session:restore_started"), 1);
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands
