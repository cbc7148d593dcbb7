// Creating a repository on each forge, against a fake forge on loopback that
// records the requests as the forge would receive them.

#include <gtest/gtest.h>

#include "forge/api_base.hpp"
#include "forge/create_repository.hpp"
#include "forge/error_messages.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/recording_http_server.hpp"

namespace quaverlin::forge {
namespace {

using config_records::ForgeType;
using testing::CannedReply;
using testing::RecordedRequest;
using testing::RecordingHttpServer;

// Points every forge API at the fake forge for the test's lifetime.
struct FakeForge {
  // The server member is built before this body runs, so origin() already names a running fake.
  // The origin is set through a free function and shared by all forge calls, so only one FakeForge
  // should be alive at a time.
  explicit FakeForge(RecordingHttpServer::Handler handler) : server(std::move(handler)) {
    EXPECT_TRUE(set_api_origin_for_testing(server.origin()));
  }
  // A destructor body runs before the members are destroyed, so the origin is reset while the
  // server still exists, and a later test can't be sent to a closed port.
  ~FakeForge() { set_api_origin_for_testing(""); }
  RecordingHttpServer server;
};

// Parsing and writing again drops differences in whitespace, so tests can compare compact text.
// The order of the keys still counts: the expected texts list them as the request sends them.
std::string body_text(const RecordedRequest& request) { return json::to_string(json::parse(request.body).value()); }

// Leaves out "default_branch" on purpose: the GitHub test relies on that to see the fallback to
// "main".
constexpr const char* kGitHubRepo =
    R"({"id":1,"full_name":"acme/widget","name":"widget","clone_url":"https://github.com/acme/widget.git",)"
    R"("private":true,"updated_at":"2026-01-01T00:00:00Z","owner":{"login":"acme"}})";

TEST(CreateForgeRepository, GitHubPersonalAndOrganisationRequests) {
  FakeForge fake([](const RecordedRequest&) { return CannedReply{201, kGitHubRepo}; });
  // The fields are forge, host, token, optional username and a flag. The flag matters for GitLab
  // below, where true sends the token as a Bearer header and false as Private-Token.
  ForgeAccountAccess account{ForgeType::github, "github.com", "tok", std::nullopt, false};
  // The fields are name, description, organization, project key, private and personal. A
  // description that is set reaches the body as a key, while nullopt leaves the key out, as the
  // second request shows.
  CreateForgeRepoRequest request{"widget", std::string(""), std::nullopt, std::nullopt, true, true};
  auto created = forge_create_repository(account, request);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->clone_url, "https://github.com/acme/widget.git");
  EXPECT_EQ(created->full_name, "acme/widget");
  EXPECT_EQ(created->default_branch, "main") << "no default branch in the answer";

  account.host = "git.example.com";
  // Assigning the whole braced list replaces every field, so nothing of the personal request
  // carries over into the organisation one.
  request = {"tool", std::nullopt, std::string("acme"), std::nullopt, false, false};
  ASSERT_TRUE(forge_create_repository(account, request));

