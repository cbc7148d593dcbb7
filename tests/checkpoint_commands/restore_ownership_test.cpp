// A restore takes only the session's own checkpoints: another session's
// checkpoint or WIP capture, or a commit of the project, is not found, and
// the session is left as it was. Two sessions of one project cloned from an
// HTTP origin, over the web remote.

#include <gtest/gtest.h>

#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "substrate/ids.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

using project_commands::git_out;
using project_commands::text;
using web_remote::json_string;

std::string restore_step(const std::string& id) {
  return CheckpointRemote::request("restore_session_checkpoint", R"("checkpoint_id":)" + json_string(id));
}

TEST(RestoreOwnership, AnotherSessionsCommitIsNotFoundAndTheSessionsOwnStillRestore) {
  CheckpointRemote fx;
  const auto other = add_other_session(fx);
  const std::string base_tip = git_out(fx.bare, {"rev-parse", "refs/heads/main"});
  fx.write("a.txt", "mine\n");
  const std::string mine = save_checkpoint(fx, "mine");
  fx.write("a.txt", "unsaved\n");

  // The other session: two checkpoints, and a WIP capture of unsaved work
  // left by a restore to the first.
  auto save_other = [&](const std::string& title) {
    std::ofstream(other / "draft.txt") << title << "\n";
    auto saved = fx.steps({other_request("create_session_checkpoint", R"("title":)" + json_string(title))});
    return result_of(saved[0]).find("id")->as_string();
  };
  const std::string other_first = save_other("other one");
  save_other("other two");
  std::ofstream(other / "draft.txt") << "private draft\n";
  auto back = fx.steps({other_request("restore_session_checkpoint", R"("checkpoint_id":)" + json_string(other_first))});
  ASSERT_EQ(result_of(back[0]).find("status")->as_string(), "restored") << text(back[0]);
  const std::string other_sid = substrate::short_sid_for(kOtherId);
  const std::string other_wip =
      git_out(fx.bare, {"for-each-ref", "--format=%(objectname)", "refs/quaverlin/wip/" + other_sid + "/"});
  ASSERT_EQ(other_wip.size(), 40U) << other_wip;

  auto own_refs = [&] {
    return git_out(fx.bare, {"for-each-ref", "--format=%(refname) %(objectname)",
                             "refs/quaverlin/sessions/" + fx.sid + "/", "refs/quaverlin/wip/" + fx.sid + "/"});
  };
  const std::string refs_before = own_refs();
  const std::string head_before = testing::run_git(fx.worktree, {"rev-parse", "HEAD"});
  for (const std::string& foreign : {other_first, other_wip, base_tip}) {
    SCOPED_TRACE(foreign);
    auto refused = fx.steps({restore_step(foreign)});
    EXPECT_EQ(error_of(refused[0]), "Not found: Checkpoint not found: " + foreign);
    EXPECT_EQ(testing::read_file(fx.worktree / "a.txt"), "unsaved\n");
    EXPECT_FALSE(std::filesystem::exists(fx.worktree / "draft.txt"));
    EXPECT_EQ(testing::run_git(fx.worktree, {"rev-parse", "HEAD"}), head_before);
    EXPECT_EQ(own_refs(), refs_before);
  }
  EXPECT_EQ(testing::read_file(other / "draft.txt"), "other one\n") << "the other session is left alone";

  // The session's own checkpoint restores, and the base tip, which is no
  // checkpoint, is still reached by the restore to the base.
  auto restored = fx.steps({restore_step(mine)});
  EXPECT_EQ(text(result_of(restored[0])), R"({"status":"restored","checkpointId":)" + json_string(mine) + "}");
  EXPECT_EQ(testing::read_file(fx.worktree / "a.txt"), "mine\n");
  auto based = fx.steps({CheckpointRemote::request("restore_session_to_base")});
  EXPECT_EQ(text(result_of(based[0])), "null");
  EXPECT_EQ(testing::run_git(fx.worktree, {"rev-parse", "HEAD"}), base_tip + "\n");
  EXPECT_FALSE(std::filesystem::exists(fx.worktree / "a.txt"));
  EXPECT_EQ(fx.fsck_problems(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands
