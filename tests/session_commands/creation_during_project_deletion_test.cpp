// A session created while its project is deleted: a creation that read the
// project before the deletion finds it gone once it may write and answers
// "Project not found" (no branch, ref, worktree or row is made for it); one that
// is already writing is waited for, and its session then ends with the
// project.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "logging/logger.hpp"
#include "meeting.hpp"
#include "session_commands/session_launch.hpp"
#include "session_remote_fixture.hpp"

namespace quaverlin::session_commands::testing {
namespace {

namespace fs = std::filesystem;

struct CreationCase {
  const char* name;
  LaunchPoint held_at;
  bool creation_succeeds;
};

class CreationDuringProjectDeletion : public ::testing::TestWithParam<CreationCase> {};

TEST_P(CreationDuringProjectDeletion, MakesNothingForTheDeletedProject) {
  SessionRemote fx;
  auto shared = std::make_shared<Meeting>();
  Meeting& meeting = *shared;
  logging::SinkRegistration notices(
      std::make_shared<WaitNoticeSink>(shared, "waiting for the creation of a session to end"), spdlog::level::info);
  set_launch_hook([shared, point = GetParam().held_at, project = fx.project_id](LaunchPoint at, const std::string& id) {
    if (at == point && id == project && !shared->is(&Meeting::held)) shared->hold();
  });
  struct Unhook {
    std::shared_ptr<Meeting> meeting;
    ~Unhook() {
      set_launch_hook({});
      meeting->set(&Meeting::released);
    }
  } unhook{shared};

  const std::string refs_before = git_out(fx.bare, {"for-each-ref", "--format=%(refname)"});
  CreateSessionRequest request;
  request.agent_config_id = "cfg-claude";
  request.environment_id = fx.environment_id;
  std::optional<Result<session_registry::SessionResponse>> created;
  std::thread creation([&] { created = create_session(fx.state(), request); });
  ASSERT_TRUE(meeting.wait([](const Meeting& m) { return m.held; }));

  json::Value deleted;
  std::thread deletion([&] {
    deleted = fx.run(SessionRemote::request("delete_project", R"({"id":)" + json_string(fx.project_id) + "}"))
                  .as_array()
                  .at(1);
    meeting.set(&Meeting::deletion_answered);
  });
  // A creation still planning lets the deletion through; one that writes
  // is waited for.
  const bool met = meeting.wait([](const Meeting& m) { return m.deletion_waits || m.deletion_answered; });
  const bool answered_first = meeting.is(&Meeting::deletion_answered);
  meeting.set(&Meeting::released);
  deletion.join();
  creation.join();
  ASSERT_TRUE(met);
  EXPECT_NE(deleted.find("result"), nullptr) << text(deleted);
  ASSERT_TRUE(created.has_value());

  if (GetParam().creation_succeeds) {
    EXPECT_FALSE(answered_first) << "the deletion answered while a session of the project was being created";
    ASSERT_TRUE(*created) << created->error().display();
    EXPECT_FALSE(fx.manager->get_session_state((*created)->id)) << "the new session outlived its project";
  } else {
    ASSERT_FALSE(*created) << "a session was created for a deleted project";
    // Nor did it write its branch or its refs into the project's repository.
    EXPECT_EQ(git_out(fx.bare, {"for-each-ref", "--format=%(refname)"}), refs_before);
    EXPECT_EQ(created->error().display(), AppError::not_found("Project not found: " + fx.project_id).display());
  }
  SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; });
  EXPECT_TRUE(fx.manager->list_project_session_states(fx.project_id).empty());
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  auto rows = db->pool->fetch_all("SELECT id FROM sessions_v2 WHERE project_id = ?", {fx.project_id},
                                  [](db::Row& r) { return r.text("id"); });
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty()) << "a session row of the deleted project is left";
  auto environments = db::fetch_environments(*db->pool, fx.project_id);
  ASSERT_TRUE(environments);
  EXPECT_TRUE(environments->empty());
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(fx.home() / "w", ec) || fs::is_empty(fx.home() / "w", ec))
      << "a worktree of the deleted project is left";
}

INSTANTIATE_TEST_SUITE_P(
    BothMoments, CreationDuringProjectDeletion,
    ::testing::Values(CreationCase{"ReadTheProjectBefore", LaunchPoint::creation_planned, false},
                      CreationCase{"WritingAlready", LaunchPoint::creation_locked, true}),
    [](const ::testing::TestParamInfo<CreationCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quaverlin::session_commands::testing
