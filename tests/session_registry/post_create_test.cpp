// A session's set-up in its worktree: a review of a fork's pull request runs
// none of its init commands, whatever it is given, and says so in a line of
// its own, one that offers neither a setting to allow them nor a retry.

#include "session_registry/post_create.hpp"

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "session_registry/review_sessions.hpp"
#include "session_registry/session_creation.hpp"

namespace quaverlin::session_registry::testing {
namespace {

namespace fs = std::filesystem;

// The lines the Environment pane offers to run the init commands again for.
const std::regex kRetryOffered("^(Init command '.*' failed: |The project's init commands did not run)");

class SessionInitCommands : public SessionProject {};

TEST_F(SessionInitCommands, AForksReviewRunsNoneAndSaysWhyInALineOfItsOwn) {
  const fs::path worktree = temp_ / "worktree";
  fs::create_directories(worktree);
  project_config::ProjectConfig config;
  config.commands = {{"install", "touch ran", "init", false}};
  struct Case {
    const char* name;
    std::string id;
    std::string branch;
    std::int64_t pr_number;
    bool consent;
    std::string line;  // its start
    bool retry_offered;
  };
  const Case cases[] = {
      {"fork review, refused", "f5000000-0000-4000-8000-000000000001", "pr-7/feature", 7, false,
       "This session reviews a pull request from a fork: the fork's init commands did not run.", false},
      {"fork review, given consent", "f5000000-0000-4000-8000-000000000002", "pr-8/feature", 8, true,
       "This session reviews a pull request from a fork: the fork's init commands did not run.", false},
      {"own branch, no consent", "f5000000-0000-4000-8000-000000000003", "feature/x", 7, false,
       "The project's init commands did not run: this project's code is not allowed on this device yet.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateSessionRecordRequest r;
    r.session_id = c.id;
    r.agent_config_id = "cfg-claude";
    r.project_id = project_id_;
    r.project_name = "My App";
    r.branch_name = c.branch;
    ASSERT_TRUE(create_session_record(*manager_, r));
    manager_->update_session(c.id, [&](db::SessionRecord& record) { record.pr_number = c.pr_number; });
    // As the launch tells its set-up.
    const auto record = manager_->get_session_state(c.id);
    ASSERT_TRUE(record);
    const bool outside_code = !session_code_may_run(*record);

    const auto failures = run_init_commands(InitCommandsRun{worktree, c.id, config, c.consent, outside_code, nullptr});
    ASSERT_EQ(failures.size(), 1U);
    EXPECT_EQ(failures[0].stream, "exit");
    EXPECT_TRUE(failures[0].line.starts_with(c.line)) << failures[0].line;
    EXPECT_EQ(std::regex_search(failures[0].line, kRetryOffered), c.retry_offered) << failures[0].line;
    EXPECT_FALSE(fs::exists(worktree / "ran"));
  }
}

}  // namespace
}  // namespace quaverlin::session_registry::testing
