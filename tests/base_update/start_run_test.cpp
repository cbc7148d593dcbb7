// Starting and running a base update while origin takes the connection and
// then says nothing: the checks against origin end at the silence limit, with
// the start planning from the last fetch where it can and saying why where
// not, the run weighing its claim against the last fetch, and the drop of a
// checkpoint standing whatever origin does.
#include <chrono>
#include <future>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "base_update/base_update_fixture.hpp"
#include "environment/credentials.hpp"
#include "environment/remote_deadline.hpp"
#include "substrate/publish/publish_line.hpp"

namespace quaverlin::base_update::testing {
namespace {

using namespace std::chrono_literals;
using quaverlin::testing::GitHttpServer;
using quaverlin::testing::GitHttpServerOptions;
using quaverlin::testing::RepoBuilder;
using quaverlin::testing::TempEnv;

class SilentOriginStart : public ::testing::Test {
 protected:
  SilentOriginStart() {
    fs::create_directories(env_.root() / "origin");
    auto seed = RepoBuilder::init(env_.root() / "seed");
    seed.commit_file("README.md", "hello\n", "first");
    run_git(env_.root(), {"clone", "--quiet", "--bare", "--", seed.path().string(), origin().string()});
    server_ = std::make_unique<GitHttpServer>(GitHttpServerOptions{env_.root() / "origin"});
    a_ = std::make_unique<DeviceApp>(env_.root() / "device-a", server_->url("project.git"), env_.home_dir());
    a_->sid = create_session_with_worktree(*a_, kSessionId);
  }

  [[nodiscard]] fs::path origin() const { return env_.root() / "origin" / "project.git"; }

  // A checkpoint of a new notes.txt in device A's worktree.
  auto checkpoint_notes() {
    write_file(a_->worktree() / "notes.txt", "notes\n");
    substrate::checkpoint::CheckpointRequest request;
    request.worktree = a_->worktree();
    request.session_id = kSessionId;
    request.title = "add notes";
    return substrate::checkpoint::substrate_create_checkpoint(request);
  }

  // Origin's main moves on, and device A's last fetch saw it.
  void advance_and_fetch_base() {
    auto upstream = RepoBuilder::clone(origin().string(), env_.root() / "upstream");
    upstream.commit_file("upstream.txt", "from upstream\n", "upstream work");
    upstream.git({"push", "--quiet", "origin", "main"});
    git_in(a_->bare, {"fetch", "--quiet", "origin"});
  }

  // What `step` answers with origin silent; fails the test when it waits
  // for good. Only `step` runs under the short silence; the test's own
  // healthy remote work runs under the real limit.
  template <typename Step>
  std::optional<std::invoke_result_t<Step>> while_silent(Step step) {
    environment::set_default_remote_silence_for_testing(300ms);
    struct Reset {
      ~Reset() { environment::set_default_remote_silence_for_testing(std::nullopt); }
    } reset;
    server_->stall(true);
    auto answered = std::async(std::launch::async, step);
    const bool ended = answered.wait_for(30s) == std::future_status::ready;
    server_->stall(false);
    if (!ended) {
      ADD_FAILURE() << "it went on waiting for a silent origin";
      (void)answered.get();
      return std::nullopt;
    }
    return answered.get();
  }

  std::optional<Result<StartBaseUpdateResult>> start_while_silent() {
    return while_silent([&] { return start_session_base_update(a_->state, kSessionId); });
  }

  TempEnv env_;
  std::unique_ptr<GitHttpServer> server_;
  std::unique_ptr<DeviceApp> a_;
};

TEST_F(SilentOriginStart, TheBaseFetchIsCutAndTheLastFetchStands) {
  // Up to date as last fetched: the answer says origin was not reached, and why.
  auto up_to_date = start_while_silent();
  ASSERT_TRUE(up_to_date);
  ASSERT_FALSE(*up_to_date);
  EXPECT_TRUE(up_to_date->error().text().starts_with(
      "This session is up to date with its base branch as last fetched; origin could not be reached to check for "
      "newer commits ("))
      << up_to_date->error().text();
  EXPECT_NE(up_to_date->error().text().find("sent nothing for 0.3 s"), std::string::npos)
      << up_to_date->error().text();

  // A base the last fetch saw move on: the start plans from it and goes on.
  advance_and_fetch_base();
  auto behind = start_while_silent();
  ASSERT_TRUE(behind);
  ASSERT_TRUE(*behind) << (*behind).error().display();
}

TEST_F(SilentOriginStart, TheCheckForOutsideCommitsEndsWithAGitErrorThatSaysSo) {
  ASSERT_TRUE(checkpoint_notes());
  ASSERT_TRUE(substrate::publish::publish_session_line(a_->bare, a_->sid, "feature/x",
                                                       environment::account_token(std::nullopt), false));
  advance_and_fetch_base();
  auto started = start_while_silent();
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().code(), error::ErrorCode::git) << started->error().display();
  EXPECT_TRUE(started->error().text().starts_with("Checking origin for commits made outside Quaverlin stopped: "))
      << started->error().text();
  EXPECT_NE(started->error().text().find("sent nothing for 0.3 s"), std::string::npos) << started->error().text();
}

TEST_F(SilentOriginStart, TheRunWeighsItsClaimAgainstTheLastFetchAndGoesOn) {
  advance_and_fetch_base();
  auto started = start_session_base_update(a_->state, kSessionId);
  ASSERT_TRUE(started) << started.error().display();
  auto ran = while_silent([&] { return run_session_base_update(a_->state, kSessionId); });
  ASSERT_TRUE(ran);
  ASSERT_TRUE(*ran) << ran->error().display();
  EXPECT_EQ(a_->wait_for_phase("completed"), "completed");
}

TEST_F(SilentOriginStart, ADropStandsAndItsPushIsCut) {
  auto made = checkpoint_notes();
  ASSERT_TRUE(made) << made.error().display();
  auto dropped = while_silent([&] { return drop_checkpoint_with_cascade(a_->state, kSessionId, made->id); });
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(*dropped) << dropped->error().display();
  EXPECT_EQ((*dropped)->dropped_checkpoint_ids, std::vector<std::string>{made->id});
  EXPECT_FALSE(fs::exists(a_->worktree() / "notes.txt"));
}

}  // namespace
}  // namespace quaverlin::base_update::testing
