// Before a session's workspace is made, the branches it may start from come
// from origin in one fetch: an origin out of reach costs one cut, not one per
// branch, and a name origin lacks keeps none of the others from coming.

#include "session_registry/branch_provisioning.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "environment/remote_deadline.hpp"
#include "support/repo_builder.hpp"
#include "support/slow_remote.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::session_registry::testing {
namespace {

using namespace std::chrono_literals;
using quaverlin::testing::RepoBuilder;

const environment::ForgeTokenLookup kNoToken = [](std::string_view) {
  return std::optional<environment::GitCredentials>{};
};

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(BranchProvisioning, ASilentOriginIsAskedOnceForAllTheBranches) {
  quaverlin::testing::TempDir dir;
  std::atomic<int> conversations{0};
  quaverlin::testing::SilentRemote origin([&] { ++conversations; });
  auto project = RepoBuilder::init(dir / "project");
  project.commit_file("README.md", "hello\n", "first");
  project.add_remote("origin", origin.url("widget.git"));

  environment::set_default_remote_silence_for_testing(300ms);
  struct Reset {
    ~Reset() { environment::set_default_remote_silence_for_testing(std::nullopt); }
  } reset;
  // The base (main) and the launched branch.
  refresh_refs_before_workspace_creation(project.path(), "origin/feature/login", "session", kNoToken, {});
  // The server may hear the one conversation only after the cut.
  for (int i = 0; i < 1000 && conversations.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(conversations.load(), 1);
}

TEST(BranchProvisioning, ANameOriginLacksLeavesTheBaseToCome) {
  quaverlin::testing::TempDir dir;
  auto seed = RepoBuilder::init(dir / "seed");
  seed.commit_file("README.md", "hello\n", "first");
  quaverlin::testing::run_git(dir.path(),
                              {"clone", "-q", "--bare", "--", seed.path().string(), (dir / "origin.git").string()});
  auto project = RepoBuilder::clone((dir / "origin.git").string(), dir / "project");
  seed.commit_file("NEWS.md", "moved on\n", "moved on");
  seed.git({"push", "-q", (dir / "origin.git").string(), "main"});

  refresh_refs_before_workspace_creation(project.path(), "origin/feature/missing", "session", kNoToken, {});
  EXPECT_EQ(project.rev("refs/remotes/origin/main"), trimmed(seed.git({"rev-parse", "HEAD"})));
}

}  // namespace
}  // namespace quaverlin::session_registry::testing
