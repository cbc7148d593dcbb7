// Launches for a branch or an issue that already has a session: a session of
// another device that origin holds is opened here instead of a second one,
// the newest of its agent type wins, a session deleted on this device comes
// back, and one closed here is opened again under its own row. Over the web remote, with origin served over HTTP.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "db/app_settings.hpp"
#include "db/cli_session_ids.hpp"
#include "db/project_tables.hpp"
#include "db/session_state.hpp"
#include "environment/credentials.hpp"
#include "session_commands/launch_attach.hpp"
#include "session_commands/session_launch.hpp"
#include "session_commands/session_metadata_commands.hpp"
#include "other_device.hpp"
#include "projects/file_sync_manager.hpp"
#include "session_remote_fixture.hpp"
#include "substrate/session_meta.hpp"
#include "support/file_text.hpp"

namespace quaverlin::session_commands::testing {
namespace {

namespace fs = std::filesystem;

struct SourceCase {
  const char* name;
  std::optional<std::int64_t> pr;
  std::optional<std::string> issue;
  std::optional<std::string> branch;
  std::optional<LaunchSource> expected;
};

void PrintTo(const SourceCase& c, std::ostream* out) { *out << c.name; }

class LaunchSourceFromFields : public ::testing::TestWithParam<SourceCase> {};

TEST_P(LaunchSourceFromFields, PullRequestThenIssueThenBranch) {
  const auto& c = GetParam();
  EXPECT_EQ(launch_source_from_fields(c.pr, c.issue, c.branch), c.expected);
}

using K = LaunchSource::Kind;
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchSourceFromFields,
    ::testing::Values(
        SourceCase{"PullRequestWinsOverIssue", 7, "ISS-1", "b", LaunchSource{K::pull_request, 7, ""}},
        SourceCase{"IssueWinsOverBranch", std::nullopt, "ISS-1", "b", LaunchSource{K::issue, 0, "ISS-1"}},
        SourceCase{"EmptyIssueFallsToBranch", std::nullopt, "", "b", LaunchSource{K::branch, 0, "b"}},
        SourceCase{"EmptyBranchIsNone", std::nullopt, std::nullopt, "", std::nullopt},
        SourceCase{"NothingIsNone", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LaunchSourceByBranch, FindsTheBranchOrItsDeletedFormFirstRowFirst) {
  EXPECT_EQ(original_branch_from_deleted_ref("quaverlin/deleted/20260101T000000/feature/x"), "feature/x");
  EXPECT_EQ(original_branch_from_deleted_ref("quaverlin/deleted/stamp"), std::nullopt);
  EXPECT_EQ(original_branch_from_deleted_ref("quaverlin/deleted/stamp/"), std::nullopt);
  EXPECT_EQ(original_branch_from_deleted_ref("feature/x"), std::nullopt);
  const std::vector<std::pair<std::string, std::string>> rows{
      {"a", "feature/xy"}, {"b", "quaverlin/deleted/1/feature/x"}, {"c", "feature/x"}};
  EXPECT_EQ(find_launch_source_by_branch(rows, "feature/x"), "b");
  EXPECT_EQ(find_launch_source_by_branch(rows, "Feature/X"), std::nullopt);
  EXPECT_EQ(find_launch_source_by_branch(rows, "other"), std::nullopt);
}

std::string branch_launch(const SessionRemote& fx, const std::string& branch, const std::string& config) {
  return SessionRemote::request("create_session_for_branch", R"({"request":{"project_id":)" +
                                                                 json_string(fx.project_id) + R"(,"branch_name":)" +
                                                                 json_string(branch) + R"(,"agent_config_id":)" +
                                                                 json_string(config) + "}}");
}

std::int64_t rows_with_id(SessionRemote& fx, const std::string& id) {
  auto db = fx.state().db().get();
  auto rows = db->pool->fetch_all("SELECT id FROM sessions_v2 WHERE id = ?", {id}, [](db::Row& r) {
    return r.text("id");
  });
  return rows ? static_cast<std::int64_t>(rows->size()) : -1;
}

TEST(LaunchAttach, ABranchLaunchOpensTheNewestSubstrateSessionOfItsAgentTypeInsteadOfADuplicate) {
  SessionRemote fx;
  OtherDevice other(fx);
  const std::string older = other.create("0b1e2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "claude-code", "feature/shared");
  const std::string newer = other.create("1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f", "claude-code", "feature/shared");
  const std::string codex = other.create("2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a", "codex", "feature/shared");
  const std::string unrelated = other.create("3e4f5a6b-7c8d-4e9f-8a0b-2c3d4e5f6a7b", "claude-code", "feature/else");
  other.touch_later(newer);
  for (const auto& sid : {older, newer, codex, unrelated}) other.push(sid);

  const std::string project = R"("project_id":)" + json_string(fx.project_id);
  auto results =
      fx.run(SessionRemote::request("list_substrate_sessions_for_launch_source",
                                    "{" + project + R"(,"branch_name":"feature/shared"})") +
             "," +
             SessionRemote::request("list_substrate_sessions_for_launch_source",
                                    "{" + project + R"(,"branch_name":"feature/shared","pr_number":5})") +
             "," + branch_launch(fx, "feature/shared", "cfg-claude") + "," + SessionRemote::drain("sessions:created") +
             "," + branch_launch(fx, "feature/shared", "cfg-claude"))
          .as_array();
  // Origin's sessions were fetched; one per agent type, newest first.
  const auto& listed = result_of(results[1]).as_array();
  ASSERT_EQ(listed.size(), 2U) << text(result_of(results[1]));
  EXPECT_EQ(listed[0].find("short_sid")->as_string(), newer);
  EXPECT_EQ(listed[1].find("short_sid")->as_string(), codex);
  EXPECT_EQ(listed[1].find("agent_type")->as_string(), "codex");
  // A pull-request number makes it a pull-request launch: nothing matches.
  EXPECT_EQ(text(result_of(results[2])), "[]");

  const auto& launched = result_of(results[3]);
  EXPECT_EQ(launched.find("id")->as_string(), newer);
  EXPECT_EQ(text(*results[4].as_array().back().find("payload")), text(launched));
  EXPECT_EQ(result_of(results[5]).find("id")->as_string(), newer);
  EXPECT_EQ(rows_with_id(fx, newer), 1);
  EXPECT_EQ(fx.manager->list_session_states().size(), 1U);
  EXPECT_TRUE(fs::is_regular_file(fx.worktree_of(newer) / "README.md"));
  // Opened here: the agent's id is the one every device derives, and this
  // device's known marker is written at once.
  const auto record = fx.manager->get_session_state(newer);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->cli_session_id, db::agent_cli_session_uuid("claude-code", newer).value_or("?"));
  const auto device = db::get_substrate_device_id(fx.state().db());
  ASSERT_TRUE(device);
  EXPECT_EQ(git_out(fx.bare, {"for-each-ref", "--format=%(refname)",
                              "refs/quaverlin/users/" + *device + "/known/" + newer}),
            "refs/quaverlin/users/" + *device + "/known/" + newer);
}

TEST(LaunchAttach, ASessionThatCannotBeOpenedHereFailsTheLaunchInsteadOfMakingASecondOne) {
  SessionRemote fx;
  OtherDevice other(fx);
  const std::string sid = other.create("4f5a6b7c-8d9e-4f0a-9b1c-3d4e5f6a7b8c", "claude-code", "feature/shared");
  other.push(sid);
  // The only configuration of the session's agent type points at a program
  // this device does not have.
  auto db = fx.state().db().get();
  auto moved = db::execute_write(*db, "UPDATE agent_configs SET executable_path = '/nonexistent/claude' WHERE id = ?",
                                 {std::string("cfg-claude")});
  ASSERT_TRUE(moved) << moved.error().display();
  auto results = fx.run(branch_launch(fx, "feature/shared", "cfg-claude") + "," +
                        branch_launch(fx, "feature/shared", "cfg-nope"))
                     .as_array();
  EXPECT_EQ(error_of(results[1]),
            "Invalid operation: open_substrate_session: agent claude-code's executable at /nonexistent/claude is "
            "missing or not executable on this device.");
  EXPECT_EQ(error_of(results[2]), "Invalid operation: Agent configuration cfg-nope was not found.");
  EXPECT_TRUE(fx.manager->list_session_states().empty());
  EXPECT_EQ(rows_with_id(fx, sid), 0);
}

TEST(LaunchAttach, ABranchLaunchRestoresTheSessionDeletedHereUnderTheBranchsDeletedName) {
  SessionRemote fx;
  auto first = fx.run(branch_launch(fx, "feature/login", "cfg-claude")).as_array();
  const std::string id = result_of(first[1]).find("id")->as_string();
  auto deleted = fx.run(SessionRemote::request("delete_session", R"({"session_id":)" + json_string(id) +
                                                                     R"(,"delete_remote_branch":false})"))
                     .as_array();
  ASSERT_EQ(text(result_of(deleted[1])), R"({"warnings":[]})");
  // The row as a deletion that set the branch aside leaves it.
  auto db = fx.state().db().get();
  ASSERT_TRUE(db::execute_write(*db, "UPDATE sessions_v2 SET branch_name = ? WHERE id = ?",
                                {std::string("quaverlin/deleted/20260101T000000Z/feature/login"), id}));

  auto results = fx.run(branch_launch(fx, "feature/login", "cfg-claude") + "," +
                        SessionRemote::drain("sessions:created"))
                     .as_array();
  const auto& restored = result_of(results[1]);
  EXPECT_EQ(restored.find("id")->as_string(), id);
  std::vector<std::string> names;
  for (const auto& event : results[2].as_array()) names.push_back(event.find("event")->as_string());
  ASSERT_GE(names.size(), 2U);
  EXPECT_EQ(names[names.size() - 2], "sessions:restored");
  EXPECT_EQ(names.back(), "sessions:created");
  EXPECT_EQ(rows_with_id(fx, id), 1);
  EXPECT_EQ(fx.manager->list_session_states().size(), 1U);
}

// A session deleted here (one agent configuration) and an open session of
// another configuration made for the same branch since: a launch of the
// branch with the deleted one's configuration answers with the open session,
// which holds the branch, rather than failing on a restore it would refuse.
TEST(LaunchAttach, ABranchLaunchReusesTheOpenSessionOfTheBranchRatherThanRestoringADeletedOne) {
  SessionRemote fx;
  {
    auto db = fx.state().db().get();
    ASSERT_TRUE(db::execute_write(*db,
                                  "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                  "updated_at) VALUES ('cfg-codex', 'Codex', 'codex', '/bin/true', 't', 't')",
                                  {}));
  }
  fx.manager->register_agent_connection("cfg-codex", "codex");
  const auto launch = [&](const char* config) {
    return create_session_for_branch(fx.state(),
                                     CreateSessionForBranchRequest{fx.project_id, "feature/x", config, {}, {}});
  };
  auto deleted = launch("cfg-claude");
  ASSERT_TRUE(deleted) << deleted.error().display();
  fx.run(SessionRemote::request("delete_session", R"({"session_id":)" + json_string(deleted->id) +
                                                      R"(,"delete_remote_branch":false})"));
  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));
  ASSERT_FALSE(fx.manager->get_session_state(deleted->id));
  auto open = launch("cfg-codex");
  ASSERT_TRUE(open) << open.error().display();
  ASSERT_NE(open->id, deleted->id);
  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));

  auto again = launch("cfg-claude");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->id, open->id);
  EXPECT_EQ(fx.manager->list_session_states().size(), 1U);
  EXPECT_FALSE(fx.manager->get_session_state(deleted->id));
  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));
}

