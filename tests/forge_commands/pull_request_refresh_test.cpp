// The background refresh of sessions' pull requests and the linking of
// listed pull requests to sessions, against the HTTPS forge stand-in.

#include <atomic>
#include <tuple>
#include <variant>

#include <gtest/gtest.h>

#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "environment/repository.hpp"
#include "forge/pull_requests.hpp"
#include "forge/review_threads.hpp"
#include "forge_commands/forge_project.hpp"
#include "forge_commands/pull_request_commands.hpp"
#include "forge_commands/forge_resolution.hpp"
#include "forge_commands/pull_request_refresh.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "session_registry/session_visibility.hpp"
#include "substrate/session_meta.hpp"
#include "support/repo_builder.hpp"
#include "time/clock.hpp"

namespace quaverlin::forge_commands {
namespace {

using testing::ForgeProject;
using testing::ForgeReply;
using testing::ForgeRequest;

const std::string kRepo = "/api/v3/repos/acme/widget";

// GitHub's answer for a pull request: merged ones read "closed" with a merge.
std::string github_pr(int number, const std::string& state, bool merged, const std::string& branch = "topic") {
  // merged and merged_at are set together, so they cannot contradict each other. "closed" with a
  // merge is stored as merged, and "closed" without one as closed.
  return R"({"number":)" + std::to_string(number) + R"(,"html_url":"https://github.zorv/acme/widget/pull/)" +
         std::to_string(number) + R"(","title":"PR","state":")" + state + R"(","draft":false,"merged":)" +
         (merged ? "true" : "false") + R"(,"merged_at":)" + (merged ? R"("2026-01-02T00:00:00Z")" : "null") +
         R"(,"head":{"ref":")" + branch + R"(","sha":"abc"},"base":{"ref":"main","sha":"def"}})";
}

// For 1 this gives 00005001-0000-4000-8000-000000000000, which is 36 characters and fits the
// buffer with its closing null.
std::string session_id(int i) {
  char text[48];
  std::snprintf(text, sizeof text, "%08d-0000-4000-8000-000000000000", 5000 + i);
  return text;
}

// A failed query, a missing row and a null column all come back as nullopt. A comparison with a
// text therefore passes only if that text is in the table.
std::optional<std::string> stored_state(ForgeProject& project, const std::string& id) {
  auto row = project.db().pool->fetch_optional("SELECT pr_state FROM sessions_v2 WHERE id = ?", {id},
                                                [](db::Row& r) { return r.optional_text("pr_state"); });
  if (!row || !*row) return std::nullopt;
  return **row;
}

TEST(PullRequestRefresh, MergedPullRequestsAreStoredOnceWithFourRequestsAtMost) {
  ForgeProject project;
  // Ten sessions with open pull requests, one already merged, one without.
  for (int i = 1; i <= 10; ++i) {
    // Odd sessions start as open and even ones without a state, so the pass must also take up a
    // session that has just a number.
    project.add_session(session_id(i), i, i % 2 == 0 ? std::optional<std::string>() : std::string("open"));
    // The 150 ms delay makes requests overlap; with instant answers the number in flight could
    // stay at 1 even in a pass that sends several at once.
    project.site.routes.set("GET " + kRepo + "/pulls/" + std::to_string(i),
                            {200, github_pr(i, "closed", true), {}, "application/json", std::chrono::milliseconds(150)});
  }
  // Merged is final, so this session causes no request, and the next one has no number to ask
  // about. That leaves ten requests for twelve sessions.
  project.add_session(session_id(11), 11, std::string("merged"));
  project.add_session(session_id(12), std::nullopt, std::nullopt);
  // The first session has a substrate record, which learns its pull request.
  {
    auto repo = environment::open_repository(project.app().repo_path());
    ASSERT_TRUE(repo);
    // The record is written without a pull request, so the number and address read back later must
    // come from the pass.
    substrate::SessionMeta meta;
    meta.session_id = session_id(1);
    meta.short_sid = session_registry::session_short_id(session_id(1));
    meta.source = "quaverlin";
    ASSERT_TRUE(substrate::write_session_meta(repo->get(), meta.short_sid, meta, "session"));
  }

  run_pull_request_refresh_pass(project.app().state());
  EXPECT_EQ(project.site.requests().size(), 10U);
  EXPECT_LE(project.site.server().max_in_flight(), 4);
  // The upper bound is the limit on requests at once; this lower one shows that the pass does not
  // ask one by one.
  EXPECT_GE(project.site.server().max_in_flight(), 2);
  for (int i = 1; i <= 10; ++i) {
    // The registry and the table are checked separately, since either could be updated without the
    // other.
    EXPECT_EQ(project.sessions->get_session_state(session_id(i))->pr_state, std::optional<std::string>("merged"));
    EXPECT_EQ(stored_state(project, session_id(i)), std::optional<std::string>("merged"));
  }
  auto meta = substrate::read_session_meta(project.app().repo_path(), session_registry::session_short_id(session_id(1)));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->pr_number, std::optional<std::int64_t>(1));
  EXPECT_EQ(meta->pr_url, std::optional<std::string>("https://github.zorv/acme/widget/pull/1"));
  // Events may arrive after the pass has returned, so the test waits for all ten before it counts
  // them.
  ASSERT_TRUE(project.events->wait_for("session:pr_updated", 10));

