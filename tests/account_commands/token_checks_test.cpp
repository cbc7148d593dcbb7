// Checking credentials with their services: what each kind sends and how
// each answer reads, for a token about to be saved and for a stored forge
// account's scopes; and the namespaces of GitHub and GitLab accounts. The
// services are HTTPS servers on loopback; Bitbucket Cloud is served from
// loopback.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_commands/account_listings.hpp"
#include "account_commands/token_checks.hpp"
#include "commands/app_fixture.hpp"
#include "db/forge_tokens.hpp"
#include "forge/api_base.hpp"
#include "http_fetch/http_fetch.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/record.hpp"
#include "support/recording_http_server.hpp"
#include "support/recording_https_server.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::account_commands {
namespace {

using config_records::ForgeType;
using testing::CannedReply;
using testing::RecordedRequest;

// Canned answers go into routes_, one HTTPS server plays each service in turn, and the tests
// compare the outcome of a check with the answer and with the request the server recorded. verify
// checks a token passed in directly, while add stores an account that scopes then looks up by its
// id. The members must be built in the order they are declared: the server reads routes_, env_
// needs the server's address and CA file, and app_ must start with that environment in place. They
// are torn down in reverse, so the application goes first.
class TokenChecks : public ::testing::Test {
 protected:
  // Set before the application's threads start: they may read the environment.
  struct ServiceEnv : testing::ScopedEnv {
    // Linear and Trello are reached through an address from the environment, so both are pointed
    // at the one server. The other services take their host from the call or from the stored
    // account. The CA file lets the client accept the server's certificate.
    explicit ServiceEnv(const testing::RecordingHttpsServer& service) {
      set("SSL_CERT_FILE", service.ca_file().string());
      set("QUAVERLIN_LINEAR_API_URL", service.origin());
      set("QUAVERLIN_TRELLO_API_URL", service.origin());
    }
  };
  // Leaving out username or host passes no value, which the checks treat differently from an empty
  // one for some kinds, such as Jira.
  Result<std::string> verify(const std::string& kind, const std::string& token,
                             std::optional<std::string> username = {}, std::optional<std::string> host = {}) {
    return verify_forge_token(app_.state(), kind, token, std::move(username), std::move(host));
  }
  // Stores the account under the server's own host, so that a scope check ends up there. A refresh
  // token is what marks a GitLab account as OAuth in the tests below. EXPECT is used because
  // ASSERT returns without a value and cannot stand in a function that returns a string.
  std::string add(const std::string& id, const std::string& kind, std::optional<std::string> refresh = {}) {
    auto db = app_.state().db().get().value();
    EXPECT_TRUE(db::insert_forge_token(db, {id, service_.host(), kind, "tok", std::nullopt, std::nullopt,
                                            std::move(refresh), std::nullopt}));
    return id;
  }
  // Folds success and failure into one string, so a test can compare either with a single
  // EXPECT_EQ; the "error: " prefix keeps the two apart.
  std::string scopes(const std::string& id) {
    auto caps = check_forge_token_scopes(app_.state(), id);
    return caps ? records::to_json(*caps) : "error: " + caps.error().display();
  }

