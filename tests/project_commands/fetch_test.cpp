// git_fetch over the web remote against an origin served over HTTP: every
// remote, the base branches, and the project's session refs in step with
// origin; meta and lifecycle refs pushed back only with an account.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "db/forge_tokens.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/repository.hpp"
#include "forge/oauth_refresh.hpp"
#include "http_fetch/http_fetch.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/session_create.hpp"
#include "substrate/session_meta.hpp"
#include "support/recording_http_server.hpp"
#include "support/scoped_env.hpp"
#include "text/base64.hpp"

namespace quaverlin::project_commands {
namespace {

using web_remote::json_string;

class GitFetch : public ::testing::Test {
 protected:
  void SetUp() override { source_ = make_session(fx_); }

  std::string fetch(const std::string& params) {
    return text(
        fx_.run(R"({"op":"request","conn":"a","command":"git_fetch","params":)" + params + "}").as_array().at(1));
  }
  std::string fetch_project(const std::string& project_id) {
    return fetch(R"({"path":)" + json_string(source_.bare.string()) + R"(,"project_id":)" + json_string(project_id) +
                 "}");
  }

  // A commit pushed to origin's main from another clone.
  std::string advance_origin_main() {
    auto outside = testing::RepoBuilder::clone(fx_.origin->url("acme/widget.git"),
                                               fx_.root() / ("outside" + std::to_string(++clones_)));
    const std::string id = outside.commit_file("news.txt", "news\n", "news on main");
    outside.git({"push", "--quiet", "origin", "main"});
    return id;
  }

  // A session another device created and pushed to origin.
  std::string session_from_elsewhere() {
    const auto other = fx_.root() / "other-device.git";
    testing::run_git(fx_.root(), {"clone", "--quiet", "--bare", "--", fx_.origin->url("acme/widget.git"), other.string()});
    substrate::SubstrateCreateRequest create;
    create.session_id = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
    create.branch_name = "feature/elsewhere";
    create.base_branch = "main";
    create.title = "Elsewhere";
    auto created = substrate::create_substrate_session(other, create);
    if (!created) throw std::runtime_error(created.error().message);
    testing::run_git(other, {"push", "--quiet", "origin", "refs/quaverlin/*:refs/quaverlin/*"});
    return created->short_sid;
  }

  void connect_account(std::string token = "token-1", std::optional<std::string> refresh_token = std::nullopt) {
    auto db = fx_.state().db().get();
    ASSERT_TRUE(db);
    db::NewForgeToken account{"acct-1", "127.0.0.1", "github", std::move(token), std::string("Work"), std::nullopt,
                              std::move(refresh_token), std::nullopt};
    ASSERT_TRUE(db::insert_forge_token(*db, account));
    ASSERT_TRUE(db::execute_write(*db, "UPDATE projects SET forge_token_id = 'acct-1' WHERE id = ?",
                                  {source_.project_id}));
  }

  std::string origin_ref(const std::string& ref) {
    return git_out(fx_.origin_repo("widget"), {"for-each-ref", "--format=%(objectname)", ref});
  }

