// The start-up migration gate end to end: a small fake migration tool that
// the tests write, the application state with a real database, and the
// commands' bodies as the command table and the web remote call them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "json/write.hpp"
#include "startup_migration/startup_migration_rows.hpp"
#include "db/app_settings.hpp"
#include "db/startup.hpp"
#include "files/read_file.hpp"
#include "migration_state/state_file_lock.hpp"
#include "runtime/runtime.hpp"
#include "startup_migration/migration_tool.hpp"
#include "startup_migration/startup_migration_commands.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::startup_migration {
namespace {

using namespace std::chrono_literals;

// The value of a call that must succeed (its error shown when it does not).
template <class T>
T ok(Result<T> result) {
  // EXPECT, because an ASSERT cannot be used in a function that returns a value. After a failure
  // the caller goes on with a default `T`, so the comparison that follows may fail as well.
  EXPECT_TRUE(result.has_value()) << result.error().display();
  return result ? *result : T{};
}

// Replaces the whole content. The stream closes when the function returns, so the file is complete
// before a command reads it or the shell runs it.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// One entry of the tool's state file.
std::string entry(std::string_view id, std::string_view shape, std::string_view status, std::string_view extra = "") {
  // Doubled braces are literal ones in the format string. `extra` goes in unchanged after the
  // title, so it must begin with a comma, as in `, "error": "boom"`.
  return fmt::format(R"("{}": {{"shape": "{}", "status": "{}", "title": "T {}"{}}})", id, shape, status, id, extra);
}

// Gives each test its own folders, database and application state, with helpers that write the
// state file and a shell script in place of the tool.
class MigrationGate : public ::testing::Test {
 protected:
  // The members are declared at the end of the class but are built before this body runs, so `env`
  // and `state` can be used here.
  MigrationGate() {
    auto db = db::initialize_database(env.data_dir());
    EXPECT_TRUE(db.has_value());
    state.publish_data_dir(env.data_dir());
    state.db().publish(*db);
  }

  // Joins the entries with commas into the `sessions` object. An empty vector gives an empty
  // object, which is a valid file that lists nothing, unlike a missing file.
  void write_state_file(const std::vector<std::string>& entries) {
    std::string sessions;
    for (const auto& e : entries) sessions += (sessions.empty() ? "" : ", ") + e;
    write_text(env.home_dir() / ".migration-state.json",
               R"({"version": 1, "started_at": "2026-01-01T00:00:00Z", "sessions": {)" + sessions + "}}");
  }

  // A tool that records how it was started, then runs `body`.
  void write_tool(std::string_view body) {
    const auto tool = env.root() / "fake-migrate";
    // `$*` joins the arguments with spaces, and printf repeats its format for the second value, so
    // the record has two lines: the arguments, then the data folder. `body` is a format argument,
    // so its own braces stay as they are.
    write_text(tool, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" \"$QUAVERLIN_DATA_DIR\" > '{}'\n{}\n",
                                 (env.root() / "tool-call").string(), body));
    ::chmod(tool.c_str(), 0755);
    // Points the lookup at the script, ahead of any tool beside the test program.
    env.env().set("QUAVERLIN_MIGRATE_BIN", tool.string());
  }

  // Reads the stored flag from the database, apart from the gate's state in memory, so tests can
  // check both. A failed read counts as not set.
  bool done_flag() {
    auto flag = db::read_app_flag(*state.db().get()->pool, db::kStartupMigrationDoneKey);
    return flag && *flag;
  }

  // The order matters: `state` is built from `runtime`, and destruction runs backwards, so the
  // temporary folders go last.
  testing::TempEnv env;
  runtime::Runtime runtime;
  app::AppState state{runtime};
};

