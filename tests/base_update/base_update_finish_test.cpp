// What a finished base update tells the user: ignored files the new base
// tracks were moved aside, and where to.
#include <gtest/gtest.h>

#include "base_update/base_update_fixture.hpp"
#include "substrate/substrate_fixture.hpp"

namespace quaverlin::base_update::testing {
namespace {

using quaverlin::testing::GitHttpServer;
using quaverlin::testing::GitHttpServerOptions;
using quaverlin::testing::RepoBuilder;
using quaverlin::testing::TempEnv;

TEST(BaseUpdateFinish, TheRunNamesTheFolderIgnoredFilesInTheWayWentTo) {
  TempEnv env;
  fs::create_directories(env.root() / "origin");
  auto seed = RepoBuilder::init(env.root() / "seed");
  seed.commit_file("README.md", "hello\n", "first");
  const fs::path origin = env.root() / "origin" / "project.git";
  run_git(env.root(), {"clone", "--quiet", "--bare", "--", seed.path().string(), origin.string()});
  GitHttpServer server(GitHttpServerOptions{env.root() / "origin"});
  DeviceApp a(env.root() / "device-a", server.url("project.git"), env.home_dir());
  a.sid = create_session_with_worktree(a, kSessionId);

  write_file(a.worktree() / ".gitignore", ".env\n");
  substrate::checkpoint::CheckpointRequest request;
  request.worktree = a.worktree();
  request.session_id = kSessionId;
  request.title = "ignore .env";
  ASSERT_TRUE(substrate::checkpoint::substrate_create_checkpoint(request));
  write_file(a.worktree() / ".env", "SECRET=mine\n");
  (void)substrate::testing::push_onto_main(origin.string(), env.root() / "upstream", {{".env", "SECRET=placeholder\n"}},
                                           "the base tracks .env");

  ASSERT_TRUE(start_session_base_update(a.state, kSessionId));
  ASSERT_TRUE(run_session_base_update(a.state, kSessionId));
  ASSERT_EQ(a.wait_for_phase("completed"), "completed");

  const auto state = get_session_base_update_state(a.state, kSessionId);
  const auto* folder = state.phase.find("recoveryFolder");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(read_file(fs::path(folder->as_string()) / ".env"), "SECRET=mine\n");
  EXPECT_EQ(read_file(a.worktree() / ".env"), "SECRET=placeholder\n");
  EXPECT_EQ(state.activity.back().summary,
            "Ignored files in the way of the new base's files were moved to " + folder->as_string());
}

}  // namespace
}  // namespace quaverlin::base_update::testing
