// Which forge a project's origin is on when the host's name does not say
// (a company's "git.corp.zorv"): the project's configuration, else the one
// forge its host's accounts are of; and a self-hosted Bitbucket, refused in
// words before any token is sent. The forge the window is told
// (detect_project_forge) is the one the pull requests are read from.

#include <filesystem>
#include <fstream>
#include <type_traits>
#include <variant>

#include <gtest/gtest.h>

#include "forge_commands/forge_project.hpp"
#include "forge_commands/forge_resolution.hpp"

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

// An origin through a public forge's SSH daemon on port 443 (for networks
// that close port 22) is on that forge: the account saved for the forge's
// host is used, and its client asks the forge's own API.
TEST(ForgeOfAHost, ThePublicForgesPort443SshHostsAreTheirForge) {
  struct Case {
    std::string origin, account_host, type, repo_url;
  };
  const std::vector<Case> cases{
      {"ssh://git@ssh.github.com:443/acme/widget.git", "github.com", "github",
       "https://api.github.com/repos/acme/widget"},
      {"git@altssh.gitlab.com:acme/widget.git", "gitlab.com", "gitlab",
       "https://gitlab.com/api/v4/projects/acme%2Fwidget"},
      {"ssh://git@altssh.bitbucket.org:443/acme/widget.git", "bitbucket.org", "bitbucket",
       "/2.0/repositories/acme/widget"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    ForgeProject project;
    project.app().repo().git({"remote", "set-url", "origin", c.origin});
    db::NewForgeToken account{"public-" + c.type, c.account_host, c.type, "tok-" + c.type, std::string(c.type),
                              std::string("me"), {}, {}};
    ASSERT_TRUE(db::insert_forge_token(project.db(), account));
    auto resolved = resolve_forge_client(project.app().state(), project.project_id());
    ASSERT_TRUE(resolved) << resolved.error().display();
    EXPECT_EQ(resolved->account_id, "public-" + c.type);
    const std::string url = std::visit(
        [](const auto& client) {
          if constexpr (std::is_same_v<std::decay_t<decltype(client)>, forge::GitLabClient>) {
            return client.project_url();
          } else {
            return client.repo_url();
          }
        },
        resolved->client);
    // Bitbucket Cloud's API is the stand-in's.
    if (c.type == "bitbucket") {
      EXPECT_EQ(url, project.site.origin(testing::kBitbucketApiHost) + c.repo_url);
    } else {
      EXPECT_EQ(url, c.repo_url);
    }
  }
}

}  // namespace
}  // namespace quaverlin::forge_commands
