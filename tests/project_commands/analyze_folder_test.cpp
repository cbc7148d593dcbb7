// Analysing a folder before its import, over the web remote: repository or
// not, its origin, the forge that origin names, and the account for it.

#include <gtest/gtest.h>

#include "db/forge_tokens.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/analyze_folder.hpp"

namespace quaverlin::project_commands {
namespace {

using web_remote::json_string;

std::string analyze(const std::string& path) {
  return R"({"op":"request","conn":"a","command":"analyze_folder","params":{"path":)" + json_string(path) + "}}";
}

TEST(AnalyzeFolder, TellsRepositoryOriginForgeAndTheAccountForItsHost) {
  ProjectRemote fx;
  const auto db = fx.state().db().get().value();
  for (const auto& [id, host, label] : {std::tuple{"work", "github.com", "Work"}, std::tuple{"home", "github.com", "Home"},
                                        std::tuple{"lab", "gitlab.com", "Aaa"},
                                        std::tuple{"corp", "gitlab.corp.example", "Corp"}}) {
    ASSERT_TRUE(db::insert_forge_token(db, {id, host, "github", "t", std::string(label), std::nullopt, std::nullopt,
                                            std::nullopt}));
  }
  const auto plain = fx.root() / "plain";
  std::filesystem::create_directories(plain);
  auto on_forge = testing::RepoBuilder::init(fx.root() / "on-forge");
  on_forge.git({"remote", "add", "--", "origin", "git@github.com:acme/widget.git"});
  auto elsewhere = testing::RepoBuilder::init(fx.root() / "elsewhere");
  elsewhere.git({"remote", "add", "--", "origin", fx.origin->url("acme/elsewhere.git")});
  auto no_origin = testing::RepoBuilder::init(fx.root() / "no-origin");
  auto with_token = testing::RepoBuilder::init(fx.root() / "with-token");
  with_token.git({"remote", "add", "--", "origin", "https://ann:ghp_secret@github.com/acme/widget.git"});

  // An ssh:// origin's port is the SSH daemon's: the account is saved for the host alone.
  auto over_ssh = testing::RepoBuilder::init(fx.root() / "over-ssh");
  over_ssh.git({"remote", "add", "--", "origin", "ssh://git@gitlab.corp.example:2222/team/app.git"});

  auto results = fx.run(analyze(plain.string()) + "," + analyze(on_forge.path().string() + "/") + "," +
                        analyze(elsewhere.path().string()) + "," + analyze(no_origin.path().string()) + "," +
                        analyze(with_token.path().string()) + "," + analyze(over_ssh.path().string()))
                     .as_array();
  ASSERT_EQ(results.size(), 7U);
  EXPECT_EQ(text(*results[1].find("result")),
            R"({"is_git_repo":false,"has_remote":false,"remote_url":null,"forge_info":null,)"
            R"("matching_token_id":null,"folder_name":"plain","project_folder":null})");
  EXPECT_EQ(text(*results[2].find("result")),
            R"({"is_git_repo":true,"has_remote":true,"remote_url":"git@github.com:acme/widget.git",)"
            R"("forge_info":{"forge_type":"github","hostname":"github.com","owner":"acme","repo":"widget"},)"
            R"("matching_token_id":"home","folder_name":"on-forge","project_folder":)" +
                json_string((fx.root() / "repos" / "acme" / "widget").string()) + "}")
      << "the first account of the host in label order";
  EXPECT_EQ(text(*results[3].find("result")),
            R"({"is_git_repo":true,"has_remote":true,"remote_url":)" +
                json_string(fx.origin->url("acme/elsewhere.git")) +
                R"(,"forge_info":null,"matching_token_id":null,"folder_name":"elsewhere","project_folder":)" +
                json_string((fx.root() / "repos" / "acme" / "elsewhere").string()) + "}");
  EXPECT_EQ(text(*results[4].find("result")),
            R"({"is_git_repo":true,"has_remote":false,"remote_url":null,"forge_info":null,)"
            R"("matching_token_id":null,"folder_name":"no-origin","project_folder":null})");
  // A token written into the origin's address is not shown.
  EXPECT_EQ(text(*results[5].find("result")->find("remote_url")), R"("https://github.com/acme/widget.git")");
  EXPECT_EQ(text(*results[5].find("result")->find("forge_info")),
            R"({"forge_type":"github","hostname":"github.com","owner":"acme","repo":"widget"})");
  EXPECT_EQ(text(*results[6].find("result")->find("matching_token_id")), R"("corp")");
  EXPECT_FALSE(std::filesystem::exists(plain / ".git")) << "nothing is changed";
}

// A GitLab served under a path of its host: the account saved for that site
// serves the origin before the host's own, and the owner follows the path.
TEST(AnalyzeFolder, AnOriginUnderASitesPathTakesThatSitesAccountAndOwner) {
  ProjectRemote fx;
  const auto db = fx.state().db().get().value();
  for (const auto& [id, host] :
       {std::pair{"corp", "gitlab.corp.example"}, std::pair{"tools", "gitlab.corp.example/tools"}}) {
    ASSERT_TRUE(db::insert_forge_token(db, {id, host, "gitlab", "t", std::string(id), std::nullopt, std::nullopt,
                                            std::nullopt}));
  }
  auto below = testing::RepoBuilder::init(fx.root() / "below");
  below.git({"remote", "add", "--", "origin", "https://gitlab.corp.example/tools/acme/app.git"});
  auto beside = testing::RepoBuilder::init(fx.root() / "beside");
  beside.git({"remote", "add", "--", "origin", "https://gitlab.corp.example/toolshed/app.git"});
  auto results = fx.run(analyze(below.path().string()) + "," + analyze(beside.path().string())).as_array();
  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(text(*results[1].find("result")->find("matching_token_id")), R"("tools")");
  EXPECT_EQ(text(*results[1].find("result")->find("forge_info")),
            R"({"forge_type":"gitlab","hostname":"gitlab.corp.example","owner":"acme","repo":"app"})");
  EXPECT_EQ(text(*results[2].find("result")->find("matching_token_id")), R"("corp")");
  EXPECT_EQ(text(*results[2].find("result")->find("forge_info")),
            R"({"forge_type":"gitlab","hostname":"gitlab.corp.example","owner":"toolshed","repo":"app"})");
}

TEST(AnalyzeFolder, NamesTheFolderTheUserPicked) {
  EXPECT_EQ(projects::folder_display_name("/home/u/app"), "app");
  EXPECT_EQ(projects::folder_display_name("/home/u/app/"), "app");
  EXPECT_EQ(projects::folder_display_name("/home/u/app/."), "app");
  EXPECT_EQ(projects::folder_display_name("/"), "Untitled");
  EXPECT_EQ(projects::folder_display_name("/home/.."), "Untitled");
  EXPECT_EQ(projects::folder_display_name("/srv/caf\xff"), "caf\xef\xbf\xbd") << "invalid bytes replaced";
}

}  // namespace
}  // namespace quaverlin::project_commands
