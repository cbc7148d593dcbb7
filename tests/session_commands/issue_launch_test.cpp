// Launching a session for an issue through the tracker interface, with a
// fake tracker: the branch named from the issue, the link, the assignment
// and status change, the reuse of the issue's session, the tracker's errors.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "environment/credentials.hpp"
#include "logging/logger.hpp"
#include "projects/config_branch.hpp"
#include "session_commands/forges.hpp"
#include "session_commands/issue_trackers.hpp"
#include "session_commands/session_launch.hpp"
#include "session_commands/session_metadata_commands.hpp"
#include "meeting.hpp"
#include "session_remote_fixture.hpp"
#include "substrate/session_meta.hpp"

namespace quaverlin::session_commands::testing {
namespace {

class FakeTracker final : public IssueTrackerClient {
 public:
  [[nodiscard]] std::string kind_name() const override { return "jira"; }
  Result<IssueDetail> fetch_issue_detail(const std::string& issue_id) override {
    if (issue_id != "PROJ-12") return fail(AppError::forge("Issue does not exist"));
    return IssueDetail{"10012", "https://tracker.test/browse/PROJ-12", "Fix the login page"};
  }
  Result<void> assign_to_current_user(const std::string& issue_id) override {
    std::lock_guard hold(mutex);
    calls.push_back("assign " + issue_id);
    return {};
  }
  Result<void> update_status(const std::string& issue_id, const std::string& status) override {
    std::lock_guard hold(mutex);
    calls.push_back("status " + issue_id + " " + status);
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

struct ConnectorReset {
  ~ConnectorReset() {
    set_issue_tracker_connector({});
    set_pull_request_association({});
  }
};

// Any issue, each titled by its id; nothing is recorded.
class AnyIssueTracker final : public IssueTrackerClient {
 public:
  [[nodiscard]] std::string kind_name() const override { return "jira"; }
  Result<IssueDetail> fetch_issue_detail(const std::string& issue_id) override {
    return IssueDetail{issue_id, "https://tracker.test/browse/" + issue_id, "Work on " + issue_id};
  }
  Result<void> assign_to_current_user(const std::string&) override { return {}; }
  Result<void> update_status(const std::string&, const std::string&) override { return {}; }
};

TEST(CreateSessionForIssue, NamesTheBranchLinksAssignsAndReusesTheIssuesSession) {
  SessionRemote fx;
  ConnectorReset reset;
  const std::string launch = SessionRemote::request(
      "create_session_for_issue", R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                      R"(,"issue_id":"PROJ-12","agent_config_id":"cfg-claude"}})");
  // No tracker connected yet.
  auto results = fx.run(launch).as_array();
  EXPECT_EQ(error_of(results[1]), "No issue tracker is connected to this project.");

  auto tracker = std::make_shared<FakeTracker>();
  set_issue_tracker_connector([tracker](app::AppState&, const std::string&) {
    return Result<std::shared_ptr<IssueTrackerClient>>(tracker);
  });
  project_config::ProjectConfig config;
  config.issue_tracker = project_config::IssueTrackerConfig{};
  config.issue_tracker->type = "jira";
  config.issue_tracker->on_session_start_status = "In Progress";
  ASSERT_TRUE(projects::save_config_to_branch(fx.bare, config, "tracker", environment::account_token(std::nullopt), {}));

  const std::string missing = SessionRemote::request(
      "create_session_for_issue", R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                      R"(,"issue_id":"PROJ-99","agent_config_id":"cfg-claude"}})");
  results = fx.run(launch + R"(,{"op":"await_event","conn":"a","event":"issues:changed"},)" + launch + "," + missing)
                .as_array();
  const auto& session = result_of(results[1]);
  const std::string branch = session.find("branch_name")->as_string();
  // Titled by the issue, and the branch says what the issue is about.
  EXPECT_EQ(branch, "feature/PROJ-12-fix-the-login-page");
  EXPECT_EQ(session.find("title")->as_string(), "Fix the login page");
  EXPECT_EQ(session.find("issue_id")->as_string(), "PROJ-12");
  EXPECT_EQ(session.find("issue_url")->as_string(), "https://tracker.test/browse/PROJ-12");
  EXPECT_EQ(session.find("issue_title")->as_string(), "Fix the login page");
  EXPECT_EQ(session.find("issue_tracker_type")->as_string(), "jira");
  EXPECT_EQ(text(*results[2].find("payload")), R"({"projectId":")" + fx.project_id + R"(","issueId":"PROJ-12"})");
  EXPECT_EQ(result_of(results[3]).find("id")->as_string(), session.find("id")->as_string());
  EXPECT_EQ(error_of(results[4]), "Failed to get issue detail: Issue does not exist");
  {
    std::lock_guard hold(tracker->mutex);
    EXPECT_EQ(tracker->calls, (std::vector<std::string>{"assign PROJ-12", "status PROJ-12 In Progress"}));
  }
  auto db = fx.state().db().get();
  auto link = db->pool->fetch_optional("SELECT issue_id, issue_tracker_type FROM sessions_v2 WHERE id = ?",
                                       {session.find("id")->as_string()},
                                       [](db::Row& r) { return r.text("issue_id") + "/" + r.text("issue_tracker_type"); });
  ASSERT_TRUE(link && *link);
  EXPECT_EQ(**link, "PROJ-12/jira");
}

// The launch fetched the substrate refs to look for the issue's session: the
// pull request it then records for the session it made builds on that
// fetch, and origin is asked no more than by a launch with no pull request.
TEST(CreateSessionForIssue, RecordsThePullRequestOfItsNewSessionWithoutFetchingAgain) {
  SessionRemote fx;
  ConnectorReset reset;
  auto tracker = std::make_shared<AnyIssueTracker>();
  set_issue_tracker_connector([tracker](app::AppState&, const std::string&) {
    return Result<std::shared_ptr<IssueTrackerClient>>(tracker);
  });
  auto launch = [&](const std::string& issue) {
    fx.origin->clear_requests();
    auto made = create_session_for_issue(fx.state(), CreateSessionForIssueRequest{fx.project_id, issue, "cfg-claude",
                                                                                   std::nullopt, std::nullopt});
    if (!made) throw std::runtime_error(made.error().display());
    if (!SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; })) {
      throw std::runtime_error("the launch's background tasks did not end");
    }
    return std::pair(made->id, fx.take_fetch_conversations());
  };
  const std::size_t without_pull_request = launch("PROJ-1").second;