// The deletion took the session's set-up away with its worktree: a launch
// that brings it back sets it up again, as the restore command does (the
// project's stored files in the rebuilt worktree, the project's file watch).
TEST(LaunchAttach, ASessionALaunchRestoresIsSetUpAgain) {
  SessionRemote fx;
  auto file_sync = std::make_shared<projects::FileSyncManager>(fx.state());
  fx.state().publish_file_sync(file_sync);
  const std::string env = "API_KEY=abc\n";
  {
    auto db = fx.state().db().get();
    ASSERT_TRUE(db::upsert_copy_pattern_file(*db, fx.project_id, ".env", db::Bytes(env.begin(), env.end())));
  }
  auto first = fx.run(branch_launch(fx, "feature/login", "cfg-claude")).as_array();
  const std::string id = result_of(first[1]).find("id")->as_string();
  fx.run(SessionRemote::request("delete_session",
                                R"({"session_id":)" + json_string(id) + R"(,"delete_remote_branch":false})"));
  // The clean-up after the answer has removed the worktree.
  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));
  ASSERT_FALSE(fs::exists(fx.worktree_of(id)));
  ASSERT_FALSE(file_sync->is_watching(fx.project_id));

  auto results = fx.run(branch_launch(fx, "feature/login", "cfg-claude")).as_array();
  EXPECT_EQ(result_of(results[1]).find("id")->as_string(), id);
  EXPECT_EQ(quaverlin::testing::read_file(fx.worktree_of(id) / ".env"), env);
  EXPECT_TRUE(SessionRemote::eventually([&] { return file_sync->is_watching(fx.project_id); }));
  file_sync->shutdown();
}