// Covers a whole successful run: which output lines become events, how the tool is called, and
// what is left in memory and in the database.
TEST_F(MigrationGate, RunRelaysTheToolsEventsInOrderAndReleasesTheGate) {
  write_state_file({entry("s1", "pure", "pending")});
  // Three of the six lines are relayed. Plain text, the blank line and the event without a
  // timestamp are dropped. Spaces and the carriage return around an event are trimmed, a null
  // payload is kept and the unknown key `extra` is left out.
  write_tool(R"(echo '{"event":"started","timestamp":"t0","payload":{"total":1}}'
echo 'plain text is skipped'
echo '   '
printf '%s\r\n' '  {"event":"session_finished","timestamp":"t1","payload":{"status":"migrated","processed":1,"total":1}}  '
echo '{"event":"session_finished","payload":{}}'
echo '{"event":"finished","timestamp":"t2","payload":null,"extra":1}')");
  // Subscribed before the run, since the call below returns after the tool's events have been
  // sent.
  auto receiver = state.events().bus().subscribe();

  auto result = run_startup_migration(state);

  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The 1 is the session pending in the state file and not a count of events: a tool that prints
  // nothing gives the same number in ASecondCallerOfARunThatSucceedsGetsItsResult. The `true`
  // tells that the tool was started.
  EXPECT_EQ(*result, (StartupMigrationResult{StartupMigrationStatus::complete, 1, true}));
  const std::vector<std::string> expected = {
      R"({"event":"started","timestamp":"t0","payload":{"total":1}})",
      R"({"event":"session_finished","timestamp":"t1","payload":{"status":"migrated","processed":1,"total":1}})",
      R"({"event":"finished","timestamp":"t2","payload":null})"};
  for (const auto& payload : expected) {
    auto received = receiver.recv_for(2s);
    ASSERT_TRUE(received.is_event());
    EXPECT_EQ(received.event().event, "startup-migration:event");
    EXPECT_EQ(received.event().payload, payload);
  }
  // Shows that the dropped lines left no event of their own behind.
  EXPECT_FALSE(receiver.try_recv().is_event());
  // The record written by the script gives the exact arguments and the data folder passed through
  // the environment.
  EXPECT_EQ(files::read_file(env.root() / "tool-call").value_or(""),
            "--app-startup-json --push\n" + env.data_dir().string() + "\n");
  EXPECT_TRUE(state.startup_gate().migration_done());
  EXPECT_FALSE(state.startup_gate().migration_running());
  // The gate in memory and the stored flag are set together; the flag is what a later launch can
  // read.
  EXPECT_TRUE(done_flag());
  // A later run finds the gate done and starts nothing.
  EXPECT_EQ(ok(run_startup_migration(state)), (StartupMigrationResult{StartupMigrationStatus::complete, 0, false}));
}

struct FailedRun {
  // Becomes the last part of the test's name, where GoogleTest takes only letters, digits and
  // underscores, and it must be unique within the suite.
  const char* name;
  const char* tool;
  const char* message;
};

// GoogleTest finds this by argument type and shows the case's name instead of the bytes of the
// struct.
void PrintTo(const FailedRun& run, std::ostream* out) { *out << run.name; }

// `MigrationGate` already derives from `::testing::Test`, so the parameter is added through the
// interface class and not through `TestWithParam`.
class FailedMigrationRun : public MigrationGate, public ::testing::WithParamInterface<FailedRun> {};

TEST_P(FailedMigrationRun, FailsWithItsTextAndLeavesTheGateClosed) {
  write_state_file({entry("s1", "mixed", "pending")});
  write_tool(GetParam().tool);
  auto result = run_startup_migration(state);
  ASSERT_FALSE(result.has_value());
  // `text()` is the bare message; `display()` puts the error's kind before it.
  EXPECT_EQ(result.error().text(), GetParam().message);
  EXPECT_EQ(result.error().display(), std::string("Internal error: ") + GetParam().message);
  EXPECT_FALSE(state.startup_gate().migration_done());
  // The run is given back after a failure, so another attempt can claim it.
  EXPECT_FALSE(state.startup_gate().migration_running());
  EXPECT_FALSE(done_flag());
}

