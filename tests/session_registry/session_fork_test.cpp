// A fork records the base commit its line really sits on: a fork of a
// checkpoint made before the base moved on is behind the base, and its diff
// against the recorded base holds only the session's own work.

#include <gtest/gtest.h>

#include <fstream>

#include "db/session_state.hpp"
#include "session_fixture.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_fork.hpp"
#include "session_registry/state_refresh.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"

namespace quaverlin::session_registry::testing {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class SessionForkBase : public SessionProject {};

TEST_F(SessionForkBase, AForkOfAnOlderCheckpointRecordsTheBaseItSitsOn) {
  ASSERT_TRUE(db::execute_write(db_, "UPDATE projects SET clone_url = ? WHERE id = ?",
                                {server_->url("project.git"), project_id_}));
  CreateSubstrateSessionRequest request;
  request.record.session_id = "5f4e3d2c-0000-4000-8000-000000000000";
  request.record.agent_config_id = "cfg-claude";
  request.record.project_id = project_id_;
  request.record.project_name = "My App";
  request.record.branch_name = "feature/forked";
  request.record.base_branch = "main";
  request.bare = bare_;
  request.home = home_;
  auto created = create_substrate_backed_session(*manager_, request);
  ASSERT_TRUE(created) << created.error().display();
  const std::string source = created->record.id;
  const std::string old_base = trimmed(origin_tip("main"));

  std::ofstream(created->worktree / "session.txt") << "the session's work\n";
  auto checkpoint = substrate::checkpoint::substrate_create_checkpoint({created->worktree, source, "work"});
  ASSERT_TRUE(checkpoint) << checkpoint.error().display();

  // Origin's main moves on; the project fetches.
  auto other = RepoBuilder::clone(server_->url("project.git"), temp_ / "other");
  other.commit_file("teammate.txt", "merged meanwhile\n", "teammate");
  other.git({"push", "-q", "origin", "main"});
  run_git(bare_, {"fetch", "-q", "origin"});
  const std::string new_base = trimmed(origin_tip("main"));
  ASSERT_NE(new_base, old_base);

  // The source's own stamp: where it was created, moved on by an update of
  // the source after the checkpoint, or never recorded.
  struct Case {
    const char* name;
    std::optional<std::string> source_stamp;
  };
  const std::vector<Case> cases{{"created", old_base}, {"updated-later", new_base}, {"unrecorded", std::nullopt}};
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(db::write_session_upstream_base_tip(db_, source, k.source_stamp));
    auto fork = fork_session_from_checkpoint(*manager_, source, checkpoint->id, "fork-" + std::to_string(++n));
    ASSERT_TRUE(fork) << fork.error().display();

    auto stored = db::fetch_session_transactional_state(*db_.pool, fork->id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->upstream_base_tip_oid, old_base);
    auto probed = probe_session_behind_base(*manager_, *fork);
    ASSERT_TRUE(probed && *probed);
    EXPECT_TRUE((*probed)->behind);
    EXPECT_EQ((*probed)->new_base_oid, new_base);
    // What the base diffs compare: only the session's own file.
    const std::string base = (*stored)->upstream_base_tip_oid.value_or("");
    EXPECT_EQ(trimmed(run_git(bare_, {"diff", "--name-only", base, checkpoint->id, "--"})), "session.txt");
  }
}

}  // namespace
}  // namespace quaverlin::session_registry::testing
