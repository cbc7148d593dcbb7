// What a finished base update tells the user and leaves behind: ignored
// files the new base tracks were moved aside, and where to; a submodule
// both sides moved holds the side the user kept.
#include <gtest/gtest.h>

#include "base_update/base_update_fixture.hpp"
#include "base_update/blocked_files.hpp"
#include "substrate/refs.hpp"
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

// A submodule the session and the base both moved: the run stops on it with
// its three entries readable, and the side the user keeps is what the
// rewritten line and the worktree hold.
TEST(BaseUpdateFinish, ASubmoduleBothSidesMovedIsSettledByTheSideTheUserKeeps) {
  const std::string before = "1111111111111111111111111111111111111111";
  const std::string on_base = "2222222222222222222222222222222222222222";
  struct Case {
    const char* name;
    bool base_removes;
    ResolutionChoice choice;
  };
  for (const Case& c : {Case{"the base's bump kept", false, ResolutionChoice::theirs},
                        Case{"the session's bump kept", false, ResolutionChoice::ours},
                        Case{"the base's removal kept", true, ResolutionChoice::theirs}}) {
    SCOPED_TRACE(c.name);
    TempEnv env;
    fs::create_directories(env.root() / "origin");
    auto seed = RepoBuilder::init(env.root() / "seed");
    seed.commit_file("README.md", "hello\n", "first");
    seed.git({"update-index", "--add", "--cacheinfo", "160000," + before + ",vendor/lib"});
    seed.git({"commit", "-q", "-m", "a submodule"});
    const fs::path origin = env.root() / "origin" / "project.git";
    run_git(env.root(), {"clone", "--quiet", "--bare", "--", seed.path().string(), origin.string()});
    GitHttpServer server(GitHttpServerOptions{env.root() / "origin"});
    DeviceApp a(env.root() / "device-a", server.url("project.git"), env.home_dir());
    a.sid = create_session_with_worktree(a, kSessionId);

    // The session moves the submodule: a nested repository whose HEAD is
    // another commit.
    auto nested = RepoBuilder::init(a.worktree() / "vendor" / "lib");
    const std::string in_session = nested.commit_file("lib.txt", "lib\n", "lib work");
    substrate::checkpoint::CheckpointRequest request;
    request.worktree = a.worktree();
    request.session_id = kSessionId;
    request.title = "bump lib";
    const auto saved = substrate::checkpoint::substrate_create_checkpoint(request);
    ASSERT_TRUE(saved) << saved.error().display();
    ASSERT_EQ(git_in(a.bare, {"rev-parse", saved->id + ":vendor/lib"}), in_session);
    auto up = RepoBuilder::clone(origin.string(), env.root() / "upstream");
    if (c.base_removes) {
      up.git({"rm", "-q", "--cached", "vendor/lib"});
    } else {
      up.git({"update-index", "--add", "--cacheinfo", "160000," + on_base + ",vendor/lib"});
    }
    up.git({"commit", "-q", "-m", "the base moves the submodule"});
    up.git({"push", "-q", "origin", "main"});

    const std::string index_before = run_git(a.worktree(), {"ls-files", "--stage", "--", "vendor/lib"});
    ASSERT_TRUE(start_session_base_update(a.state, kSessionId));
    ASSERT_TRUE(run_session_base_update(a.state, kSessionId));
    ASSERT_EQ(a.wait_for_phase("blocked"), "blocked");
    const auto blocked = get_session_base_update_state(a.state, kSessionId);
    const auto& owned = blocked.phase.find("ownedFiles")->as_array();
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0].find("path")->as_string(), "vendor/lib");
    EXPECT_EQ(owned[0].find("baseText")->as_string(), "Subproject commit " + before + "\n");
    EXPECT_EQ(owned[0].find("oursText")->as_string(), "Subproject commit " + in_session + "\n");
    if (c.base_removes) {
      EXPECT_TRUE(owned[0].find("theirsText")->is_null());
    } else {
      EXPECT_EQ(owned[0].find("theirsText")->as_string(), "Subproject commit " + on_base + "\n");
    }

    ResumePayload resume;
    resume.session_id = kSessionId;
    // A commit of another repository takes no written text.
    resume.resolutions = {{"vendor/lib", ResolutionChoice::merged, "Subproject commit " + before + "\n"}};
    auto typed = resume_session_base_update(a.state, resume);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().text(),
              "vendor/lib is a submodule: keep the session's or the base's entry, it takes no written content");
    EXPECT_EQ(get_session_base_update_state(a.state, kSessionId).phase.find("phase")->as_string(), "blocked");
    resume.resolutions = {{"vendor/lib", c.choice, {}}};
    auto resumed = resume_session_base_update(a.state, resume);
    ASSERT_TRUE(resumed) << resumed.error().display();
    ASSERT_EQ(a.wait_for_phase("completed"), "completed");

    const std::string tip = git_in(a.bare, {"rev-parse", substrate::line_ref_name(a.sid, a.sid)});
    EXPECT_EQ(git_in(a.bare, {"rev-parse", tip + "^"}), up.rev("HEAD"));
    EXPECT_EQ(run_git(a.worktree(), {"rev-parse", "HEAD"}), tip + "\n");
    const std::string listed = git_in(a.bare, {"ls-tree", tip, "vendor/"});
    const std::string index = run_git(a.worktree(), {"ls-files", "--stage", "--", "vendor/lib"});
    if (c.choice == ResolutionChoice::ours) {
      EXPECT_EQ(listed, "160000 commit " + in_session + "\tvendor/lib");
      // An entry the rewrite leaves as the session had it keeps the user's
      // index entry, as any file a checkpoint saved does.
      EXPECT_EQ(index, index_before);
    } else if (c.base_removes) {
      EXPECT_EQ(listed, "");
      EXPECT_EQ(index, "");
    } else {
      EXPECT_EQ(listed, "160000 commit " + on_base + "\tvendor/lib");
      EXPECT_EQ(index, "160000 " + on_base + " 0\tvendor/lib\n");
    }
    // The submodule's own checkout is the user's: left where it was.
    EXPECT_EQ(nested.rev("HEAD"), in_session);
    EXPECT_EQ(read_file(a.worktree() / "vendor" / "lib" / "lib.txt"), "lib\n");
  }
}

}  // namespace
}  // namespace quaverlin::base_update::testing