// Blank lines on standard error are dropped and the rest joined, and that text replaces the exit
// status. The status is named when standard error is empty. In the third case the tool exits with
// 0 and still fails, because of its events: two failed, one not-implemented and one deferred. The
// deferred event with a boolean `mirrorOnly` is not counted, while the one holding the string
// "true" is.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedMigrationRun,
    ::testing::Values(
        FailedRun{"StandardErrorLinesJoined", "printf 'first\\n\\n   \\nsecond\\n' >&2; exit 3", "first\nsecond"},
        FailedRun{"ExitStatusWithoutStandardError", "exit 5", "Migration utility exited with status exit code: 5"},
        FailedRun{"CountedSessionFailures",
                  R"(for s in failed failed not-implemented; do
  echo "{\"event\":\"session_finished\",\"timestamp\":\"t\",\"payload\":{\"status\":\"$s\"}}"
done
echo '{"event":"session_finished","timestamp":"t","payload":{"status":"deferred","mirrorOnly":true}}'
echo '{"event":"session_finished","timestamp":"t","payload":{"status":"deferred","mirrorOnly":"true"}}')",
                  "Some sessions could not be imported: 1 deferred, 2 failed, 1 not-implemented"}),
    [](const auto& info) { return std::string(info.param.name); });

// A second caller waits for the run another holds; when that run fails it
// gets a failure too instead of waiting for a done flag that never comes.
TEST_F(MigrationGate, ASecondCallerOfARunThatFailsGetsAFailure) {
  auto& gate = state.startup_gate();
  // The test claims the run itself and plays the first caller, so no tool is needed and the moment
  // of failure is under its control.
  ASSERT_EQ(gate.begin_migration_run(), app::MigrationRunClaim::claimed);
  // Lets the test end a wait that would not end by itself.
  std::stop_source guard;
  // `std::launch::async` is needed: a deferred call would not start before `get()`, and no waiter
  // would ever be counted.
  auto second = std::async(std::launch::async, [&] { return run_startup_migration(state, guard.get_token()); });
  // Generous bounds, only against a hang.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (gate.run_waiters() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Comes after the waiter is seen. Ended earlier, the run would be free and the second call would
  // claim it instead of waiting.
  gate.end_failed_migration_run();
  const bool returned = second.wait_until(deadline + 60s) == std::future_status::ready;
  // Must come before the ASSERT: leaving the test destroys the future, which blocks until its
  // thread ends.
  if (!returned) guard.request_stop();
  ASSERT_TRUE(returned) << "the second caller still waits after the run failed";
  auto result = second.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "The start-up migration failed; see the failures");
  EXPECT_FALSE(gate.migration_running());
}