  const auto seen = fake.server.requests();
  // Must be an ASSERT: the lines below index seen[0] and seen[1], which would read past the end if
  // a request were missing.
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/user/repos");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].headers.at("accept"), "application/vnd.github+json");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "Quaverlin");
  EXPECT_EQ(body_text(seen[0]), R"({"name":"widget","private":true,"auto_init":false,"description":""})");
  EXPECT_EQ(seen[1].target, "/api/v3/orgs/acme/repos") << "an Enterprise host";
  EXPECT_EQ(body_text(seen[1]), R"({"name":"tool","private":false,"auto_init":false})");
}

TEST(CreateForgeRepository, GitHubRefusalsAndBadAnswers) {
  struct Case {
    std::string name;
    CannedReply reply;
    CreateForgeRepoRequest request;
    // Only the start of the expected text, so a parser's own wording after "Failed to parse GitHub
    // repo response: " isn't pinned.
    std::string error;
  };
  const CreateForgeRepoRequest personal{"widget", std::nullopt, std::nullopt, std::nullopt, true, true};
  // Messages inside "errors" win over the top "message": the 422 case gives "name already exists;
  // second" without "Validation Failed". The organisation cases answer 201 with a valid
  // repository, so only the check of the name can make them fail; without it the creation would
  // succeed.
  const std::vector<Case> cases{
      {"errors joined", {422, R"({"message":"Validation Failed","errors":[{"message":"name already exists"},)"
                              R"({"message":"second"}]})"}, personal, "name already exists; second"},
      {"top message", {401, R"({"message":"Bad credentials"})"}, personal, "Bad credentials"},
      {"empty body", {500, ""}, personal, ""},
      {"unreadable answer", {201, "{}"}, personal, "Failed to parse GitHub repo response: "},
      {"organisation missing", {201, kGitHubRepo}, {"x", std::nullopt, std::nullopt, std::nullopt, true, false},
       "Organization is required for non-personal repositories"},
      {"organisation with a path", {201, kGitHubRepo},
       {"x", std::nullopt, std::string("acme/../user"), std::nullopt, true, false}, "Invalid organization name: "},
      {"organisation that climbs", {201, kGitHubRepo},
       {"x", std::nullopt, std::string(".."), std::nullopt, true, false}, "Invalid organization name: .."},
  };
  for (const auto& c : cases) {
    FakeForge fake([&](const RecordedRequest&) { return c.reply; });
    auto created = forge_create_repository({ForgeType::github, "github.com", "tok", std::nullopt, false}, c.request);
    ASSERT_FALSE(created) << c.name;
    EXPECT_TRUE(created.error().text().starts_with(c.error)) << c.name << ": " << created.error().text();
    // Every text starts with an empty prefix, so that case proves nothing above and needs an exact
    // comparison.
    if (c.error.empty()) {
      EXPECT_EQ(created.error().text(), "") << c.name;
    }
  }
}

// A group is named by its full path: two subgroups "backend" of two teams
// are two groups, and a group that cannot be read creates nothing anywhere.
TEST(CreateForgeRepository, GitLabCreatesInTheGroupOfTheFullPathOrNowhere) {
  // "trunk" differs from the fallback "main", so the check of the default branch shows that the
  // answer's value is used.
  constexpr const char* kCreated =
      R"({"path_with_namespace":"team-b/backend/app","name":"app","http_url_to_repo":"https://gl/team-b/backend/app.git",)"
      R"("default_branch":"trunk","visibility":"public","last_activity_at":"2026-01-01T00:00:00Z",)"
      R"("namespace":{"id":9,"path":"backend","kind":"group"}})";
  struct Case {
    std::string name;
    CannedReply lookup;
    std::string error;  // empty: created in group 9
  };
  // The answer's full_path must equal the path asked for, since "path" alone is "backend" in both
  // teams. An answer with id 7 and "team-a/backend" therefore counts as not found, while a 403
  // keeps its own reason instead of being reported as a missing group.
  const std::vector<Case> cases{
      {"the group of that full path", {200, R"({"id":9,"path":"backend","full_path":"team-b/backend"})"}, ""},
      {"no such group", {404, R"({"message":"404 Namespace Not Found"})"},
       "GitLab namespace 'team-b/backend' not found"},
      {"another group answered", {200, R"({"id":7,"path":"backend","full_path":"team-a/backend"})"},
       "GitLab namespace 'team-b/backend' not found"},
      {"a refused lookup", {403, R"({"message":"403 Forbidden"})"},
       "GitLab namespace 'team-b/backend' could not be read: GitLab error: 403 Forbidden (403)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup is the only GET, so the method alone tells it from the POST that creates the
    // project.
    FakeForge fake([&](const RecordedRequest& request) {
      return request.method == "GET" ? c.lookup : CannedReply{201, kCreated};
    });
    const ForgeAccountAccess account{ForgeType::gitlab, "gl.example.com", "tok", std::nullopt, true};
    const CreateForgeRepoRequest request{"app", std::nullopt, std::string("team-b/backend"), std::nullopt, false,
                                         false};
    auto created = forge_create_repository(account, request);
    const auto seen = fake.server.requests();
    ASSERT_FALSE(seen.empty());
    // The slash is escaped as %2F so that the whole group path stays one segment of the URL.
    EXPECT_EQ(seen[0].target, "/api/v4/namespaces/team-b%2Fbackend");
    EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer tok");
    if (!c.error.empty()) {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().text(), c.error);
      EXPECT_EQ(seen.size(), 1U) << "no project created elsewhere";
      continue;
    }
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(created->full_name, "team-b/backend/app");
    EXPECT_EQ(created->default_branch, "trunk");
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[1].target, "/api/v4/projects");
    // namespace_id is the id the lookup returned, and a request that isn't private becomes
    // "visibility":"public".
    EXPECT_EQ(body_text(seen[1]), R"({"name":"app","visibility":"public","namespace_id":9})");
  }