  ProjectRemote fx_;
  SourceSession source_;
  int clones_ = 0;
};

TEST_F(GitFetch, BringsBaseBranchesAndOtherDevicesSessionsButPushesNothingWithoutAnAccount) {
  const std::string news = advance_origin_main();
  const std::string elsewhere = session_from_elsewhere();
  const std::string meta = "refs/quaverlin/sessions/" + source_.sid + "/meta";

  EXPECT_EQ(fetch_project(source_.project_id), R"({"id":1,"result":null})");
  EXPECT_EQ(git_out(source_.bare, {"rev-parse", "refs/heads/main"}), news);
  EXPECT_EQ(git_out(source_.bare, {"rev-parse", "refs/quaverlin/sessions/" + elsewhere + "/meta"}),
            origin_ref("refs/quaverlin/sessions/" + elsewhere + "/meta"));
  // This device's session stays local: there is no account to push with.
  EXPECT_EQ(origin_ref(meta), "");
}

TEST_F(GitFetch, SaysWhenTheProjectLastFetchedAndOnlyForItsOwnRepository) {
  const auto fetched_at = [&]() -> std::optional<std::string> {
    const auto all = fx_.state().last_fetched();
    const auto found = all.find(source_.project_id);
    return found == all.end() ? std::nullopt : std::optional(found->second);
  };
  EXPECT_EQ(fetched_at(), std::nullopt);
  // A repository that is not the project's (the session's own worktree is
  // one of it; a clone elsewhere is not) tells nothing of the project.
  const auto elsewhere = testing::RepoBuilder::clone(fx_.origin->url("acme/widget.git"), fx_.root() / "elsewhere");
  fetch(R"({"path":)" + json_string(elsewhere.path().string()) + R"(,"project_id":)" +
        json_string(source_.project_id) + "}");
  EXPECT_EQ(fetched_at(), std::nullopt);
  EXPECT_EQ(fetch_project(source_.project_id), R"({"id":1,"result":null})");
  ASSERT_TRUE(fetched_at());
  EXPECT_TRUE(fetched_at()->starts_with("20")) << *fetched_at();
}

// A fetch that did not reach origin says so, and the project is not marked
// as fetched: its base branches and sessions were judged on nothing new.
TEST_F(GitFetch, AFetchThatMissedOriginFailsAndMarksNothingFetched) {
  git_out(source_.bare, {"remote", "set-url", "origin", "http://127.0.0.1:1/acme/widget.git"});
  const std::string answer = fetch_project(source_.project_id);
  EXPECT_NE(answer.find("Failed to fetch remote 'origin': "), std::string::npos) << answer;
  EXPECT_FALSE(fx_.state().last_fetched().contains(source_.project_id));
}

// A fetch the user waits on ends with an error that says what happened when
// origin takes the connection and then says nothing.
TEST_F(GitFetch, ASilentOriginEndsTheFetchWithAClearError) {
  using namespace std::chrono_literals;
  environment::set_default_remote_silence_for_testing(300ms);
  struct Reset {
    ~Reset() { environment::set_default_remote_silence_for_testing(std::nullopt); }
  } reset;
  fx_.origin->stall(true);
  auto fetched = std::async(std::launch::async, [&] { return fetch_project(source_.project_id); });
  const bool ended = fetched.wait_for(30s) == std::future_status::ready;
  fx_.origin->stall(false);
  ASSERT_TRUE(ended) << "the fetch went on waiting for a silent origin";
  const std::string answer = fetched.get();
  EXPECT_NE(answer.find("sent nothing for 0.3 s"), std::string::npos) << answer;
  EXPECT_FALSE(fx_.state().last_fetched().contains(source_.project_id));
}

TEST_F(GitFetch, WithAnAccountPushesMetaRefsAndTheLifecycleOutboxAndReportsARefusal) {
  connect_account();
  const std::string meta = "refs/quaverlin/sessions/" + source_.sid + "/meta";
  // A lifecycle change that could not reach origin earlier waits in the outbox.
  const std::string marker = "refs/quaverlin/markers/this-device/known/" + source_.sid;
  {
    auto repo = environment::open_repository(source_.bare);
    ASSERT_TRUE(repo);
    auto commit = substrate::lifecycle::write_control_commit(repo->get(), "known");
    ASSERT_TRUE(commit);
    git_out(source_.bare, {"update-ref", marker, environment::oid_hex(*commit)});
    ASSERT_TRUE(substrate::lifecycle::queue_lifecycle_set(repo->get(), marker, *commit));
  }
  EXPECT_EQ(fetch_project(source_.project_id), R"({"id":1,"result":null})");
  EXPECT_EQ(origin_ref(meta), git_out(source_.bare, {"rev-parse", meta}));
  EXPECT_EQ(origin_ref(marker), git_out(source_.bare, {"rev-parse", marker}));
  EXPECT_EQ(git_out(source_.bare, {"for-each-ref", "refs/quaverlin/outbox/"}), "");

  // A refused push fails the fetch with its cause, after the remote fetch and
  // the base branches were brought up to date.
  const std::string news = advance_origin_main();
  testing::reject_pushes(fx_.origin_repo("widget"), "closed for the night");
  ASSERT_TRUE(substrate::update_session_meta_title(source_.bare, source_.sid, "Renamed"));
  const std::string answer = fetch_project(source_.project_id);
  EXPECT_TRUE(answer.starts_with(R"({"id":1,"error":"Internal error: substrate session ref push failed: )")) << answer;
  EXPECT_EQ(git_out(source_.bare, {"rev-parse", "refs/heads/main"}), news);
}

// An OAuth account whose token has expired is renewed at the account service
// before the fetch pushes with it, and the renewal is stored.
TEST_F(GitFetch, RenewsAnExpiredOAuthTokenBeforePushingWithIt) {
  std::string claims = text::encode_base64(R"({"exp":1000000000})");
  while (!claims.empty() && claims.back() == '=') claims.pop_back();
  testing::RecordingHttpServer accounts([](const testing::RecordedRequest&) {
    return testing::CannedReply{200, R"({"access_token":"renewed-token","refresh_token":"refresh-2"})"};
  });
  testing::ScopedEnv env;
  env.set(forge::kAccountServiceUrlVariable, accounts.origin());
  http_fetch::allow_loopback_http_for_testing(true);
  connect_account("eyJhbGciOiJub25lIn0." + claims + ".sig", std::string("refresh-1"));

  const std::string meta = "refs/quaverlin/sessions/" + source_.sid + "/meta";
  const std::string answer = fetch_project(source_.project_id);
  http_fetch::allow_loopback_http_for_testing(false);
  EXPECT_EQ(answer, R"({"id":1,"result":null})");
  ASSERT_EQ(accounts.requests().size(), 1U);
  EXPECT_EQ(accounts.requests()[0].target, "/api/oauth/refresh/github");
  EXPECT_EQ(origin_ref(meta), git_out(source_.bare, {"rev-parse", meta}));
  auto db = fx_.state().db().get();
  ASSERT_TRUE(db);
  auto stored = db::get_forge_token(*db->pool, "acct-1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->token, "renewed-token");
  EXPECT_EQ((*stored)->refresh_token, "refresh-2");
}

TEST_F(GitFetch, AnUnknownProjectOrNoProjectStillFetches) {
  const std::string first = advance_origin_main();
  EXPECT_EQ(fetch_project("no-such-project"), R"({"id":1,"result":null})");
  EXPECT_EQ(git_out(source_.bare, {"rev-parse", "refs/heads/main"}), first);
  const std::string second = advance_origin_main();
  EXPECT_EQ(fetch(R"({"path":)" + json_string(source_.bare.string()) + "}"), R"({"id":1,"result":null})");
  EXPECT_EQ(git_out(source_.bare, {"rev-parse", "refs/heads/main"}), second);
}

}  // namespace
}  // namespace quaverlin::project_commands
