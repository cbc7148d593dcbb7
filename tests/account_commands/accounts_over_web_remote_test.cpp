// The accounts of a user over the web remote, against a GitHub Enterprise
// host served over HTTPS on loopback: verify a token, save the account (the
// database keeps no clear token, the list shows its mask), list its
// repositories and scopes, replace it by a second account, and delete it
// once no project uses it.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/recording_https_server.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::account_commands {
namespace {

using testing::CannedReply;
using testing::RecordingHttpsServer;
using web_remote::json_string;

constexpr std::string_view kToken = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";
constexpr std::string_view kSecondToken = "ghp_second0000000000000000000000000000zz";

std::string text(const json::Value& value) { return json::to_string(value); }

class AccountsOverWebRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_.set("/api/v3/user", {200, R"({"login":"octo"})", {{"X-OAuth-Scopes", "repo, read:org"}}});
    routes_.set("/api/v3/user/repos?sort=updated&per_page=50&page=1&affiliation=owner,collaborator,organization_member",
                {200, R"([{"full_name":"octo/app","name":"app","clone_url":"https://host/octo/app.git",
                           "description":null,"default_branch":"trunk","private":true,
                           "updated_at":"2026-03-01T10:00:00Z","owner":{"login":"octo"},"extra":1}])"});
  }

  std::string request(const std::string& command, const std::string& params) {
    return web_remote::request_step(command, params);
  }
  // Opens a connection, runs the requests and gives each step's result.
  json::Array run(const std::vector<std::string>& steps) { return remote_.run_signed_in(steps); }
  std::string first_account_id() {
    auto db = remote_.app.state().db().get().value();
    const auto accounts = db::fetch_forge_tokens(*db.pool).value();
    return accounts.at(0).id;
  }
  std::string database_bytes() {
    auto db = remote_.app.state().db().get().value();
    auto conn = db.pool->acquire();
    EXPECT_TRUE((*conn)->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
    std::ifstream file(db.pool->file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  testing::StaticRoutes routes_;
  RecordingHttpsServer forge_{[this](const testing::RecordedRequest& r) { return routes_.answer(r); }};
  // Set before the application's threads start: they may read the environment.
  testing::ScopedEnv scoped_{"SSL_CERT_FILE", forge_.ca_file().string()};
  web_remote::ServerFixture remote_;
};

TEST_F(AccountsOverWebRemote, SaveVerifyListReplaceAndDeleteAGitHubAccount) {
  const std::string host = forge_.host();
  auto first = run({
      request("verify_forge_token", R"({"forge_type":"github","token":)" + json_string(kToken) +
                                        R"(,"hostname":)" + json_string(host) + "}"),
      request("save_forge_token", R"({"hostname":)" + json_string("https://" + host + "/") +
                                      R"(,"forge_type":"github","token":)" + json_string(kToken) +
                                      R"(,"label":"Work"})"),
      R"({"op":"await_event","conn":"a","event":"forge:tokens_changed"})",
      request("list_forge_tokens", "{}"),
  });
  ASSERT_EQ(first.size(), 4U) << text(json::Value(first));
  EXPECT_EQ(text(first[0]), R"({"id":1,"result":"octo"})") << "the check answers the login it learned";
  EXPECT_EQ(text(first[1]), R"({"id":2,"result":null})");
  EXPECT_EQ(text(first[2]), R"({"event":"forge:tokens_changed","payload":null})");
  const std::string id = first_account_id();
  EXPECT_EQ(text(first[3]), R"({"id":3,"result":[{"id":")" + id + R"(","hostname":")" + host +
                                R"(","forge_type":"github","token_masked":"ghp_********8B4a","label":"Work",)"
                                R"("username":null,"storage_provider_id":null,"is_oauth":false}]})")
      << "the mask keeps the first and last four bytes";
  EXPECT_EQ(database_bytes().find(std::string(kToken)), std::string::npos) << "no clear token at rest";
  const auto verified = forge_.requests().at(0);
  EXPECT_EQ(verified.target, "/api/v3/user");
  EXPECT_EQ(verified.headers.at("authorization"), "Bearer " + std::string(kToken));

  // The project uses the account; a second account of the same host takes over.
  auto db = remote_.app.state().db().get().value();
  ASSERT_TRUE(db::set_project_forge_token(db, remote_.app.project_id(), id));
  auto second = run({
      request("list_forge_repos", R"({"token_id":)" + json_string(id) + "}"),
      request("check_forge_token_scopes", R"({"token_id":)" + json_string(id) + "}"),
      request("delete_forge_token", R"({"id":)" + json_string(id) + "}"),
      request("save_forge_token", R"({"hostname":)" + json_string(host) + R"(,"forge_type":"github","token":)" +
                                      json_string(kSecondToken) + R"(,"label":"New"})"),
  });
  ASSERT_EQ(second.size(), 4U) << text(json::Value(second));
  EXPECT_EQ(text(second[0]),
            R"({"id":1,"result":[{"full_name":"octo/app","owner":"octo","name":"app","clone_url":"https://host/octo/app.git",)"
            R"("description":null,"default_branch":"trunk","private":true,"updated_at":"2026-03-01T10:00:00Z"}]})");
  EXPECT_EQ(text(second[1]), R"({"id":2,"result":{"can_create_repos":true,"scopes":["repo","read:org"]}})");
  EXPECT_NE(text(second[2]).find("\"error\":\"Invalid operation: Cannot remove this account \u2014 it is used by: project\""),
            std::string::npos)
      << "refused while the project uses it: " << text(second[2]);

  std::string new_id;
  const auto accounts = db::fetch_forge_tokens(*db.pool).value();
  for (const auto& row : accounts) {
    if (row.id != id) new_id = row.id;
  }
  auto third = run({
      request("replace_forge_token", R"({"old_id":)" + json_string(id) + R"(,"new_id":)" + json_string(new_id) + "}"),
      R"({"op":"await_event","conn":"a","event":"projects:updated"})",
      request("list_forge_tokens", "{}"),
      request("delete_forge_token", R"({"id":)" + json_string(new_id) + "}"),
  });
  ASSERT_EQ(third.size(), 4U) << text(json::Value(third));
  EXPECT_EQ(text(third[0]), R"({"id":1,"result":null})");
  EXPECT_NE(text(third[1]).find(R"("forge_token_id":")" + new_id), std::string::npos) << text(third[1]);
  EXPECT_NE(text(third[2]).find(R"("label":"Work")"), std::string::npos) << "the old label carries over";
  EXPECT_EQ(text(third[2]).find(id), std::string::npos) << "the old account is gone";
  EXPECT_NE(text(third[3]).find("it is used by: project"), std::string::npos) << text(third[3]);

  ASSERT_TRUE(db::execute_write(db, "UPDATE projects SET forge_token_id = NULL", {}));
  auto last = run({request("delete_forge_token", R"({"id":)" + json_string(new_id) + "}"),
                   request("list_forge_tokens", "{}")});
  ASSERT_EQ(last.size(), 2U);
  EXPECT_EQ(text(last[0]), R"({"id":1,"result":null})");
  EXPECT_EQ(text(last[1]), R"({"id":2,"result":[]})");
}

TEST_F(AccountsOverWebRemote, RefusalsNameTheirCause) {
  routes_.set("/api/v3/user", {401, R"({"message":"Bad credentials"})"});
  routes_.set("/api/v3/user/repos?sort=updated&per_page=50&page=1&affiliation=owner,collaborator,organization_member",
              {403, R"({"message":"token ghp_echoed is blocked"})"});
  const std::string host = forge_.host();
  auto results = run({
      request("verify_forge_token", R"({"forge_type":"github","token":"bad","hostname":)" + json_string(host) + "}"),
      request("verify_forge_token", R"({"forge_type":"jira","token":"t"})"),
      request("verify_forge_token", R"({"forge_type":"Linear","token":"t"})"),
      request("save_forge_token", R"({"hostname":"h","forge_type":"githubxx","token":"t"})"),
      request("save_forge_token", R"({"hostname":"github.com@evil.example","forge_type":"github","token":"t"})"),
      request("replace_forge_token", R"({"old_id":"a","new_id":"a"})"),
      request("replace_forge_token", R"({"old_id":"a","new_id":"b"})"),
      request("update_forge_token", R"({"id":"missing","token":"t"})"),
      request("check_forge_token_scopes", R"({"token_id":"missing"})"),
      request("list_forge_tokens", "{}"),
      request("save_forge_token", R"({"hostname":)" + json_string(host) + R"(,"forge_type":"github","token":"ghp_echoed"})"),
  });
  ASSERT_EQ(results.size(), 11U) << text(json::Value(results));
  const std::vector<std::string> errors{
      "GitHub error: Bad credentials (401)",
      "Invalid operation: Email is required for Jira",
      "Invalid operation: Unknown Git provider: Linear",
      "Invalid operation: Unknown account type: githubxx",
      "Invalid operation: Invalid host name: github.com@evil.example",
      "Invalid operation: An account cannot replace itself",
      "Invalid operation: The account being replaced no longer exists",
      "Not found: Account not found",
      "Account not found: missing",
  };
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const json::Value* error = results[i].find("error");
    ASSERT_NE(error, nullptr) << text(results[i]);
    EXPECT_EQ(error->as_string(), errors[i]);
  }
  EXPECT_EQ(text(results[9]), R"({"id":10,"result":[]})") << "nothing was stored";
  for (const auto& r : results) EXPECT_EQ(text(r).find("bad\""), std::string::npos) << "no token in an answer";

  // A forge that echoes the token in its refusal: the answer names it only as ***.
  auto listed = run({request("list_forge_repos", R"({"token_id":)" + json_string(first_account_id()) + "}")});
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(text(listed[0]), R"j({"id":1,"error":"GitHub error: token *** is blocked (403)"})j");
}

}  // namespace
}  // namespace quaverlin::account_commands