struct ClosedSession {
  const char* name;
  const char* branch;
  bool made_elsewhere;  // opened here from origin: its row's id is its short id
};

void PrintTo(const ClosedSession& c, std::ostream* out) { *out << c.name; }

class ALaunchAfterClosing : public ::testing::TestWithParam<ClosedSession> {};

// A session closed here is opened again by the next launch for its branch,
// under its own row and with its own state, however often it is closed.
TEST_P(ALaunchAfterClosing, ReopensTheClosedSessionUnderItsOwnRow) {
  const ClosedSession& c = GetParam();
  SessionRemote fx;
  if (c.made_elsewhere) {
    OtherDevice other(fx);
    other.push(other.create("8d9e0f1a-2b3c-4d4e-8f5a-7b8c9d0e1f2a", "claude-code", c.branch));
  }
  const auto launch = [&] {
    return create_session_for_branch(fx.state(),
                                     CreateSessionForBranchRequest{fx.project_id, c.branch, "cfg-claude", {}, {}});
  };
  auto first = launch();
  ASSERT_TRUE(first) << first.error().display();
  const std::string id = first->id;
  EXPECT_EQ(id == substrate::short_sid_for(id), c.made_elsewhere);
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db::write_session_last_publish_commit_message(*db, id, std::string("kept while closed")));
  const auto rows_of_branch = [&] {
    auto rows = db->pool->fetch_all("SELECT id, status FROM sessions_v2 WHERE branch_name = ?",
                                    {std::string(c.branch)},
                                    [](db::Row& r) { return r.text("id") + " " + r.text("status"); });
    return rows ? *rows : std::vector<std::string>{"unreadable"};
  };

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("reopen " + std::to_string(round));
    ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));
    auto closed = close_session(fx.state(), id);
    ASSERT_TRUE(closed) << closed.error().display();
    ASSERT_FALSE(fx.manager->get_session_state(id));

    auto again = launch();
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->id, id);
    EXPECT_EQ(rows_of_branch(), std::vector<std::string>{id + " ready"});
    const auto registered = fx.manager->get_session_state(id);
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->status, db::SessionStatus::ready);
    EXPECT_EQ(fx.manager->list_session_states().size(), 1U);
    auto state = db::fetch_session_transactional_state(*db->pool, id);
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->last_publish_commit_message, std::optional<std::string>("kept while closed"));
  }
  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Sessions, ALaunchAfterClosing,
                         ::testing::Values(ClosedSession{"CreatedHere", "feature/login", false},
                                           ClosedSession{"OpenedFromOrigin", "feature/shared", true}),
                         [](const ::testing::TestParamInfo<ClosedSession>& info) { return info.param.name; });

