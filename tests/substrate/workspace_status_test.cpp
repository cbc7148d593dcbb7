#include "substrate/workspace/workspace_status.hpp"

#include <gtest/gtest.h>

#include "records/record.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/substrate_fixture.hpp"

namespace quaverlin::substrate::testing {
namespace {

TEST(WorkspaceStatus, ListsEveryChangeDotZorvIncludedAndTellsPublishableWork) {
  SubstrateProject project;
  const std::string sid = project.create_session("abababab-0000-4000-8000-000000000000");
  const auto wt = project.worktree(sid);
  EXPECT_TRUE(workspace::is_zorv_path(".zorv"));
  EXPECT_TRUE(workspace::is_zorv_path(".zorv/logs/x"));
  EXPECT_FALSE(workspace::is_zorv_path(".zorvrc"));
  EXPECT_FALSE(workspace::is_zorv_path("docs/.zorv/x"));
  auto clean = workspace::substrate_worktree_status(wt, sid).value();
  EXPECT_EQ(clean.change_count, 0u);
  EXPECT_FALSE(clean.has_publishable_work);
  // What is under `.zorv` is the user's: it shows as git shows it.
  write_file(wt / ".zorv/state.json", "{}");
  write_file(wt / ".zorvrc", "x");
  write_file(wt / "README.md", "changed\n");
  auto changed = workspace::substrate_worktree_status(wt, sid).value();
  EXPECT_EQ(records::to_json(changed),
            "{\"changeCount\":3,\"hasPublishableWork\":false,\"changedFiles\":[{\"path\":\".zorv/state.json\",\"status\":\"untracked\"},"
            "{\"path\":\".zorvrc\",\"status\":\"untracked\"},{\"path\":\"README.md\",\"status\":\"modified\"}]}");
  checkpoint::CheckpointRequest request;
  request.worktree = wt;
  request.session_id = sid;
  request.title = "work";
  ASSERT_TRUE(checkpoint::substrate_create_checkpoint(request));
  EXPECT_TRUE(workspace::substrate_worktree_status(wt, sid).value().has_publishable_work);
}

}  // namespace
}  // namespace quaverlin::substrate::testing