// "Migrate now" pressed while the start's own run goes on: the second call
// waits for that run and answers as it did, the tool started and its
// sessions moved, not as a call that found nothing to run.
TEST_F(MigrationGate, ASecondCallerOfARunThatSucceedsGetsItsResult) {
  write_state_file({entry("s1", "pure", "pending")});
  // The tool goes on once the test writes to it.
  const auto go = env.root() / "go";
  // Opening a named pipe for reading blocks until there is a writer, so the script stays in its
  // `read` and the first run stays open as long as the test wants.
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  write_tool(fmt::format("read line < '{}'", go.string()));
  auto& gate = state.startup_gate();
  std::stop_source guard;
  auto first = std::async(std::launch::async, [&] { return run_startup_migration(state, guard.get_token()); });
  // Generous bounds, only against a hang.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!gate.migration_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The second call may start once the first holds the run; otherwise the two could change places.
  ASSERT_TRUE(gate.migration_running());
  auto second = std::async(std::launch::async, [&] { return run_startup_migration(state, guard.get_token()); });
  while (gate.run_waiters() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Opened for reading and writing, the pipe holds the line until the tool reads it.
  const int release = ::open(go.c_str(), O_RDWR);
  ASSERT_GE(release, 0);
  // The newline ends the shell's `read`, so the script goes on and exits with 0.
  ASSERT_EQ(::write(release, "go\n", 3), 3);
  const bool returned = first.wait_until(deadline + 60s) == std::future_status::ready &&
                        second.wait_until(deadline + 60s) == std::future_status::ready;
  // Stops both calls through the one token, so that the futures can be destroyed when the ASSERT
  // below leaves the test.
  if (!returned) guard.request_stop();
  ::close(release);
  ASSERT_TRUE(returned) << "a caller still waits after the run succeeded";
  const StartupMigrationResult migrated{StartupMigrationStatus::complete, 1, true};
  EXPECT_EQ(ok(first.get()), migrated);
  // The waiter gets the count and the `true` of the run it waited for. A call made after the run
  // gets 0 and `false`, as the last check shows.
  EXPECT_EQ(ok(second.get()), migrated);
  EXPECT_TRUE(gate.migration_done());
  EXPECT_TRUE(done_flag());
  // A call after the run found the gate done and starts nothing.
  EXPECT_EQ(ok(run_startup_migration(state)), (StartupMigrationResult{StartupMigrationStatus::complete, 0, false}));
}

// Follows two sessions from failed or deferred to accepted and back to pending, beside two entries
// that must stay untouched.
TEST_F(MigrationGate, FailedSessionsAreListedAcceptedAndPutBackInLine) {
  // The repeated flag "x" is there to show that duplicates are folded. The entry skipped by the
  // tool carries no acceptance flag, and that sets it apart from the ones the user accepts below.
  write_state_file({entry("a-failed", "pure", "failed", R"(, "error": "boom", "flags": ["x", "x"])"),
                    entry("b-deferred", "mirror-only", "deferred"), entry("c-tool-skipped", "pure", "skipped"),
                    entry("d-migrated", "pure", "migrated")});

  auto failures = list_startup_migration_failures();
  ASSERT_TRUE(failures.has_value());
  // The failed and the deferred entry are listed; the tool's own skip and the migrated one are
  // not.
  ASSERT_EQ(failures->size(), 2u);
  // Fields absent from the state file come out as null, and the two "x" flags as one.
  EXPECT_EQ(records::to_json((*failures)[0]),
            R"({"sessionId":"a-failed","title":"T a-failed","branchName":null,"projectId":null,"shape":"pure",)"
            R"("status":"failed","error":"boom","flags":["x"],"mirrorOnly":false})");
  // Derived from the `mirror-only` shape, as this entry sets no such field itself. A deferred
  // mirror-only session is listed here, although such an event does not make a run fail.
  EXPECT_TRUE((*failures)[1].mirror_only);

  auto skipped = continue_startup_migration_after_failures(state);
  ASSERT_TRUE(skipped.has_value()) << skipped.error().display();
  EXPECT_EQ(skipped->skipped_count, 2u);
  // Accepting the failures releases the gate and stores the flag without running the tool.
  EXPECT_TRUE(state.startup_gate().migration_done());
  EXPECT_TRUE(done_flag());
  // Counts entries by the acceptance flag: two, not three, since the tool's own skip lacks it.
  EXPECT_EQ(ok(count_skipped_startup_migration_sessions()), std::uint64_t{2});
  const auto saved = files::read_file(env.home_dir() / ".migration-state.json").value_or("");
  EXPECT_NE(saved.find("\n  \"sessions\": {"), std::string::npos) << saved;
  // The rewritten file must be readable and writable by its owner alone; the mask takes in the
  // special bits too.
  EXPECT_EQ(std::filesystem::status(env.home_dir() / ".migration-state.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The new flag joins the one already there, in sorted order and without repeats.
  EXPECT_NE(saved.find(R"("flags": [
        "startup-skip-accepted",
        "x"
      ])"),
            std::string::npos)
      << saved;

  EXPECT_EQ(clear_skipped_startup_migration_sessions(state)->reset_count, 2u);
  // The first call took the acceptance away, so a second finds nothing to reset and succeeds with
  // 0.
  EXPECT_EQ(clear_skipped_startup_migration_sessions(state)->reset_count, 0u);
  EXPECT_EQ(ok(count_skipped_startup_migration_sessions()), std::uint64_t{0});
  // The entries put back count as pending for the next launch.
  auto preflight = preflight_startup_migration(state);
  ASSERT_TRUE(preflight.has_value());
  // The 2 are the failed and the deferred entry, now pending. The tool's own skip and the migrated
  // session are not counted, though the gate had been released before.
  EXPECT_EQ(*preflight, (StartupMigrationPreflight{StartupMigrationStatus::needs_auth, 2}));
}

TEST_F(MigrationGate, SkipsAreNeitherAcceptedNorPutBackWhileAMigrationRunHoldsItsLock) {
  // One entry could be accepted and one could be put back, so both commands have something to
  // change and a refusal cannot be mistaken for having nothing to do.
  write_state_file({entry("a-failed", "pure", "failed"),
                    entry("b-accepted", "pure", "skipped", R"(, "flags": ["startup-skip-accepted"])")});
  const auto before = files::read_file(env.home_dir() / ".migration-state.json").value_or("");
  {
    // The tool started by hand: it rewrites the whole file when it ends.
    auto running = migration_state::RunLock::try_acquire(env.home_dir());
    // Held until the end of this block; leaving it releases the lock for the calls that follow.
    ASSERT_TRUE(running) << running.error().display();
    const std::string refused = "A migration run is in progress (" +
                                (env.home_dir() / ".migration-run.lock").string() + "); try again once it has finished";
    auto skipped = continue_startup_migration_after_failures(state);
    ASSERT_FALSE(skipped.has_value());
    EXPECT_EQ(skipped.error().text(), refused);
    auto cleared = clear_skipped_startup_migration_sessions(state);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error().text(), refused);
    // Compares the whole text, so a refused command must not even reformat the file.
    EXPECT_EQ(files::read_file(env.home_dir() / ".migration-state.json").value_or(""), before);
    EXPECT_FALSE(state.startup_gate().migration_done());
  }
  EXPECT_EQ(ok(continue_startup_migration_after_failures(state)).skipped_count, 1u);
  // Two are reset: the entry accepted just above and the one that was already accepted at the
  // start.
  EXPECT_EQ(ok(clear_skipped_startup_migration_sessions(state)).reset_count, 2u);
}

TEST_F(MigrationGate, WithoutStateFileOrLegacyRowsNothingIsLeftToMigrate) {
  // Runs before the preflight, which would release the gate and make the check further down
  // meaningless.
  auto skipped = continue_startup_migration_after_failures(state);
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().text(), "No failed sessions were available to skip");
  EXPECT_EQ(list_startup_migration_failures()->size(), 0u);
  // A missing state file means nothing to reset, not an error, whereas accepting failures without
  // one is refused.
  EXPECT_EQ(clear_skipped_startup_migration_sessions(state)->reset_count, 0u);
  // None of the three calls above creates the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(env.home_dir() / ".migration-state.json"));
  EXPECT_FALSE(state.startup_gate().migration_done());

  // With nothing to migrate the preflight itself releases the gate and stores the flag, so no run
  // is needed.
  EXPECT_EQ(ok(preflight_startup_migration(state)), (StartupMigrationPreflight{StartupMigrationStatus::complete, 0}));
  EXPECT_TRUE(state.startup_gate().migration_done());
  EXPECT_TRUE(done_flag());
}