struct AttachingLaunch {
  const char* name;
  std::optional<std::string> issue;  // the session's issue, launched for it; else its branch is
  Result<session_registry::SessionResponse> (*launch)(SessionRemote& fx);
};

void PrintTo(const AttachingLaunch& launch, std::ostream* out) { *out << launch.name; }

const AttachingLaunch kAttachingLaunches[] = {
    {"ForTheBranch", std::nullopt,
     [](SessionRemote& fx) {
       return create_session_for_branch(
           fx.state(), CreateSessionForBranchRequest{fx.project_id, "feature/shared", "cfg-claude", {}, {}});
     }},
    {"ForTheIssue", std::string("PROJ-7"),
     [](SessionRemote& fx) {
       return create_session_for_issue(fx.state(),
                                       CreateSessionForIssueRequest{fx.project_id, "PROJ-7", "cfg-claude", {}, {}});
     }},
};

class LaunchOpeningASubstrateSession : public ::testing::TestWithParam<AttachingLaunch> {};

// The launch finds the session among the refs it fetched and opens it from
// them: origin is asked once, as much as by one picker's listing.
TEST_P(LaunchOpeningASubstrateSession, FetchesTheSubstrateRefsOnce) {
  const AttachingLaunch& launch = GetParam();
  SessionRemote fx;
  OtherDevice other(fx);
  const std::string sid =
      other.create("6b7c8d9e-0f1a-4b2c-8d3e-5f6a7b8c9d0e", "claude-code", "feature/shared", launch.issue);
  other.push(sid);
  fx.origin->clear_requests();

  auto opened = launch.launch(fx);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->id, sid) << "the launch did not open the session origin holds";
  EXPECT_TRUE(fs::is_regular_file(fx.worktree_of(sid) / "README.md"));
  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));
  const std::size_t by_the_launch = fx.take_fetch_conversations();

  auto listed = list_substrate_sessions_for_project(fx.state(), fx.project_id);
  ASSERT_TRUE(listed) << listed.error().display();
  const std::size_t by_one_listing = fx.take_fetch_conversations();
  ASSERT_GT(by_one_listing, 0U) << "the listing did not fetch from origin";
  EXPECT_EQ(by_the_launch, by_one_listing) << "the launch fetched the substrate refs more than once";
}

