// A forced push that replaces a branch on origin only from the tip its caller
// saw: against an origin over HTTP, a branch moved meanwhile is left as it is.
#include <gtest/gtest.h>

#include "environment/repository.hpp"
#include "substrate/publish/origin.hpp"
#include "substrate/substrate_fixture.hpp"
#include "support/git_http_server.hpp"

namespace quaverlin::substrate::testing {
namespace {

using quaverlin::testing::GitHttpServer;
using quaverlin::testing::GitHttpServerOptions;

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(PushToOriginExpecting, ReplacesABranchOnlyFromTheTipItExpects) {
  SubstrateProject project;
  GitHttpServer server(GitHttpServerOptions{project.temp / "origin"});
  run_git(project.bare, {"remote", "set-url", "origin", server.url("project.git")});
  const std::string main = trimmed(run_git(project.bare, {"rev-parse", "refs/heads/main"}));
  const std::string ours = trimmed(run_git(project.bare, {"commit-tree", main + "^{tree}", "-p", main, "-m", "ours"}));
  const std::string theirs =
      trimmed(run_git(project.origin, {"commit-tree", main + "^{tree}", "-p", main, "-m", "theirs"}));
  run_git(project.origin, {"update-ref", "refs/heads/topic", theirs});
  auto repo = environment::open_repository(project.bare);
  ASSERT_TRUE(repo);
  const auto tokens = environment::account_token(std::nullopt);
  const std::vector<std::string> specs{"+" + ours + ":refs/heads/topic"};

  // Origin's branch is not where the caller thinks: nothing is pushed.
  auto moved = publish::push_to_origin_expecting(repo->get(), specs, tokens, {{"refs/heads/topic", main}});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(*moved, theirs);
  EXPECT_EQ(trimmed(run_git(project.origin, {"rev-parse", "refs/heads/topic"})), theirs);

  // An expected absent ref that exists is refused the same way.
  auto present = publish::push_to_origin_expecting(repo->get(), specs, tokens, {{"refs/heads/topic", ""}});
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, theirs);

  // From the tip origin holds, the forced push replaces it.
  auto pushed = publish::push_to_origin_expecting(repo->get(), specs, tokens, {{"refs/heads/topic", theirs}});
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_FALSE(*pushed);
  EXPECT_EQ(trimmed(run_git(project.origin, {"rev-parse", "refs/heads/topic"})), ours);
}

}  // namespace
}  // namespace quaverlin::substrate::testing
