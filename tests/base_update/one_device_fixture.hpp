#pragma once
// One device over an origin served on 127.0.0.1 whose main holds one commit
// (f.txt), with a session and its worktree: checkpoints are saved in it, and
// the base moves on origin and on the device's main.
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base_update/base_update_fixture.hpp"
#include "substrate/substrate_fixture.hpp"

namespace quaverlin::base_update::testing {

class OneDeviceOrigin : public ::testing::Test {
 protected:
  OneDeviceOrigin() {
    fs::create_directories(env_.root() / "origin");
    auto seed = quaverlin::testing::RepoBuilder::init(env_.root() / "seed");
    seed.commit_file("f.txt", "f\n", "first");
    run_git(env_.root(), {"clone", "--quiet", "--bare", "--", seed.path().string(), origin().string()});
    server_ = std::make_unique<quaverlin::testing::GitHttpServer>(
        quaverlin::testing::GitHttpServerOptions{env_.root() / "origin"});
    a_ = std::make_unique<DeviceApp>(env_.root() / "device-a", server_->url("project.git"), env_.home_dir());
    a_->sid = create_session_with_worktree(*a_, kSessionId);
  }

  [[nodiscard]] fs::path origin() const { return env_.root() / "origin" / "project.git"; }

  // Writes `file` in the worktree and saves a checkpoint of it; its id.
  std::string save(const std::string& file, const std::string& text, const std::string& title) {
    write_file(a_->worktree() / file, text);
    substrate::checkpoint::CheckpointRequest request;
    request.worktree = a_->worktree();
    request.session_id = kSessionId;
    request.title = title;
    auto row = substrate::checkpoint::substrate_create_checkpoint(request);
    if (!row) throw std::runtime_error(row.error().display());
    return row->id;
  }

  // A commit of `files` onto origin's main, fetched and made the device's main.
  void advance_base(const std::map<std::string, std::string>& files) {
    substrate::testing::push_onto_main(origin().string(), env_.root() / fmt::format("upstream-{}", ++clones_), files,
                                       "upstream work");
    git_in(a_->bare, {"fetch", "--quiet", "origin"});
    git_in(a_->bare, {"update-ref", "refs/heads/main", git_in(a_->bare, {"rev-parse", "refs/remotes/origin/main"})});
  }

  quaverlin::testing::TempEnv env_;
  int clones_ = 0;
  std::unique_ptr<quaverlin::testing::GitHttpServer> server_;
  std::unique_ptr<DeviceApp> a_;
};

}  // namespace quaverlin::base_update::testing
