// Pushing a project branch over the web remote: a new branch reaches origin
// with its tracking; a branch origin has moved past is refused, never forced;
// a name that is no plain branch name never reaches a refspec.

#include <gtest/gtest.h>

#include "project_commands/project_remote_fixture.hpp"

namespace quaverlin::project_commands {
namespace {

using web_remote::json_string;

std::string push_step(const std::string& project, const std::string& branch) {
  return R"({"op":"request","conn":"a","command":"push_project_branch","params":{"project_id":)" + project +
         R"(,"branch":)" + json_string(branch) + "}}";
}

TEST(PushProjectBranchRoundTrip, PushesANewBranchAndRefusesToOverwriteOrigin) {
  ProjectRemote fx;
  fx.add_origin_repo("widget");
  auto cloned = fx.run(R"({"op":"request","conn":"a","command":"clone_repository","params":{"clone_url":)" +
                       json_string(fx.origin->url("acme/widget.git")) + R"(,"owner":"acme","repo_name":"widget"}})")
                    .as_array();
  ASSERT_NE(cloned.at(1).find("result"), nullptr) << text(cloned.at(1));
  const std::string project = json_string(cloned.at(1).find("result")->find("id")->as_string());
  const auto local = fx.root() / "repos" / "acme" / "widget";
  const auto origin = fx.origin_repo("widget");

  const std::string main_tip = git_out(local, {"rev-parse", "main"});
  const std::string feature = git_out(local, {"commit-tree", main_tip + "^{tree}", "-p", main_tip, "-m", "Feature"});
  git_out(local, {"update-ref", "refs/heads/release", feature});
  // Origin's main moves on; the local main gets a commit of its own.
  auto other = testing::RepoBuilder::clone(fx.origin->url("acme/widget.git"), fx.root() / "other");
  other.commit_file("NEWS.md", "news\n", "Theirs");
  other.git({"push", "--quiet", "origin", "main"});
  const std::string mine = git_out(local, {"commit-tree", main_tip + "^{tree}", "-p", main_tip, "-m", "Mine"});
  git_out(local, {"update-ref", "refs/heads/main", mine});

  auto r = fx.run(push_step(project, "release") + "," + push_step(project, "main") + "," +
                  push_step(project, "main:refs/heads/other") + "," + push_step(project, "missing"))
               .as_array();
  EXPECT_TRUE(r.at(1).find("result")->is_null()) << text(r.at(1));
  EXPECT_EQ(git_out(origin, {"rev-parse", "release"}), feature);
  EXPECT_EQ(git_out(local, {"config", "branch.release.remote"}), "origin");

  ASSERT_NE(r.at(2).find("error"), nullptr) << text(r.at(2));
  EXPECT_EQ(git_out(origin, {"rev-parse", "main"}), other.rev("HEAD")) << "origin's commit is kept";
  EXPECT_EQ(git_out(local, {"rev-parse", "main"}), mine);

  ASSERT_NE(r.at(3).find("error"), nullptr);
  EXPECT_NE(r.at(3).find("error")->as_string().find("Invalid branch name"), std::string::npos) << text(r.at(3));
  EXPECT_EQ(git_out(origin, {"for-each-ref", "refs/heads/other"}), "");
  ASSERT_NE(r.at(4).find("error"), nullptr) << text(r.at(4));
}

}  // namespace
}  // namespace quaverlin::project_commands