  testing::StaticRoutes routes_;
  testing::RecordingHttpsServer service_{[this](const RecordedRequest& r) { return routes_.answer(r); }};
  ServiceEnv env_{service_};
  testing::AppFixture app_;
};

TEST_F(TokenChecks, EachKindIsCheckedWhereItLives) {
  // Status 200 is enough even though the body reports errors; the 400 set further down is what
  // makes the key invalid.
  routes_.set("/graphql", {200, R"({"errors":[{"message":"ignored"}]})"});
  EXPECT_EQ(verify("linear", "lin_api_1").value(), "ok") << "the answer's body is not read";
  const auto linear = service_.requests().back();
  EXPECT_EQ(linear.method, "POST");
  EXPECT_EQ(linear.headers.at("authorization"), "lin_api_1") << "the key as it is, without a scheme word";
  // Parsing the body and writing it again removes differences in spacing, so the content of the
  // query is compared and not its layout.
  EXPECT_EQ(json::to_string(json::parse(linear.body).value()), R"({"query":"{ viewer { id } }"})");
  routes_.set("/graphql", {400, "{}"});
  EXPECT_EQ(verify("linear", "lin_api_1").error().text(), "Invalid Linear API key");

  // For Trello the user name argument carries the API key. Key and token both go into the query,
  // so the slash in "t/x" must be escaped as %2F.
  routes_.set("/1/members/me?key=&token=t%2Fx", {200, "{}"});
  EXPECT_EQ(verify("trello", "t/x").value(), "ok") << "without a key an empty one is sent";
  routes_.set("/1/members/me?key=k&token=t", {401, "invalid token"});
  EXPECT_EQ(verify("trello", "t", std::string("k")).error().text(), "Invalid Trello credentials");

  routes_.set("/api/v4/user", {200, R"({"username":"me"})"});
  // The kind is written "GitLab" here and still recognised. The loop at the end shows that Jira,
  // Linear, Trello and Taiga are refused when capitalised.
  EXPECT_EQ(verify("GitLab", "glpat-1", std::nullopt, service_.host()).value(), "me") << "the login it learned";
  EXPECT_EQ(service_.requests().back().headers.at("private-token"), "glpat-1");

  routes_.set("/api/v1/auth", {200, R"({"auth_token":"a"})"});
  EXPECT_EQ(verify("taiga", "pw", std::string("me"), service_.host()).value(), "ok") << "a log-in at the host";
  EXPECT_EQ(verify("taiga", "anything").value(), "ok") << "no host: nothing to check against";

  // Counted after the last check that has a service to ask, so the comparison at the end covers
  // just the Jira checks and the refused kinds.
  const std::size_t sent = service_.requests().size();
  // Jira needs an email address and nothing more at this point: a non-empty one gives "ok" without
  // contacting a server, an empty one is refused.
  EXPECT_EQ(verify("jira", "t", std::string("me@example.com")).value(), "ok");
  EXPECT_EQ(verify("jira", "t", std::string("")).error().display(), "Invalid operation: Email is required for Jira");
  for (const std::string kind : {"Jira", "Linear", "Trello", "Taiga", "azure"}) {
    EXPECT_EQ(verify(kind, "t").error().display(), "Invalid operation: Unknown Git provider: " + kind);
  }
  EXPECT_EQ(service_.requests().size(), sent) << "none of these sends anything";
}

// can_create_repos has three states: true, false, and null when the answer gives no basis for a
// decision. The routes are replaced between calls, so each expectation belongs to the route set
// just before it.
TEST_F(TokenChecks, ScopesAreReadFromEachForgesAnswer) {
  add("gh", "github");
  add("gl", "gitlab");
  add("gl-oauth", "gitlab", std::string("refresh"));
  add("jira", "jira");

  // The header is split at commas, blanks around an entry are trimmed and the empty entry between
  // the two commas is dropped, which leaves three scopes. "repo" among them gives true; the next
  // answer lacks it and gives false.
  routes_.set("/api/v3/user", {200, "{}", {{"X-OAuth-Scopes", "read:org, repo,, gist"}}});
  EXPECT_EQ(scopes("gh"), R"({"can_create_repos":true,"scopes":["read:org","repo","gist"]})");
  routes_.set("/api/v3/user", {200, "{}", {{"X-OAuth-Scopes", "read:org, gist"}}});
  EXPECT_EQ(scopes("gh"), R"({"can_create_repos":false,"scopes":["read:org","gist"]})");
  routes_.set("/api/v3/user", {200, "{}"});
  EXPECT_EQ(scopes("gh"), R"({"can_create_repos":null,"scopes":[]})") << "a fine-grained token tells nothing";
  routes_.set("/api/v3/user", {401, ""});
  EXPECT_EQ(scopes("gh"), "error: GitHub error: authentication failed (401)");

  // "read_api" does not count as "api": scopes are compared whole, so this token cannot create
  // repositories while the next one can.
  routes_.set("/api/v4/personal_access_tokens/self", {200, R"({"scopes":["read_api","read_user"],"id":1})"});
  EXPECT_EQ(scopes("gl"), R"({"can_create_repos":false,"scopes":["read_api","read_user"]})");
  routes_.set("/api/v4/personal_access_tokens/self", {200, R"({"scopes":["api"]})"});
  EXPECT_EQ(scopes("gl"), R"({"can_create_repos":true,"scopes":["api"]})");
  // An answer without scopes is an error for GitLab, unlike GitHub's missing header, which reads
  // as null.
  routes_.set("/api/v4/personal_access_tokens/self", {200, R"({"name":"no scopes"})"});
  EXPECT_TRUE(scopes("gl").starts_with("error: Failed to parse GitLab token info: "));
  // An OAuth account is checked against the user endpoint instead. The answer is an empty object,
  // so the scopes reported do not come from it; a successful reply is enough to report api and
  // read_user.
  routes_.set("/api/v4/user", {200, "{}"});
  EXPECT_EQ(scopes("gl-oauth"), R"({"can_create_repos":true,"scopes":["api","read_user"]})");
  EXPECT_EQ(service_.requests().back().headers.at("authorization"), "Bearer tok");

  // A stored account of a kind without scope checks and an id that is not stored both fail before
  // any request is made.
  const std::size_t sent = service_.requests().size();
  EXPECT_EQ(scopes("jira"), "error: Invalid operation: Unknown Git provider: jira");
  EXPECT_EQ(scopes("nobody"), "error: Account not found: nobody");
  EXPECT_EQ(service_.requests().size(), sent);
}

// Takes the owner separately because the namespace listing reads owner.login. The text goes into
// the JSON unescaped, so it must contain no quotes.
std::string github_repo(const std::string& full_name, const std::string& owner) {
  return R"({"full_name":")" + full_name + R"(","name":"n","clone_url":"https://h/)" + full_name +
         R"(.git","private":true,"updated_at":"2026-01-01T00:00:00Z","owner":{"login":")" + owner + R"("}})";
}