TEST_F(MigrationGate, LegacySessionRowsAreCountedWhenTheStateFileListsNone) {
  write_state_file({});
  const auto db = *state.db().get();
  // Parents come before children, as the session rows refer to a project, an agent and an
  // environment. Of the three sessions one counts: s2's branch equals its base once the spaces
  // around it are trimmed, and s3 is marked deleted.
  for (const char* sql :
       {"INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p', 'p', '/p', 't', 't')",
        "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
        "VALUES ('a', 'a', 'claude', 'claude', 't', 't')",
        "INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at) "
        "VALUES ('e', 'p', 'e', 'e', 't', 't')",
        "INSERT INTO sessions (id, agent_config_id, environment_id, project_id, branch_name, created_at, updated_at) "
        "VALUES ('s1', 'a', 'e', 'p', 'feature', 't', 't')",
        // Its branch is its own base: nothing to migrate.
        "INSERT INTO sessions (id, agent_config_id, environment_id, project_id, branch_name, base_branch, "
        "created_at, updated_at) VALUES ('s2', 'a', 'e', 'p', ' main ', 'main', 't', 't')",
        "INSERT INTO sessions (id, agent_config_id, environment_id, project_id, branch_name, deleted_at, "
        "created_at, updated_at) VALUES ('s3', 'a', 'e', 'p', 'gone', 't', 't', 't')"}) {
    ASSERT_TRUE(db.pool->execute(sql).has_value()) << sql;
  }
  EXPECT_EQ(ok(preflight_startup_migration(state)), (StartupMigrationPreflight{StartupMigrationStatus::needs_auth, 1}));
  EXPECT_FALSE(state.startup_gate().migration_done());
}

