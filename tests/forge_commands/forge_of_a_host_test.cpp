// Which forge a project's origin is on when the host's name does not say
// (a company's "git.corp.zorv"): the project's configuration, else the one
// forge its host's accounts are of; and a self-hosted Bitbucket, refused in
// words before any token is sent. The forge the window is told
// (detect_project_forge) is the one the pull requests are read from.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "forge_commands/forge_project.hpp"

namespace quaverlin::forge_commands {
namespace {

using testing::ForgeProject;
using testing::kCorpHost;

struct Case {
  const char* name;
  std::vector<std::string> account_types;  // saved for the company host
  std::string configured;                  // git.forge_type, or ""
  std::string answer;                      // the start of the reply's result or error
  std::string target;                      // the one request sent, or ""
  std::string detected;                    // detect_project_forge's forge_type, or "" for null
};

TEST(ForgeOfAHost, TheConfigurationThenTheHostsAccountsDecide) {
  const std::vector<Case> cases = {
      {"one GitHub account", {"github"}, "", R"({"id":1,"result":[])",
       "/api/v3/repos/acme/widget/pulls?state=open&per_page=100&sort=updated&direction=desc", "github"},
      {"accounts of two forges", {"github", "gitlab"}, "",
       R"({"id":1,"error":"Cannot detect the Git provider from the remote URL: the name git.corp.zorv:)", "", ""},
      {"configured among two", {"github", "gitlab"}, "gitlab", R"({"id":1,"result":[])",
       "/api/v4/projects/acme%2Fwidget/merge_requests?state=opened&per_page=100&order_by=updated_at&sort=desc", "gitlab"},
      {"a tracker's account says nothing", {"jira"}, "",
       R"({"id":1,"error":"Cannot detect the Git provider from the remote URL)", "", ""},
      {"self-hosted Bitbucket", {"bitbucket"}, "",
       R"({"id":1,"error":"git.corp.zorv:)", "", "bitbucket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgeProject project;
    const std::string host = project.site.host(kCorpHost);
    project.app().repo().git({"remote", "set-url", "origin", "https://" + host + "/acme/widget.git"});
    for (const auto& type : c.account_types) {
      db::NewForgeToken account{"corp-" + type, host, type, "tok-" + type, std::string(type), {}, {}, {}};
      ASSERT_TRUE(db::insert_forge_token(project.db(), account));
    }
    if (!c.configured.empty()) {
      const auto folder = project.app().repo().path() / ".zorv";
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "project.yaml") << "git:\n  forge_type: " << c.configured << "\n";
    }
    project.site.routes.set("GET /api/v3/repos/acme/widget/pulls", {200, "[]"});
    project.site.routes.set("GET /api/v4/projects/acme%2Fwidget/merge_requests", {200, "[]"});
    const std::string p = R"({"project_id":")" + project.project_id() + R"("})";
    auto replies = project.run({{"list_project_pull_requests", p}, {"detect_project_forge", p}}).as_array();
    const std::string reply = json::to_string(replies.at(1));
    EXPECT_TRUE(reply.starts_with(c.answer)) << reply;
    const auto* detected = replies.at(2).find("result");
    ASSERT_NE(detected, nullptr) << json::to_string(replies.at(2));
    if (c.detected.empty()) {
      EXPECT_TRUE(detected->is_null()) << json::to_string(*detected);
    } else {
      EXPECT_EQ(json::to_string(*detected), R"({"forge_type":")" + c.detected + R"(","hostname":")" + host +
                                                R"(","owner":"acme","repo":"widget"})");
    }
    const auto sent = project.site.requests();
    if (c.target.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].target, c.target);
    EXPECT_EQ(sent[0].header("host"), host);
  }
}

}  // namespace
}  // namespace quaverlin::forge_commands