// GitHub's list is put together from three answers: the user, the organisations, then the owners
// of repositories. A name already present is skipped, so the second "octo" and the "acme" of
// acme/tools add nothing, and guild and crew follow in the order they were met.
TEST_F(TokenChecks, GitHubAndGitLabNamespacesStartWithTheAccountsOwn) {
  routes_.set("/api/v3/user", {200, R"({"login":"octo","avatar_url":"x"})"});
  routes_.set("/api/v3/user/orgs?per_page=100", {200, R"([{"login":"acme"},{"login":"octo"}])"});
  // An entry whose update time is null and that names no clone address
  // still tells its owner.
  routes_.set("/api/v3/user/repos?affiliation=organization_member&per_page=100&sort=updated",
              {200, "[" + github_repo("acme/tools", "acme") + "," + github_repo("guild/site", "guild") +
                        R"(,{"full_name":"crew/app","name":"app","private":false,"updated_at":null,)"
                        R"("owner":{"login":"crew"}}])"});
  auto github = forge_list_workspaces(ForgeType::github, service_.host(), "tok", std::nullopt, false);
  ASSERT_TRUE(github) << github.error().display();
  EXPECT_EQ(records::to_json(*github),
            R"([{"slug":"octo","name":"octo","is_personal":true},{"slug":"acme","name":"acme","is_personal":false},)"
            R"({"slug":"guild","name":"guild","is_personal":false},)"
            R"({"slug":"crew","name":"crew","is_personal":false}])");
  // The count stays at four because acme is still found as the owner of acme/tools; the repository
  // list makes up for the lost organisation list.
  routes_.set("/api/v3/user/orgs?per_page=100", {500, ""});
  EXPECT_EQ(forge_list_workspaces(ForgeType::github, service_.host(), "tok", std::nullopt, false)->size(), 4U)
      << "a failed organisation list is passed over";

  routes_.set("/api/v4/user", {200, R"({"username":"me"})"});
  // Two subgroups of one path are two groups: each goes by its full path.
  routes_.set("/api/v4/groups?min_access_level=10&per_page=100",
              {200, R"([{"path":"backend","full_path":"team-a/backend","name":"backend","full_name":"Team A / backend"},)"
                    R"({"path":"backend","full_path":"team-b/backend","name":"backend","full_name":"Team B / backend"},)"
                    R"({"path":"me","full_path":"me","name":"Me again"}])"});
  // The last argument is true here, and the token then goes out as a bearer token, which is
  // checked below.
  auto gitlab = forge_list_workspaces(ForgeType::gitlab, service_.host(), "tok", std::nullopt, true);
  ASSERT_TRUE(gitlab) << gitlab.error().display();
  EXPECT_EQ(records::to_json(*gitlab),
            R"([{"slug":"me","name":"me","is_personal":true},)"
            R"({"slug":"team-a/backend","name":"Team A / backend","is_personal":false},)"
            R"({"slug":"team-b/backend","name":"Team B / backend","is_personal":false},)"
            R"({"slug":"me","name":"Me again","is_personal":false}])")
      << "GitLab's entries are not de-duplicated";
  EXPECT_EQ(service_.requests().back().headers.at("authorization"), "Bearer tok");
  // The groups may fail and leave just the account's own namespace. The user lookup may not:
  // without a user name, the next call ends in an error.
  routes_.set("/api/v4/groups?min_access_level=10&per_page=100", {403, ""});
  EXPECT_EQ(forge_list_workspaces(ForgeType::gitlab, service_.host(), "tok", std::nullopt, false)->size(), 1U);
  routes_.set("/api/v4/user", {200, R"({"name":"no username"})"});
  EXPECT_TRUE(forge_list_workspaces(ForgeType::gitlab, service_.host(), "tok", std::nullopt, false)
                  .error()
                  .text()
                  .starts_with("Failed to parse GitLab user: "));
}