// A state file written by a run limited to one project lists that
// project's sessions only: the other project's are still to migrate.
TEST_F(MigrationGate, LegacySessionsTheStateFileDoesNotListAreCountedToo) {
  // The file knows two sessions of p1, and the rows below add one of p2 that it does not know.
  // That is the state after a run limited to p1.
  write_state_file({entry("p1-migrated", "pure", "migrated", R"(, "project_id": "p1")"),
                    entry("p1-failed", "pure", "failed", R"(, "project_id": "p1")")});
  const auto db = *state.db().get();
  for (const char* sql :
       {"INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p1', 'p1', '/p1', 't', 't')",
        "INSERT INTO projects (id, name, path, created_at, updated_at) VALUES ('p2', 'p2', '/p2', 't', 't')",
        "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
        "VALUES ('a', 'a', 'claude', 'claude', 't', 't')",
        "INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at) "
        "VALUES ('e', 'p1', 'e', 'e', 't', 't')",
        // Listed and left behind: counted once, as the file has it.
        "INSERT INTO sessions (id, agent_config_id, environment_id, project_id, branch_name, created_at, updated_at) "
        "VALUES ('p1-failed', 'a', 'e', 'p1', 'one', 't', 't')",
        "INSERT INTO sessions (id, agent_config_id, environment_id, project_id, branch_name, created_at, updated_at) "
        "VALUES ('p2-never-run', 'a', 'e', 'p2', 'two', 't', 't')"}) {
    ASSERT_TRUE(db.pool->execute(sql).has_value()) << sql;
  }
  // The 2 are p1-failed, present in both file and database but counted once, and p2-never-run,
  // found in the database alone. The migrated session adds nothing.
  EXPECT_EQ(ok(preflight_startup_migration(state)), (StartupMigrationPreflight{StartupMigrationStatus::needs_auth, 2}));
  EXPECT_FALSE(state.startup_gate().migration_done());
  EXPECT_FALSE(done_flag());
}

TEST_F(MigrationGate, UnreadableStateFileFailsEveryCommandAndIsKept) {
  // Valid JSON whose one entry lacks `shape`, so it is the check of the fields that fails and not
  // the JSON syntax.
  write_text(env.home_dir() / ".migration-state.json", R"({"version": 1, "started_at": "t", "sessions": {"s": {"status": "failed"}}})");
  // Takes `error()` directly, which requires that each of the three calls fails.
  for (auto error : {preflight_startup_migration(state).error(), list_startup_migration_failures().error(),
                     continue_startup_migration_after_failures(state).error()}) {
    // `rfind` with position 0 tests for a prefix, so the message may go on after the field's name.
    EXPECT_EQ(error.text().rfind("Failed to parse migration state: missing field `shape`", 0), 0u) << error.text();
  }
  EXPECT_FALSE(state.startup_gate().migration_done());
}

TEST_F(MigrationGate, MissingToolFailsAndGivesTheRunBack) {
  write_state_file({entry("s1", "pure", "pending")});
  env.env().set("QUAVERLIN_MIGRATE_BIN", env.root().string());  // a folder is not the tool
  auto result = run_startup_migration(state);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Bundled migration utility was not found");
  // The claim is given back even when the tool could not be started; otherwise later callers would
  // wait for a run that nobody holds.
  EXPECT_FALSE(state.startup_gate().migration_running());
}

