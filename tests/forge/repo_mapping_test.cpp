// GitHub repositories and GitLab projects as repository records, read from
// answers shaped like the forges' own.

#include <gtest/gtest.h>

#include "forge/repo_mapping.hpp"
#include "records/record.hpp"

namespace quaverlin::forge {
namespace {

TEST(RepositoryMapping, GitHubRepositories) {
  auto repo = records::from_json<GitHubRepo>(
      R"({"id":1296269,"node_id":"MDEwOlJlcG9zaXRvcnkxMjk2MjY5","name":"Hello-World","full_name":"octocat/Hello-World",)"
      R"("owner":{"login":"octocat","id":1},"private":false,"description":"This your first repo!",)"
      R"("clone_url":"https://github.com/octocat/Hello-World.git","default_branch":"master",)"
      R"("updated_at":"2011-01-26T19:14:43Z"})");
  ASSERT_TRUE(repo) << repo.error().to_string();
  auto mapped = github_repo_to_forge_repo(std::move(*repo));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(records::to_json(*mapped),
            R"({"full_name":"octocat/Hello-World","owner":"octocat","name":"Hello-World",)"
            R"("clone_url":"https://github.com/octocat/Hello-World.git","description":"This your first repo!",)"
            R"("default_branch":"master","private":false,"updated_at":"2011-01-26T19:14:43Z"})");
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"full_name":"a/b","name":"b","clone_url":"c","updated_at":"t","owner":{"login":"a"}})",
       "missing field `private`"},
      {R"({"name":"b","clone_url":"c","private":true,"updated_at":"t","owner":{"login":"a"}})",
       "missing field `full_name`"},
  };
  for (const auto& [text, cause] : refused) {
    auto read = records::from_json<GitHubRepo>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().to_string().find(cause), std::string::npos) << read.error().to_string();
  }
  // What GitHub may leave out or send as null, and what stands in for it;
  // an entry with no address to clone from at all maps to nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> odd{
      {R"({"full_name":"a/b","name":"b","clone_url":"c","private":true,"updated_at":null,"owner":{"login":"a"}})",
       R"({"full_name":"a/b","owner":"a","name":"b","clone_url":"c","description":null,"default_branch":"main",)"
       R"("private":true,"updated_at":""})"},
      {R"({"full_name":"a/b","name":"b","html_url":"https://h/a/b","private":true,"owner":{"login":"a"}})",
       R"({"full_name":"a/b","owner":"a","name":"b","clone_url":"https://h/a/b.git","description":null,)"
       R"("default_branch":"main","private":true,"updated_at":""})"},
      {R"({"full_name":"a/b","name":"b","clone_url":"c","private":true,"updated_at":"t","owner":null})",
       R"({"full_name":"a/b","owner":"a","name":"b","clone_url":"c","description":null,"default_branch":"main",)"
       R"("private":true,"updated_at":"t"})"},
      {R"({"full_name":"a/b","name":"b","clone_url":null,"html_url":null,"private":true,"owner":{"login":"a"}})",
       std::nullopt},
  };
  for (const auto& [text, mapped] : odd) {
    auto read = records::from_json<GitHubRepo>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    auto repo = github_repo_to_forge_repo(std::move(*read));
    EXPECT_EQ(repo ? std::optional<std::string>(records::to_json(*repo)) : std::nullopt, mapped) << text;
  }
}

TEST(RepositoryMapping, GitLabProjectsArePrivateUnlessPublic) {
  struct Case {
    std::string visibility;
    std::string default_branch;
    bool is_private;
    std::string branch;
  };
  const std::vector<Case> cases{
      {"public", R"(,"default_branch":"main")", false, "main"},
      {"internal", R"(,"default_branch":"develop")", true, "develop"},
      {"private", "", true, "main"},
      {"Public", R"(,"default_branch":null)", true, "main"},
  };
  for (const auto& c : cases) {
    auto project = records::from_json<GitLabProject>(
        R"({"id":4,"path_with_namespace":"group/sub/app","name":"app","http_url_to_repo":"https://gitlab.example.com/group/sub/app.git",)"
        R"("visibility":")" + c.visibility + R"(","last_activity_at":"2026-03-01T10:00:00.000Z",)" +
        R"("namespace":{"id":3,"path":"sub","full_path":"group/sub","kind":"group"})" + c.default_branch + "}");
    ASSERT_TRUE(project) << project.error().to_string();
    const ForgeRepo repo = gitlab_project_to_forge_repo(std::move(*project));
    EXPECT_EQ(repo.is_private, c.is_private) << c.visibility;
    EXPECT_EQ(repo.default_branch, c.branch) << c.visibility;
    EXPECT_EQ(repo.owner, "sub");
    EXPECT_EQ(repo.full_name, "group/sub/app");
    EXPECT_EQ(repo.updated_at, "2026-03-01T10:00:00.000Z");
    EXPECT_EQ(repo.description, std::nullopt);
  }
  auto without = records::from_json<GitLabProject>(
      R"({"path_with_namespace":"g/p","name":"p","http_url_to_repo":"h","visibility":"public","last_activity_at":"t"})");
  ASSERT_FALSE(without);
  EXPECT_NE(without.error().to_string().find("missing field `namespace`"), std::string::npos);
}

}  // namespace
}  // namespace quaverlin::forge