  // A second pass finds nothing left to refresh and says nothing again.
  project.site.server().reset_counts();
  run_pull_request_refresh_pass(project.app().state());
  EXPECT_TRUE(project.site.requests().empty());
  // There is no event to wait for when nothing should be sent; the pause gives a stray one time to
  // arrive before the counts are compared with ten.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(project.events->named("session:pr_updated").size(), 10U);
  EXPECT_EQ(project.events->named("sessions:updated").size(), 10U);
  const auto first = json::parse(project.events->named("session:pr_updated").front().second).value();
  EXPECT_EQ(first.find("pr_state")->as_string(), "merged");
  EXPECT_EQ(first.find("project_id")->as_string(), project.project_id());
}

// A forge's web address reaches the session only as an http(s) link of
// bounded length, and a state this system does not know not at all.
TEST(PullRequestRefresh, AForgesAddressAndStateAreStoredOnlyWhenTheyCanBeKept) {
  // refreshed says whether the call succeeds. stored_url and stored_state must be found afterwards
  // in the registry and the table alike.
  struct Case {
    const char* name;
    std::string url;
    std::string state;
    bool refreshed;
    std::string stored_url;
    std::string stored_state;
  };
  const std::string good = "https://github.zorv/acme/widget/pull/1";
  // The long address is good, a "?" and kMaxPullRequestUrlBytes - good.size() letters, which makes
  // it one byte longer than the bound. In the last row the whole answer is turned down, so the
  // session keeps the address and state it was added with.
  const std::vector<Case> cases{
      {"a link", good, "closed", true, good, "closed"},
      {"a script", "javascript:alert(document.cookie)", "closed", true, "", "closed"},
      {"an address past the bound", good + "?" + std::string(forge::kMaxPullRequestUrlBytes - good.size(), 'a'),
       "closed", true, "", "closed"},
      {"an unknown state", good, "<img src=x onerror=alert(1)>", false, "https://forge/pull/1", "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgeProject project;
    project.add_session(session_id(1), 1, std::string("open"));
    json::Value answer = json::parse(github_pr(1, c.state, false)).value();
    // The address is set in the parsed JSON and written out again, so that it is escaped properly
    // whatever it holds. The state goes into github_pr's text as it is, which works because no
    // row's state has a quote or backslash.
    answer.as_object().insert_or_assign("html_url", json::Value(c.url));
    project.site.routes.set("GET " + kRepo + "/pulls/1", {200, json::to_string(answer)});
    auto refreshed = refresh_pull_request(project.app().state(), session_id(1));
    EXPECT_EQ(refreshed.has_value(), c.refreshed);
    const auto record = project.sessions->get_session_state(session_id(1));
    ASSERT_TRUE(record);
    // A refused address is stored as an empty text: not as null, and not as the address held
    // before. The rest of the answer is still kept.
    EXPECT_EQ(record->pr_url, std::optional<std::string>(c.stored_url));
    EXPECT_EQ(record->pr_state, std::optional<std::string>(c.stored_state));
    auto row = project.db().pool->fetch_optional("SELECT pr_url FROM sessions_v2 WHERE id = ?", {session_id(1)},
                                                  [](db::Row& r) { return r.optional_text("pr_url"); });
    // Both the query and the row must be there before the column is read through two dereferences;
    // the column itself is compared as an optional.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, std::optional<std::string>(c.stored_url));
    EXPECT_EQ(stored_state(project, session_id(1)), std::optional<std::string>(c.stored_state));
  }
}

TEST(PullRequestRefresh, ARateLimitedForgeIsNotAskedAgainBeforeItsLimitEnds) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // A reset header names a moment in Unix seconds, while retry-after gives a span. Both are 600
  // seconds here, so the later step of 601 passes either one.
  const std::string reset = std::to_string(time::to_unix_seconds(time::now()) + 600);
  // A 403 can also be a plain refusal of one resource; the headers are what mark these answers as
  // a limit.
  const std::vector<Case> cases{
      {"primary limit", 403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", reset}}},
      {"primary limit of the REST bucket", 403,
       {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", reset}, {"x-ratelimit-resource", "core"}}},
      {"secondary limit", 403, {{"retry-after", "600"}}},
      {"too many requests", 429, {{"retry-after", "600"}, {"x-ratelimit-reset", reset}}},
      {"GitLab's reset", 429, {{"ratelimit-reset", reset}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgeProject project;
    project.add_session(session_id(1), 1, std::string("open"));
    // This session has a branch but no number, which makes it work for the backfill. Without it
    // the backfill would have nothing to look up, and its silence would prove nothing about the
    // limit.
    project.add_session(session_id(2), std::nullopt, std::nullopt, std::string("not-linked-yet"));
    project.site.routes.set("GET " + kRepo + "/pulls/1",
                            {c.status, R"({"message":"API rate limit exceeded"})", c.headers});
    run_pull_request_refresh_pass(project.app().state());
    ASSERT_EQ(project.site.requests().size(), 1U);

    run_pull_request_refresh_pass(project.app().state());
    // A backfill held up by the limit still succeeds: it sends nothing and reports no error.
    ASSERT_TRUE(backfill_closed_pull_requests(project.app().state(), project.project_id()));
    EXPECT_EQ(project.site.requests().size(), 1U) << "nothing is asked before the limit ends";

    // From here the forge would answer, so whether a request goes out depends on the limit
    // remembered on this side and on the clock.
    project.site.routes.set("GET " + kRepo + "/pulls/1", {200, github_pr(1, "closed", true)});
    // Moves the clock past the limit's end instead of waiting ten minutes for it.
    time::set_now_for_testing(time::now() + std::chrono::seconds(601));
    run_pull_request_refresh_pass(project.app().state());
    // The real clock must be back before the next case. With the moved one, reset would already
    // lie in the past and the next limit would not hold.
    time::set_now_for_testing(std::nullopt);
    EXPECT_EQ(project.site.requests().size(), 2U) << "the limit ended";
    EXPECT_EQ(project.sessions->get_session_state(session_id(1))->pr_state, std::optional<std::string>("merged"));
  }
}

// Forges count a rate limit per token, GitHub per bucket of its API as well:
// a limit met by one account's REST reads holds up no other account's on the
// same host, and a limit met by its GraphQL reads not its own REST reads.
// Two accounts work on acme/widget, each from a project of its own.
TEST(PullRequestRefresh, ARateLimitHoldsUpOnlyTheTokenAndTheBucketThatMetIt) {
  // Chooses which read of the first account is refused: the REST read of a refresh pass, or the
  // GraphQL read of review threads.
  enum class Meets { rest_read, graphql_read };
  struct Case {
    const char* name;
    Meets meets;
    std::vector<std::pair<std::string, std::string>> headers;
    // The first session's state after the last pass: still open when its REST read is held up,
    // merged when the limit was on the other bucket.
    std::string first_state_after;
  };
  // An hour is far longer than the test takes, so no limit ends by itself between the two passes.
  const std::string reset = std::to_string(time::to_unix_seconds(time::now()) + 3600);
  const std::vector<Case> cases{
      {"another account's REST limit", Meets::rest_read,
       {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", reset}}, "open"},
      {"the account's own GraphQL limit", Meets::graphql_read,
       {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", reset}, {"x-ratelimit-resource", "graphql"}}, "merged"},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    ForgeProject project;
    // Tokens of their own: the table of limits outlives the test's site.
    const std::string token_a = "tok-a-" + std::to_string(n);
    const std::string token_b = "tok-b-" + std::to_string(n);
    const std::string host = project.site.host(testing::kGitHubHost);
    ASSERT_TRUE(db::insert_forge_token(project.db(), {"acct-a", host, "github", token_a, std::string("a"),
                                                      std::string("ann"), {}, {}}));
    ASSERT_TRUE(db::insert_forge_token(project.db(), {"acct-b", host, "github", token_b, std::string("b"),
                                                      std::string("bob"), {}, {}}));
    // Several accounts are saved for this host, so the host alone does not decide between them;
    // each project is told which one to use.
    ASSERT_TRUE(db::set_project_forge_token(project.db(), project.project_id(), "acct-a"));
    const auto second_path = project.app().env().root() / "second";
    // Both projects have the same origin, so their requests differ in the token and not in the
    // path.
    testing::RepoBuilder::init(second_path).add_remote("origin", "https://" + host + "/acme/widget.git");
    auto second = db::insert_project_row(project.db(), db::CreateProject{"second", second_path.string()});
    ASSERT_TRUE(second) << second.error().display();
    ASSERT_TRUE(db::set_project_forge_token(project.db(), second->id, "acct-b"));

    const std::string limited_target = c.meets == Meets::rest_read ? kRepo + "/pulls/1" : "/api/graphql";
    project.site.routes.set("GET " + kRepo + "/pulls/1", {200, github_pr(1, "closed", true)});
    // Refuses a request when both the target and the first account's token fit. Everything else
    // falls through to the routes, so the second account's read of the same path is answered.
    project.site.intercept([&](const ForgeRequest& request) -> std::optional<ForgeReply> {
      if (request.target != limited_target || request.header("authorization") != "Bearer " + token_a) {
        return std::nullopt;
      }
      return ForgeReply{403, R"({"message":"API rate limit exceeded"})", c.headers};
    });
    // Counts by token, because one pass refreshes the sessions of both projects and the log holds
    // their requests together.
    const auto rest_reads_with = [&](const std::string& token) {
      std::size_t count = 0;
      for (const auto& request : project.site.requests()) {
        if (request.method == "GET" && request.target == kRepo + "/pulls/1" &&
            request.header("authorization") == "Bearer " + token) {
          ++count;
        }
      }
      return count;
    };

    project.add_session(session_id(1), 1, std::string("open"));
    if (c.meets == Meets::rest_read) {
      run_pull_request_refresh_pass(project.app().state());
      ASSERT_EQ(rest_reads_with(token_a), 1U);
    } else {
      // The client is resolved from the project, so it carries the first account's token and the
      // limit it meets counts against that account.
      auto resolved = resolve_forge_client(project.app().state(), project.project_id());
      ASSERT_TRUE(resolved) << resolved.error().display();
      const auto& client = std::get<forge::GitHubClient>(resolved->client);
      // The refusal is wanted here: it is how the GraphQL limit becomes known before the pass
      // below.
      EXPECT_FALSE(forge::github_fetch_review_threads_graphql(client, 1));
      ASSERT_EQ(project.site.requests().size(), 1U);
    }
    // Holds for both cases: the REST read was refused, or there has been no REST read yet.
    EXPECT_EQ(project.sessions->get_session_state(session_id(1))->pr_state, std::optional<std::string>("open"));

    // Added after the limit was met, so the second account's first read happens while the first
    // one's limit stands. It asks about the same pull request, number 1.
    project.add_session(session_id(2), 1, std::string("open"), std::nullopt, second->id);
    run_pull_request_refresh_pass(project.app().state());
    EXPECT_EQ(rest_reads_with(token_b), 1U) << "the other account's budget is its own";
    EXPECT_EQ(project.sessions->get_session_state(session_id(2))->pr_state, std::optional<std::string>("merged"));
    EXPECT_EQ(stored_state(project, session_id(2)), std::optional<std::string>("merged"));
    // The refused read alone (its own limit holds it up), or the one read a
    // GraphQL limit did not hold up.
    EXPECT_EQ(rest_reads_with(token_a), 1U);
    EXPECT_EQ(project.sessions->get_session_state(session_id(1))->pr_state,
              std::optional<std::string>(c.first_state_after));
  }
}

TEST(PullRequestRefresh, AStartedPassDoesNotHoldUpItsCallerNorRunTwice) {
  ForgeProject project;
  project.add_session(session_id(1), 1, std::string("open"));
  project.site.routes.set("GET " + kRepo + "/pulls/1",
                          {200, github_pr(1, "open", false), {}, "application/json", std::chrono::seconds(2)});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_pull_request_refresh_pass(project.app().state()));
  EXPECT_FALSE(start_pull_request_refresh_pass(project.app().state()));
  // A start that waited for its pass would take the forge's 2 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // An open pull request stays open: the fields are written, nothing is said.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // This loop waits for the first pass to end and starts the second one in the same step: it stops
  // at the first start that returns true. An open pull request is not final, so the second pass
  // asks again.
  while (!start_pull_request_refresh_pass(project.app().state()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Uses the same deadline as the loop above, so both waits together take ten seconds at most.
  while (project.site.requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Lets the second pass end before the counts are read, so that they cannot change any more.
  project.app().runtime().shutdown(std::chrono::seconds(10));
  EXPECT_EQ(project.site.requests().size(), 2U);
  EXPECT_TRUE(project.events->named("session:pr_updated").empty());
}

TEST(PullRequestRefresh, AShutdownEndsAPassWaitingOnASlowForge) {
  ForgeProject project;
  project.add_session(session_id(1), 1, std::string("open"));
  // The times are nested: the forge takes 30 seconds, the shutdown is allowed 20, and the test
  // demands less than 10. A pass that merely waited for its answer could not meet that.
  project.site.routes.set("GET " + kRepo + "/pulls/1",
                          {200, github_pr(1, "closed", true), {}, "application/json", std::chrono::seconds(30)});
  ASSERT_TRUE(start_pull_request_refresh_pass(project.app().state()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The request must have reached the forge before the shutdown starts; otherwise the pass might
  // end before it had asked, and no waiting would be interrupted.
  while (project.site.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto started = std::chrono::steady_clock::now();
  const auto report = project.app().runtime().shutdown(std::chrono::seconds(20));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // The answer would have said merged. The pass was ended before it came, so the session keeps its
  // old state.
  EXPECT_EQ(project.sessions->get_session_state(session_id(1))->pr_state, std::optional<std::string>("open"));
  (void)report;
}

// What the forge says of a pull request is stored only over the pull request
// it was asked about: a merge recorded, or another pull request linked, while
// the forge was being asked is newer, and stays, untold again. The newer
// store runs while the forge holds the refresh's request.
TEST(PullRequestRefresh, AnAnswerIsNotStoredOverWhatWasRecordedWhileTheForgeWasAsked) {
  struct Case {
    const char* name;
    // Stored on the session while its request is at the forge, as the merge
    // or the linking of a pull request stores it (none: nothing).
    std::optional<forge::PullRequestInfo> meanwhile;
    // The forge's answer for #12.
    std::string answer_state;
    bool answer_merged;
    // The number and state that the registry, the table and the last event must agree on in the
    // end.
    std::int64_t kept_number;
    std::string kept_state;
  };
  // Builds the address in the same form as github_pr, so a pull request has one address whether it
  // comes from the forge or from the store made meanwhile.
  auto info = [](std::int64_t number, std::string state) {
    forge::PullRequestInfo pr;
    pr.number = number;
    pr.url = "https://github.zorv/acme/widget/pull/" + std::to_string(number);
    pr.title = "PR";
    pr.state = std::move(state);
    pr.head_branch = "topic";
    pr.base_branch = "main";
    return pr;
  };
  const std::vector<Case> cases{
      {"nothing meanwhile", std::nullopt, "closed", false, 12, "closed"},
      {"the pull request merged meanwhile", info(12, "merged"), "open", false, 12, "merged"},
      {"another pull request linked meanwhile", info(13, "open"), "closed", false, 13, "open"},
  };
  // Each case runs through a whole pass and through a single refresh, on a fresh project each
  // time: six runs for three cases.
  for (const bool whole_pass : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (whole_pass ? ", in a pass" : ", by refresh_pull_request"));
      ForgeProject project;
      auto& state = project.app().state();
      // Keeps the session as it was added, with #12 open; the store made meanwhile starts from
      // this record.
      const auto read_as = project.add_session(session_id(1), 12, std::string("open"), std::string("topic"));
      project.site.routes.set("GET " + kRepo + "/pulls/12", {200, github_pr(12, c.answer_state, c.answer_merged)});
      std::atomic<int> asked{0};
      project.site.intercept([&](const ForgeRequest& request) -> std::optional<ForgeReply> {
        // The order of the conditions matters: requests for other paths are not counted, the newer
        // store is made for the first request alone, and the count goes up even in the case that
        // stores nothing.
        if (request.target == kRepo + "/pulls/12" && asked++ == 0 && c.meanwhile) {
          EXPECT_TRUE(store_session_pull_request(state, read_as, *c.meanwhile, "meanwhile"));
        }
        // Leaves the answer to the route. It goes out after the store above, so the refresh
        // receives it when it is already out of date.
        return std::nullopt;
      });
      if (whole_pass) {
        run_pull_request_refresh_pass(state);
      } else {
        auto refreshed = refresh_pull_request(state, session_id(1));
        // The refresh succeeds even when its answer is dropped in favour of what was stored
        // meanwhile.
        ASSERT_TRUE(refreshed) << refreshed.error().display();
      }
      // One request: an answer that came too late is not followed by a second question.
      EXPECT_EQ(asked.load(), 1);
      const auto record = project.sessions->get_session_state(session_id(1));
      ASSERT_TRUE(record);
      EXPECT_EQ(record->pr_number, std::optional<std::int64_t>(c.kept_number));
      EXPECT_EQ(record->pr_state, std::optional<std::string>(c.kept_state));
      auto row = project.db().pool->fetch_optional(
          "SELECT pr_number, pr_state, pr_url FROM sessions_v2 WHERE id = ?", {session_id(1)}, [](db::Row& r) {
            return std::tuple{r.optional_int64("pr_number"), r.optional_text("pr_state"), r.optional_text("pr_url")};
          });
      ASSERT_TRUE(row && *row);
      EXPECT_EQ(std::get<0>(**row), std::optional<std::int64_t>(c.kept_number));
      EXPECT_EQ(std::get<1>(**row), std::optional<std::string>(c.kept_state));
      // The cases name no address, so the table is compared with the registry here.
      EXPECT_EQ(std::get<2>(**row), record->pr_url);
      // One change was made, and told once: the last word the window heard
      // is what is stored. The marker comes after every event sent before it.
      state.events().emit_json("test:delivered", "null");
      ASSERT_TRUE(project.events->wait_for("test:delivered", 1));
      const auto told = project.events->named("sessions:updated");
      // In the first case this event comes from the refresh, in the other two from the store made
      // meanwhile; the dropped answer adds none.
      ASSERT_EQ(told.size(), 1U);
      const auto last = json::parse(told.back().second).value();
      EXPECT_EQ(last.find("pr_number")->as_unsigned(), static_cast<std::uint64_t>(c.kept_number));
      EXPECT_EQ(last.find("pr_state")->as_string(), c.kept_state);
    }
  }
}

TEST(PullRequestRefresh, ListingLinksPullRequestsToTheSessionsOfTheirBranches) {
  ForgeProject project;
  project.add_session(session_id(1), std::nullopt, std::nullopt, std::string("Feature/Login"));
  project.add_session(session_id(2), std::nullopt, std::nullopt, std::string("twin"));
  project.add_session(session_id(3), std::nullopt, std::nullopt, std::string("twin"));
  project.add_session(session_id(4), std::nullopt, std::nullopt, std::string("old-work"));
  // The key includes the query, so the listing must be asked for with exactly these parameters;
  // state=all follows from the "all" passed below.
  project.site.routes.set_exact(
      "GET " + kRepo + "/pulls?state=all&per_page=100&sort=updated&direction=desc",
      {200, "[" + github_pr(21, "open", false, "feature/login") + "," + github_pr(22, "open", false, "twin") + "," +
                github_pr(23, "closed", true, "old-work") + "]"});
  auto listed = list_project_pull_requests(project.app().state(), project.project_id(), std::string("all"));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 3U);
  // The forge says "closed" with a merge date for this one, and the list answers "merged". The
  // list keeps the forge's order, so #23 is third.
  EXPECT_EQ((*listed)[2].state, "merged");
  // Linked in any letter case when only one branch could be meant; two
  // sessions on one branch are ambiguous and get nothing.
  EXPECT_EQ(project.sessions->get_session_state(session_id(1))->pr_number, std::optional<std::int64_t>(21));
  EXPECT_FALSE(project.sessions->get_session_state(session_id(2))->pr_number);
  EXPECT_FALSE(project.sessions->get_session_state(session_id(3))->pr_number);
  // The session on old-work had no number, which is what allows a merged pull request to be linked
  // to it.
  EXPECT_EQ(project.sessions->get_session_state(session_id(4))->pr_state, std::optional<std::string>("merged"));
  EXPECT_EQ(stored_state(project, session_id(4)), std::optional<std::string>("merged"));
}

TEST(PullRequestRefresh, TheBackfillLinksClosedPullRequestsAndStampsItsCandidates) {
  ForgeProject project;
  project.add_session(session_id(1), std::nullopt, std::nullopt, std::string("old-work"));
  project.add_session(session_id(2), std::nullopt, std::nullopt, std::string("nothing-yet"));
  project.add_session(session_id(3), std::nullopt, std::nullopt, std::string("checked-lately"));
  // 24 * 6 hours is six days, which still counts as checked lately. Session 3 is therefore no
  // candidate, although #24 in the listing fits its branch.
  const std::string recent = time::format_rfc3339(time::now() - std::chrono::hours(24 * 6));
  ASSERT_TRUE(db::execute_write(project.db(), "UPDATE sessions_v2 SET pr_lookup_checked_at = ? WHERE id = ?",
                                {recent, session_id(3)}));
  const std::string all = "GET " + kRepo + "/pulls?state=all&per_page=100&sort=updated&direction=desc";
  // Session 1 finds its branch in this listing and session 2 does not, so both outcomes for a
  // candidate are covered by one answer.
  project.site.routes.set_exact(all, {200, "[" + github_pr(23, "closed", true, "old-work") + "," +
                                               github_pr(24, "closed", false, "checked-lately") + "]"});
  ASSERT_TRUE(backfill_closed_pull_requests(project.app().state(), project.project_id()));
  EXPECT_EQ(project.sessions->get_session_state(session_id(1))->pr_state, std::optional<std::string>("merged"));
  EXPECT_FALSE(project.sessions->get_session_state(session_id(2))->pr_number);
  // Takes off three layers: a failed query, a missing row and a null column all give an empty
  // text, which here means not stamped.
  auto stamped = [&](int i) {
    auto row = project.db().pool->fetch_optional("SELECT pr_lookup_checked_at FROM sessions_v2 WHERE id = ?",
                                                 {session_id(i)},
                                                 [](db::Row& r) { return r.optional_text("pr_lookup_checked_at"); });
    return row && *row && **row ? ***row : std::string();
  };
  EXPECT_FALSE(stamped(1).empty());
  // Session 2 found no pull request and is stamped all the same; this keeps it from being looked
  // up again by the next backfill.
  EXPECT_FALSE(stamped(2).empty());
  // The unchanged time shows that session 3 was passed over and not looked up and stamped again.
  EXPECT_EQ(stamped(3), recent);
  // One listing serves all the candidates; there is no request for each session.
  EXPECT_EQ(project.site.requests().size(), 1U);
  // Nothing is left to look up: no second listing.
  ASSERT_TRUE(backfill_closed_pull_requests(project.app().state(), project.project_id()));
  EXPECT_EQ(project.site.requests().size(), 1U);
}

}  // namespace
}  // namespace quaverlin::forge_commands