  // The forge has a pull request for every new session's branch.
  set_pull_request_association([](app::AppState& state, const std::string& session_id) {
    update_substrate_pr_metadata(state, session_id, 9, std::string("https://forge.test/pr/9"), "pull request found");
  });
  const auto [linked, with_pull_request] = launch("PROJ-2");
  auto meta = substrate::read_session_meta(fx.bare, substrate::short_sid_for(linked));
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->pr_number, 9);
  EXPECT_EQ(meta->pr_url, "https://forge.test/pr/9");
  EXPECT_GT(without_pull_request, 0U);
  EXPECT_EQ(with_pull_request, without_pull_request) << "recording the pull request fetched the substrate refs again";
}

// The launch's fetch counts only for the session it made: another session
// the pull request association links (changed on another device after that
// fetch) is fetched first, so that what the other device pushed survives.
TEST(CreateSessionForIssue, KeepsWhatAnotherDevicePushedForAnotherSessionItLinks) {
  SessionRemote fx;
  ConnectorReset reset;
  auto tracker = std::make_shared<AnyIssueTracker>();
  set_issue_tracker_connector([tracker](app::AppState&, const std::string&) {
    return Result<std::shared_ptr<IssueTrackerClient>>(tracker);
  });
  auto created = fx.run(fx.create_step()).as_array();
  const std::string existing = result_of(created[1]).find("id")->as_string();
  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));
  const std::string sid = substrate::short_sid_for(existing);
  const std::string meta_ref = "refs/quaverlin/sessions/" + sid + "/meta";
  run_git(fx.bare, {"push", "-q", "origin", meta_ref + ":" + meta_ref});
  const auto other = fx.root() / "other-device.git";
  run_git(fx.root(), {"clone", "-q", "--bare", "--", fx.origin->url("widget.git"), other.string()});

  // Called once the launch has fetched and made its session: the other
  // device renames the existing session first, then the forge's pull
  // requests are recorded for both.
  set_pull_request_association([&](app::AppState& state, const std::string& session_id) {
    run_git(other, {"fetch", "-q", "origin", "+" + meta_ref + ":" + meta_ref});
    EXPECT_TRUE(substrate::update_session_meta_title(other, sid, "Renamed elsewhere"));
    run_git(other, {"push", "-q", "origin", meta_ref + ":" + meta_ref});
    update_substrate_pr_metadata(state, session_id, 9, std::string("https://forge.test/pr/9"), "pull request found");
    update_substrate_pr_metadata(state, existing, 7, std::string("https://forge.test/pr/7"), "pull request found");
  });
  auto made = create_session_for_issue(
      fx.state(), CreateSessionForIssueRequest{fx.project_id, "PROJ-3", "cfg-claude", std::nullopt, std::nullopt});
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));

  auto theirs = substrate::read_session_meta(fx.origin_repo(), sid);
  ASSERT_TRUE(theirs) << theirs.error().message;
  EXPECT_EQ(theirs->title, "Renamed elsewhere") << "the other device's change was replaced";
  EXPECT_EQ(theirs->pr_number, 7);
  auto ours = substrate::read_session_meta(fx.origin_repo(), substrate::short_sid_for(made->id));
  ASSERT_TRUE(ours) << ours.error().message;
  EXPECT_EQ(ours->pr_number, 9);
}