// Puts origin's repository back however the case ends, and takes the
// launch hook away.
struct OriginBack {
  fs::path repo;
  fs::path away;
  ~OriginBack() {
    set_launch_hook({});
    std::error_code ec;
    if (fs::exists(away, ec)) fs::rename(away, repo, ec);
  }
};

// Origin does not answer the listing's fetch: the launch does not set the
// session up from the refs this device had before, it fetches again to open
// it, and what the other device changed since shows.
TEST_P(LaunchOpeningASubstrateSession, FetchesAgainToOpenWhenOriginDidNotAnswerTheListing) {
  const AttachingLaunch& launch = GetParam();
  SessionRemote fx;
  OtherDevice other(fx);
  const std::string sid =
      other.create("7c8d9e0f-1a2b-4c3d-8e4f-6a7b8c9d0e1f", "claude-code", "feature/shared", launch.issue);
  other.push(sid);
  auto listed = list_substrate_sessions_for_project(fx.state(), fx.project_id);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1U);
  ASSERT_TRUE(substrate::update_session_meta_title(other.bare(), sid, "Renamed elsewhere"));
  other.push(sid);

  // Origin's repository is away during the first fetch of the launch and
  // back for any later one.
  OriginBack back{fx.origin_repo(), fx.root() / "origin" / "away.git"};
  auto fetches = std::make_shared<std::atomic<int>>(0);
  set_launch_hook([fetches, back = &back, project = fx.project_id](LaunchPoint at, const std::string& id) {
    if (at != LaunchPoint::refs_fetch || id != project) return;
    if (++*fetches == 1) {
      fs::rename(back->repo, back->away);
    } else if (fs::exists(back->away)) {
      fs::rename(back->away, back->repo);
    }
  });
  auto opened = launch.launch(fx);
  set_launch_hook({});
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->id, sid);
  EXPECT_EQ(opened->title, std::optional<std::string>("Renamed elsewhere"))
      << "the session was opened from the refs this device had before the failed fetch";
  EXPECT_EQ(fetches->load(), 2);
  EXPECT_TRUE(fs::is_regular_file(fx.worktree_of(sid) / "README.md"));
  ASSERT_TRUE(SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Launches, LaunchOpeningASubstrateSession, ::testing::ValuesIn(kAttachingLaunches),
                         [](const ::testing::TestParamInfo<AttachingLaunch>& info) { return info.param.name; });

}  // namespace
}  // namespace quaverlin::session_commands::testing