// Uses no fixture, so the HTTP permission and the redirected origin are set up here and undone by
// hand in the last two lines. The server is started before the application, and routes before the
// server whose handler refers to it.
TEST(BitbucketTokenChecks, TheUserNameComesBackAndScopesSplitAtCommasAndBlanks) {
  testing::StaticRoutes routes;
  testing::RecordingHttpServer cloud([&](const RecordedRequest& r) { return routes.answer(r); });
  http_fetch::allow_loopback_http_for_testing(true);
  ASSERT_TRUE(forge::set_api_origin_for_testing(cloud.origin()));
  testing::AppFixture app;
  // One header mixes both separators, a blank and a comma, and must still give three scopes. The
  // same answer serves the token check and the scope check that follow.
  routes.set("/2.0/user", {200, R"({"username":"bb-user","display_name":"B"})",
                           {{"X-OAuth-Scopes", "repository:write pullrequest,account"}}});
  EXPECT_EQ(verify_forge_token(app.state(), "BitBucket", "app-pass", std::string("me"), std::nullopt).value(), "bb-user");
  EXPECT_EQ(cloud.requests().back().headers.at("authorization"), "Basic bWU6YXBwLXBhc3M=");
  EXPECT_EQ(verify_forge_token(app.state(), "bitbucket", "tok", std::string(""), std::nullopt).value(), "bb-user");
  EXPECT_EQ(cloud.requests().back().headers.at("authorization"), "Bearer tok") << "an empty user name is none";

  auto db = app.state().db().get().value();
  // The account is stored under the public host; its check still reaches the local server through
  // the redirected origin.
  ASSERT_TRUE(db::insert_forge_token(db, {"bb", "bitbucket.org", "bitbucket", "tok", std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt}));
  auto caps = check_forge_token_scopes(app.state(), "bb");
  ASSERT_TRUE(caps) << caps.error().display();
  EXPECT_EQ(records::to_json(*caps), R"({"can_create_repos":true,"scopes":["repository:write","pullrequest","account"]})");
  // Without the header Bitbucket reads as false with no scopes, where GitHub would answer null.
  routes.set("/2.0/user", {200, R"({"username":"bb-user"})"});
  EXPECT_EQ(records::to_json(check_forge_token_scopes(app.state(), "bb").value()),
            R"({"can_create_repos":false,"scopes":[]})")
      << "Bitbucket never answers null";

  // A 200 without a user name fails the check, because that name is the value the check returns.
  routes.set("/2.0/user", {200, R"({"display_name":"B"})"});
  EXPECT_TRUE(verify_forge_token(app.state(), "bitbucket", "tok", std::nullopt, std::nullopt)
                  .error()
                  .text()
                  .starts_with("Failed to parse Bitbucket user response: "));
  // The message is taken from error.message in the body and the status is added in brackets.
  routes.set("/2.0/user", {401, R"({"type":"error","error":{"message":"Invalid credentials"}})"});
  EXPECT_EQ(verify_forge_token(app.state(), "bitbucket", "tok", std::nullopt, std::nullopt).error().text(),
            "Bitbucket error: Invalid credentials (401)");
  forge::set_api_origin_for_testing("");
  http_fetch::allow_loopback_http_for_testing(false);
}

}  // namespace
}  // namespace quaverlin::account_commands