// Puts origin's repository back however the case ends, and takes the
// launch hook away.
struct OriginBack {
  std::filesystem::path repo;
  std::filesystem::path away;
  ~OriginBack() {
    set_launch_hook({});
    std::error_code ec;
    if (std::filesystem::exists(away, ec)) std::filesystem::rename(away, repo, ec);
  }
};

// Origin did not answer the launch's fetch (its repository is away until
// the launch plans its new session): there is no fetch to build on, and
// recording the new session's pull request fetches first.
TEST(CreateSessionForIssue, FetchesBeforeRecordingThePullRequestWhenTheLaunchsFetchFailed) {
  SessionRemote fx;
  ConnectorReset reset;
  auto tracker = std::make_shared<AnyIssueTracker>();
  set_issue_tracker_connector([tracker](app::AppState&, const std::string&) {
    return Result<std::shared_ptr<IssueTrackerClient>>(tracker);
  });
  // `later_fetched` stands here for "a pre-update fetch was skipped".
  auto meeting = std::make_shared<Meeting>();
  logging::SinkRegistration skips(
      std::make_shared<WaitNoticeSink>(meeting, "substrate pre-update fetch skipped", &Meeting::later_fetched),
      spdlog::level::debug);
  OriginBack back{fx.origin_repo(), fx.root() / "origin" / "away.git"};
  set_launch_hook([back = &back, project = fx.project_id](LaunchPoint at, const std::string& id) {
    if (id != project) return;
    if (at == LaunchPoint::refs_fetch) std::filesystem::rename(back->repo, back->away);
    if (at == LaunchPoint::creation_planned && std::filesystem::exists(back->away)) {
      std::filesystem::rename(back->away, back->repo);
    }
  });
  set_pull_request_association([](app::AppState& state, const std::string& session_id) {
    update_substrate_pr_metadata(state, session_id, 9, std::string("https://forge.test/pr/9"), "pull request found");
  });
  auto made = create_session_for_issue(
      fx.state(), CreateSessionForIssueRequest{fx.project_id, "PROJ-4", "cfg-claude", std::nullopt, std::nullopt});
  set_launch_hook({});
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));
  EXPECT_FALSE(meeting->is(&Meeting::later_fetched)) << "a fetch origin did not answer counted as fetched";
  auto meta = substrate::read_session_meta(fx.origin_repo(), substrate::short_sid_for(made->id));
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->pr_number, 9);
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
