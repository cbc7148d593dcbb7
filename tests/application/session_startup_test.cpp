// The sessions' start-up steps as the application lists them: loading is
// part of start-up, the quarantine scan is a pass beside it that reports
// each quarantined session: on its project's development or production
// branch, or on a branch no session may use (the program's own).

#include <algorithm>
#include <memory>
#include <utility>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "application/application_wiring.hpp"
#include "commands/app_fixture.hpp"
#include "db/db_test_support.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::application {
namespace {

TEST(SessionStartup, TheQuarantineScanIsAPassThatReportsSessionsOnProtectedBranches) {
  const auto hooks = application_startup_hooks(/*headless=*/true);
  const auto scan = std::ranges::find(hooks.startup_passes, std::string("start-up quarantine scan"),
                                      &startup::WorkerJob::name);
  ASSERT_NE(scan, hooks.startup_passes.end()) << "the scan runs beside start-up, which does not wait for it";

  quaverlin::testing::AppFixture app;
  auto sessions = std::make_shared<session_registry::SessionManager>(app.env().data_dir(), app.state().shared_db());
  struct Row {
    const char* id;
    const char* project;
    std::optional<std::string> branch;
  };
  const Row rows[] = {
      {"on-main", "own", "main"},           // the development branch
      {"on-feature", "own", "feature/x"},   // a feature branch
      {"without-branch", "own", std::nullopt},
      {"also-on-main", "own", "main"},
      {"no-project", "gone", "main"},       // a project that is gone is not examined
      {"on-config", "own", "quaverlin/config"},  // the program's own records
  };
  for (const auto& row : rows) {
    db::SessionRecord record;
    record.id = row.id;
    record.project_id = std::string(row.project) == "own" ? app.project_id() : "missing-project";
    record.branch_name = row.branch;
    record.agent_type = "claude";
    record.created_at = "2026-01-01T00:00:00+00:00";
    sessions->put_session(std::move(record));
  }
  app.state().publish_sessions(sessions);

  db::testing::LogCapture logs;
  ASSERT_TRUE(scan->run(app.state(), std::stop_token{}).has_value());
  for (const auto& [id, branch] : {std::pair{"on-main", "main"}, std::pair{"also-on-main", "main"},
                                   std::pair{"on-config", "quaverlin/config"}}) {
    EXPECT_EQ(logs.count(fmt::format("Quarantined session detected: id={} project={} branch={} - branch is the "
                                     "project's current dev or prod branch, or one no session may use. Its agent "
                                     "will not start; user must safe-delete (the branch is kept).",
                                     id, app.project_id(), branch)),
              1u)
        << id;
  }
  std::size_t detected = 0;
  for (const auto& message : logs.messages()) {
    if (message.text.starts_with("Quarantined session detected")) ++detected;
  }
  EXPECT_EQ(detected, 3u);
  EXPECT_EQ(logs.count("Startup quarantine scan: 3/6 sessions are anchored to protected branches"), 1u);
}

}  // namespace
}  // namespace quaverlin::application