TEST(MigrationToolLookup, EnvironmentFileFirstThenTheNamesBesideTheProgram) {
  testing::TempEnv env;
  const auto dir = env.root() / "bin";
  std::filesystem::create_directories(dir / "binaries");
  const auto tool = env.root() / "tool";
  // An empty file without execute permission is enough here: the lookup asks whether a file is
  // there, not whether it can run.
  write_text(tool, "");
  EXPECT_EQ(locate_migration_tool_in(tool.c_str(), dir), tool);
  // A blank value names no tool, and the folder holds none yet, so the answer is empty.
  EXPECT_EQ(locate_migration_tool_in("   ", dir), std::nullopt);
  EXPECT_EQ(locate_migration_tool_in(dir.c_str(), dir), std::nullopt);
  // The candidates are created from the lowest rank to the highest, so each check shows the new
  // name winning over those already present. In the opposite order the first file would hide the
  // others.
  write_text(dir / "binaries" / "quaverlin_migrate-x86_64-unknown-linux-gnu", "");
  EXPECT_EQ(locate_migration_tool_in(nullptr, dir), dir / "binaries" / "quaverlin_migrate-x86_64-unknown-linux-gnu");
  write_text(dir / "quaverlin_migrate", "");
  EXPECT_EQ(locate_migration_tool_in(nullptr, dir), dir / "quaverlin_migrate");
  write_text(dir / "quaverlin-migrate", "");
  // An empty variable counts as unset and leads on to the names beside the program.
  EXPECT_EQ(locate_migration_tool_in("", dir), dir / "quaverlin-migrate");
}

}  // namespace
}  // namespace quaverlin::startup_migration


namespace quaverlin::startup_migration {
namespace {

// Calls a command without arguments and turns either outcome into one string, so that a test can
// compare answers and errors alike. Errors get the prefix "error: ".
std::string remote(commands::CommandTable& table, app::AppState& state, std::string_view name) {
  auto answer = table.dispatch_web_remote(state, name, json::Object{});
  return answer ? json::to_string(*answer) : "error: " + answer.error();
}

// Takes one failed session through the commands in the order a client would use them: preflight,
// run, list, accept, count and reset.
TEST_F(MigrationGate, AFailedRunIsSettledOverTheWebRemote) {
  commands::CommandTable table;
  register_startup_migration_commands(table);
  // The script below replaces this file during the run. Its quoted here-document keeps the shell
  // from expanding the JSON, and the braces are doubled because that text goes through
  // `fmt::format`.
  write_state_file({entry("s1", "pure", "pending")});
  // The tool records the failed session in its state file, as the real one does.
  write_tool(fmt::format(
      R"(cat > '{}' <<'STATE'
{{"version": 1, "started_at": "t", "sessions": {{"s1": {{"shape": "pure", "status": "failed", "error": "no base"}}}}}}
STATE
echo '{{"event":"session_finished","timestamp":"t","payload":{{"status":"failed"}}}}')",
      (env.home_dir() / ".migration-state.json").string()));

  EXPECT_EQ(remote(table, state, "preflight_startup_migration"), R"({"status":"needs_auth","legacy_session_count":1})");
  // The script exits with 0, so the failure comes from the event it prints and not from its
  // status.
  EXPECT_EQ(remote(table, state, "run_startup_migration"),
            "error: Internal error: Some sessions could not be imported: 1 failed");
  // The title is null since the script's version of the entry has none; the list is read from the
  // file as the tool left it.
  EXPECT_EQ(remote(table, state, "list_startup_migration_failures"),
            R"([{"sessionId":"s1","title":null,"branchName":null,"projectId":null,"shape":"pure","status":"failed",)"
            R"("error":"no base","flags":[],"mirrorOnly":false}])");
  EXPECT_FALSE(state.startup_gate().migration_done());

  EXPECT_EQ(remote(table, state, "continue_startup_migration_after_failures"), R"({"skippedCount":1})");
  EXPECT_TRUE(state.startup_gate().migration_done());
  EXPECT_EQ(remote(table, state, "count_skipped_startup_migration_sessions"), "1");
  // Once accepted, the session no longer counts as failed, so a second acceptance has nothing to
  // work on and is an error.
  EXPECT_EQ(remote(table, state, "continue_startup_migration_after_failures"),
            "error: Internal error: No failed sessions were available to skip");
  EXPECT_EQ(remote(table, state, "clear_skipped_startup_migration_sessions"), R"({"resetCount":1})");

  // The desktop route answers the same bodies, errors as the record "Error".
  state.startup_gate().mark_app_ready();
  // The gate is done and the application marked ready beforehand, so the wait has nothing left to
  // wait for and returns.
  auto ready = table.invoke(state, "wait_for_startup_ready", commands::InvokePayload(json::Object{}));
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, (commands::CommandAnswer{true, "null"}));
}

}  // namespace
}  // namespace quaverlin::startup_migration
