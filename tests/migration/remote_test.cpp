// Pushing an already migrated session's refs to origin: what goes and what
// stays on this device.
#include "migration/remote.hpp"

#include <gtest/gtest.h>

#include "environment/repository.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::migration::testing {
namespace {

using quaverlin::testing::RepoBuilder;
using quaverlin::testing::run_git;

// Every ref of the session goes but a drop's record of the tip it took a
// line back from, which is this device's alone.
TEST(PushSessionRefsToOrigin, SendsTheSessionsRefsButWhatADropKeepsHere) {
  quaverlin::testing::TempDir temp;
  auto work = RepoBuilder::init(temp / "work");
  const std::string base = work.commit_file("a.txt", "a\n", "base");
  const std::string tip = work.commit_file("b.txt", "b\n", "checkpoint");
  RepoBuilder::init_bare(temp / "origin.git");
  run_git(temp.path(), {"clone", "--quiet", "--bare", "--", work.path().string(), (temp / "bare.git").string()});
  const auto bare = temp / "bare.git";
  run_git(bare, {"remote", "set-url", "origin", (temp / "origin.git").string()});
  const std::string sid = "c9h64rg000g00";
  const std::string prefix = "refs/quaverlin/sessions/" + sid + "/";
  run_git(bare, {"update-ref", prefix + "meta", base});
  run_git(bare, {"update-ref", prefix + "lines/" + sid, base});
  run_git(bare, {"update-ref", prefix + "dropped/" + sid + "/" + tip, tip});

  auto repo = environment::open_repository(bare);
  ASSERT_TRUE(repo);
  auto pushed = push_session_refs_to_origin(repo->get(), sid, GitProviderAuth{});
  ASSERT_TRUE(pushed) << pushed.error().text();
  EXPECT_EQ(*pushed, 2u);
  EXPECT_EQ(run_git(temp / "origin.git", {"for-each-ref", "--format=%(refname)", prefix}),
            prefix + "lines/" + sid + "\n" + prefix + "meta\n");
}

}  // namespace
}  // namespace quaverlin::migration::testing
