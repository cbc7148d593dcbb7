/*
 * Builds small sessions in a throwaway project and asks questions about their lines: where a
 * worktree stands, what descends from what, which branch holds a commit, and which unsaved-work
 * captures are out of date. Each test makes its checkpoints first, since the answers come from the
 * refs and worktrees these leave behind.
 */
#include "substrate/line_queries.hpp"

#include <gtest/gtest.h>

#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/checkpoint/drop_checkpoint.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/wip.hpp"

namespace quaverlin::substrate::testing {
namespace {

TEST(SessionLineQueries, AnswerWhereTheWorktreeStands) {
  SubstrateProject project;
  const std::string session_id = "f0f0f0f0-0000-4000-8000-000000000000";
  const std::string sid = project.create_session(session_id);
  EXPECT_EQ(worktree_current_checkpoint(project.home, session_id), std::nullopt);
  write_file(project.worktree(sid) / "a.txt", "a");
  checkpoint::CheckpointRequest request;
  request.worktree = project.worktree(sid);
  request.session_id = session_id;
  request.title = "a";
  const std::string saved = checkpoint::substrate_create_checkpoint(request).value().id;
  EXPECT_EQ(worktree_current_checkpoint(project.home, session_id), saved);
  // rev-parse ends its output with a newline; the first 40 characters are the bare commit id.
  const std::string base = project.git({"rev-parse", "main"}).substr(0, 40);
  EXPECT_TRUE(worktree_line_contains_checkpoint(project.bare, sid, base));
  EXPECT_TRUE(descends_from(project.bare, base, saved));
  // The ancestor comes first, and the relation is strict: a commit does not descend from itself.
  EXPECT_FALSE(descends_from(project.bare, saved, saved));
  // The third argument is a branch left out of the answer: main is found when "other" is excluded,
  // and nothing when main itself is.
  EXPECT_EQ(find_remote_branches_at_commit(project.bare, base, "other", {}), "main");
  EXPECT_EQ(find_remote_branches_at_commit(project.bare, base, "main", {}), std::nullopt);
  EXPECT_EQ(load_substrate_migration_index(project.bare), std::set<std::string>{sid});
}

TEST(WipSweep, RemovesCapturesWhoseBaseLeftEveryLine) {
  SubstrateProject project;
  const std::string sid = project.create_session("e1e1e1e1-0000-4000-8000-000000000000");
  project.save_checkpoint(sid, "one");
  const std::string two = project.save_checkpoint(sid, "two");
  write_file(project.worktree(sid) / "draft.txt", "draft");
  auto capture = worktree::capture_session_wip(project.home, sid, std::nullopt, std::nullopt).value();
  ASSERT_TRUE(capture);
  auto kept = sweep_stale_wip_refs(project.bare).value();
  EXPECT_TRUE(kept.removed.empty());
  EXPECT_EQ(kept.kept, 1u);
  // The draft was captured on top of "two". Dropping that checkpoint takes the capture's base off
  // the line, so the second sweep removes the ref the first one kept.
  ASSERT_TRUE(checkpoint::drop_commit_with_cascade(project.bare, sid, two, "main"));
  auto swept = sweep_stale_wip_refs(project.bare).value();
  EXPECT_EQ(swept.removed, std::vector<std::string>{wip_prefix(sid) + capture->wip_id});
}

}  // namespace
}  // namespace quaverlin::substrate::testing