  // The personal namespace asks for no group.
  FakeForge fake([&](const RecordedRequest&) { return CannedReply{201, kCreated}; });
  // With personal set, the lookup is skipped and the POST is the only request, without a
  // namespace_id.
  const CreateForgeRepoRequest personal{"app", std::nullopt, std::nullopt, std::nullopt, false, true};
  ASSERT_TRUE(forge_create_repository({ForgeType::gitlab, "gl.example.com", "tok", std::nullopt, false}, personal));
  const auto seen = fake.server.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].headers.at("private-token"), "tok");
  EXPECT_EQ(body_text(seen[0]), R"({"name":"app","visibility":"public"})");
}

TEST(CreateForgeRepository, BitbucketSlugWorkspaceProjectKeyAndCredentials) {
  // The ssh link comes first in "clone", so the right clone_url is found only by the name "https",
  // not by position.
  FakeForge fake([](const RecordedRequest&) {
    return CannedReply{200, R"({"full_name":"ws/my-app","name":"My App","is_private":true,)"
                            R"("updated_on":"2026-01-01T00:00:00Z","links":{"html":{"href":"https://bitbucket.org/ws/my-app"},"clone":[)"
                            R"({"name":"ssh","href":"git@bitbucket.org:ws/my-app.git"},)"
                            R"({"name":"https","href":"https://bitbucket.org/ws/my-app.git"}]}})"};
  });
  ForgeAccountAccess account{ForgeType::bitbucket, "bitbucket.org", "secret", std::string("me"), false};
  // The workspace is trimmed to "ws" before it enters the URL. "My App" becomes the slug "my-app"
  // there, while the body keeps the name as typed.
  CreateForgeRepoRequest request{"My App", std::nullopt, std::string("  ws "), std::string("PRJ"), true, true};
  auto created = forge_create_repository(account, request);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->clone_url, "https://bitbucket.org/ws/my-app.git");
  EXPECT_EQ(created->default_branch, "main");

  // A self-hosted Bitbucket's token never goes to the Cloud's API.
  const ForgeAccountAccess server{ForgeType::bitbucket, "git.corp.zorv", "secret", std::string("me"), false};
  auto elsewhere = forge_create_repository(server, request);
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().text().starts_with("git.corp.zorv is a self-hosted Bitbucket")) << elsewhere.error().text();

  // Trims to nothing, so it is refused like a workspace that was never chosen.
  request.organization = "   ";
  auto refused = forge_create_repository(account, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Select a Bitbucket workspace before creating a repository.");

  const auto seen = fake.server.requests();
  // Three calls but one request: the self-hosted host and the blank workspace were both refused
  // before anything was sent.
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].target, "/2.0/repositories/ws/my-app");
  // With a username, the credentials go as HTTP Basic: username and token joined by a colon, in
  // base64. Without one the token goes as Bearer, as the last check shows.
  EXPECT_EQ(seen[0].headers.at("authorization"), "Basic bWU6c2VjcmV0");
  EXPECT_EQ(body_text(seen[0]), R"({"scm":"git","is_private":true,"name":"My App","project":{"key":"PRJ"}})");
  EXPECT_EQ(make_bitbucket_auth_header(std::nullopt, "t"), "Bearer t");
}

TEST(CreateForgeRepository, ErrorTextsAndApiBases) {
  // When "message" is an object, each field name is put before each of its texts, and the results
  // are joined with "; ".
  EXPECT_EQ(extract_json_error_message(R"({"message":{"name":["has already been taken","is too short"]}})"),
            "name has already been taken; name is too short");
  EXPECT_EQ(extract_json_error_message(R"({"error":"insufficient_scope"})"), "insufficient_scope");
  // Text that isn't JSON comes back unchanged.
  EXPECT_EQ(extract_json_error_message("<html>"), "<html>");
  EXPECT_EQ(extract_bitbucket_error_message(R"({"error":{"message":"Repository already exists."}})"),
            "Repository already exists.");
  // No FakeForge is alive in this test, so the real bases show. An origin left set by an earlier
  // test would break these checks.
  EXPECT_EQ(github_api_base("github.com"), "https://api.github.com");
  // The public host in any letters is the public API, never an Enterprise path.
  EXPECT_EQ(github_api_base("GitHub.com"), "https://api.github.com");
  EXPECT_EQ(gitlab_api_base("gitlab.com"), "https://gitlab.com/api/v4");
  // Only a plain http origin on loopback is accepted: the first fails by its host, the second by
  // its scheme. The check after them shows that a refused origin leaves the real base in place.
  EXPECT_FALSE(set_api_origin_for_testing("http://example.com:80"));
  EXPECT_FALSE(set_api_origin_for_testing("https://127.0.0.1:1"));
  EXPECT_EQ(github_api_base("github.com"), "https://api.github.com");
}

}  // namespace
}  // namespace quaverlin::forge
