// Cloning over the web remote: progress events in order, a bare repository
// with core.longpaths, a first commit for an empty remote, refused names.

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/url_redaction.hpp"

namespace quaverlin::project_commands {
namespace {

using web_remote::json_string;

std::string clone_step(const std::string& url, const std::string& owner, const std::string& name) {
  return R"({"op":"request","conn":"a","command":"clone_repository","params":{"clone_url":)" + json_string(url) +
         R"(,"owner":)" + json_string(owner) + R"(,"repo_name":)" + json_string(name) + "}}";
}

TEST(CloneRepository, SendsProgressInOrderAndLeavesABareRepositoryWithLongPaths) {
  ProjectRemote fx;
  fx.add_origin_repo("widget");
  auto results = fx.run(clone_step(fx.origin->url("acme/widget.git"), "acme", "widget") + "," +
                        R"({"op":"drain_events","conn":"a","until":"projects:created"})")
                     .as_array();
  ASSERT_EQ(results.size(), 3U);
  const auto* result = results[1].find("result");
  ASSERT_NE(result, nullptr) << text(results[1]);
  const auto target = fx.root() / "repos" / "acme" / "widget";
  EXPECT_EQ(result->find("path")->as_string(), target.string());
  EXPECT_EQ(result->find("source")->as_string(), "cloned");

  const auto& events = results[2].as_array();
  ASSERT_GE(events.size(), 3U) << text(results[2]);
  EXPECT_EQ(text(events.front()), R"({"event":"clone:progress","payload":{"stage":"cloning","percent":0}})");
  EXPECT_EQ(text(events[events.size() - 2]),
            R"({"event":"clone:progress","payload":{"stage":"complete","percent":100}})");
  EXPECT_EQ(events.back().find("event")->as_string(), "projects:created");
  for (std::size_t i = 1; i + 2 < events.size(); ++i) {
    EXPECT_EQ(events[i].find("payload")->find("stage")->as_string(), "downloading") << text(events[i]);
  }

  EXPECT_EQ(git_out(target, {"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(git_out(target, {"config", "--local", "--get", "core.longpaths"}), "true");
  EXPECT_EQ(git_out(target, {"log", "-1", "--format=%s", "main"}), "first");
}

TEST(CloneRepository, AnEmptyRemoteGetsItsInitialCommitPushed) {
  ProjectRemote fx;
  fx.add_empty_origin_repo("blank");
  auto results = fx.run(clone_step(fx.origin->url("acme/blank.git"), "acme", "blank")).as_array();
  ASSERT_NE(results[1].find("result"), nullptr) << text(results[1]);
  const auto target = fx.root() / "repos" / "acme" / "blank";
  EXPECT_EQ(git_out(target, {"log", "--format=%s", "main"}), "Initial commit");
  EXPECT_EQ(git_out(target, {"ls-tree", "--name-only", "main"}), ".gitignore");
  EXPECT_EQ(git_out(fx.origin_repo("blank"), {"log", "--format=%s", "main"}), "Initial commit");
}

TEST(CloneRepository, RefusesNamesThatLeaveTheCloneFolderAndRegistersAnExistingRepositoryOnce) {
  ProjectRemote fx;
  fx.add_origin_repo("widget");
  const std::string url = fx.origin->url("acme/widget.git");
  auto results = fx.run(clone_step(url, "..", "widget") + "," + clone_step(url, "acme", "a/b") + "," +
                        clone_step(url, "acme", "widget") + "," + clone_step(url, "acme", "widget"))
                     .as_array();
  ASSERT_EQ(results.size(), 5U);
  EXPECT_NE(results[1].find("error"), nullptr);
  EXPECT_NE(results[2].find("error"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(fx.root() / "repos" / "widget"));
  EXPECT_FALSE(std::filesystem::exists(fx.root() / "repos" / "acme" / "a"));
  ASSERT_NE(results[3].find("result"), nullptr) << text(results[3]);
  ASSERT_NE(results[4].find("result"), nullptr) << text(results[4]);
  // The second clone finds the folder registered and answers the same project.
  EXPECT_EQ(text(*results[3].find("result")), text(*results[4].find("result")));
}

TEST(CloneRepository, AFailedCloneReportsTheGitError) {
  ProjectRemote fx;
  auto results = fx.run(clone_step(fx.origin->url("acme/missing.git"), "acme", "missing")).as_array();
  const auto* error = results[1].find("error");
  ASSERT_NE(error, nullptr) << text(results[1]);
  EXPECT_TRUE(error->as_string().find("Failed to clone repository") != std::string::npos) << error->as_string();
}

TEST(CloneUrlInLogs, LosesItsUserInfo) {
  struct Case {
    const char* url;
    const char* logged;
  };
  const Case cases[] = {
      {"https://user:tok3n@example.com/a/b.git", "https://example.com/a/b.git"},
      {"https://tok3n@example.com/a/b.git?x=1", "https://example.com/a/b.git?x=1"},
      {"https://example.com/a@b.git", "https://example.com/a@b.git"},
      {"git@example.com:a/b.git", "git@example.com:a/b.git"},
  };
  for (const auto& c : cases) EXPECT_EQ(projects::url_without_userinfo(c.url), c.logged) << c.url;
}

}  // namespace
}  // namespace quaverlin::project_commands
