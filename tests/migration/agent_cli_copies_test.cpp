// What the migration writes in the agent CLIs' own folders (the Claude Code
// log, the Codex rollout copy, the Codex thread row) and its copies in the
// data folder: a re-run never replaces a copy written since, and an undo
// removes only what the migration made and what is still as it made it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include "agents/claude_history.hpp"
#include "db/cli_session_ids.hpp"
#include "db/connection.hpp"
#include "ids/short_sid.hpp"
#include "legacy_fixture.hpp"
#include "migration/codex_history.hpp"
#include "migration/copy_writes.hpp"
#include "migration/workspace_replay.hpp"
#include "platform/child_process.hpp"
#include "running_codex.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::migration::testing {
namespace {

namespace fs = std::filesystem;

// These are the full ids of the two legacy sessions. Legacy folders are named by them, while what
// the migration makes is looked for under the short id that sid() derives.
constexpr const char* kClaude = "c1a0de00-1111-4111-8111-111111111111";
constexpr const char* kCodex = "c0de0000-2222-4222-8222-222222222222";

std::string sid(const char* id) { return ids::derive_short_sid(id); }

// A file that is missing or can't be opened reads as an empty string, so tests check that a copy
// exists where that difference matters.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reads a link's own time and not its target's, and st_mtim keeps the nanoseconds.
struct timespec mtime(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mtim;
}

// Whole nanoseconds have to agree: a copy whose time was cut to the second would not count as
// having its source's time.
bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Sets `path`'s modification time `seconds` away from now.
void age(const fs::path& path, int seconds) {
  // This follows links: given a link, it changes the time of the file the link points to. A
  // negative number of seconds lies in the past.
  fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

// A Claude Code session with a legacy workspace and conversation log, and
// a Codex session with a legacy rollout and Codex's state database; the
// user's home, Claude Code's configuration folder (moved out of the home,
// as $CLAUDE_CONFIG_DIR allows) and the Codex home are folders of the test.
struct AgentInstall {
  // Stays the first member, because the initializers of the two folders below read f.home and
  // members are initialized in the order of their declaration.
  LegacyFixture f;
  fs::path user_home = f.home.parent_path() / "user";
  fs::path codex_home = f.home.parent_path() / "codex";
  quaverlin::testing::ScopedEnv env;
  fs::path legacy_log, legacy_rollout, database;
  // The CLI session ids expected after the migration, as against the legacy "claude-old" and
  // "thread-old".
  std::string claude_id, codex_id;

  AgentInstall() {
    // The three variables are set before any path of an agent CLI is worked out, so that the log
    // path below falls in the test's folders.
    env.set("HOME", user_home.string());
    env.set("CLAUDE_CONFIG_DIR", (f.home.parent_path() / "claude-config").string());
    env.set("CODEX_HOME", codex_home.string());
    f.add_session({.id = kClaude, .title = "Claude work", .branch_name = "claude/x", .current_checkpoint_id = "k1"});
    f.add_checkpoint(kClaude, {.id = "k1", .operations = "[]"});
    EXPECT_TRUE(f.db.pool->execute("UPDATE sessions SET cli_session_id = 'claude-old' WHERE id = ?", {kClaude}));
    const auto workspace = f.data / "workspaces" / kClaude;
    fs::create_directories(workspace);
    std::ofstream(workspace / "notes.txt") << "notes\n";
    // The path depends on the workspace's own path as well as on the CLI's id, so the log of the
    // migrated worktree lies elsewhere, see claude_log().
    legacy_log = *agents::claude_code_log_path(workspace.string(), "claude-old");
    fs::create_directories(legacy_log.parent_path());
    // The record holds the two values that the migrated copy must change: the session id and the
    // working folder.
    std::ofstream(legacy_log) << R"({"sessionId":"claude-old","cwd":"/legacy"})" << "\n";
    fs::create_directories(f.data / "recordings" / kClaude);
    std::ofstream(f.data / "recordings" / kClaude / "live.cast") << "{\"version\": 2}\n";

    f.add_session({.id = kCodex, .title = "Codex work", .agent_type = "codex", .branch_name = "codex/x"});
    EXPECT_TRUE(f.db.pool->execute("UPDATE sessions SET cli_session_id = 'thread-old' WHERE id = ?", {kCodex}));
    // The file name ends in the thread's id, which is what rollout_copy() goes by to tell this
    // file from the migrated one.
    legacy_rollout = codex_home / "sessions" / "2024" / "11" / "02" / "rollout-2024-11-02T10-00-00-thread-old.jsonl";
    fs::create_directories(legacy_rollout.parent_path());
    std::ofstream(legacy_rollout)
        << R"({"type":"session_meta","payload":{"id":"thread-old","cwd":"/legacy","timestamp":"2024-11-02T12:00:00Z"}})"
        << "\n";
    database = codex_home / "state_5.sqlite";
    // The threads table is created empty, with no row for "thread-old", so a row found later was
    // put there by the migration or by the test itself.
    auto db = db::Connection::open(database);
    EXPECT_TRUE(db);
    EXPECT_TRUE((*db)->execute_script(
        "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, updated_at INTEGER, "
        "source TEXT, model_provider TEXT, cwd TEXT, title TEXT, sandbox_policy TEXT, approval_mode TEXT, "
        "tokens_used INTEGER, has_user_event INTEGER, archived INTEGER, archived_at INTEGER, git_sha TEXT, "
        "git_branch TEXT, git_origin_url TEXT, cli_version TEXT, first_user_message TEXT, agent_nickname TEXT, "
        "agent_role TEXT, memory_mode TEXT, model TEXT, reasoning_effort TEXT, agent_path TEXT, created_at_ms "
        "INTEGER, updated_at_ms INTEGER, thread_source TEXT, preview TEXT);"
        "CREATE TABLE thread_dynamic_tools (thread_id TEXT, tool TEXT);"));
    // Worked out from the short ids, not read back from a migrated database, so the tests can name
    // a copy before it is made.
    claude_id = *db::agent_cli_session_uuid("claude-code", sid(kClaude));
    codex_id = *db::agent_cli_session_uuid("codex", sid(kCodex));
  }

  fs::path worktree(const char* id) const { return f.home / "w" / sid(id); }
  // Gives the path whether or not the log is there, so it can still be asked for after an undo.
  fs::path claude_log() const { return *agents::claude_code_log_path(worktree(kClaude).string(), claude_id); }
  // Searches the whole sessions tree by file name, so the date folder of the copy need not be
  // known. The legacy rollout carries another id and is passed over; a link with the right name
  // does match. Empty once the copy is gone.
  std::optional<fs::path> rollout_copy() const {
    for (const auto& entry : fs::recursive_directory_iterator(codex_home / "sessions")) {
      if (rollout_thread_id_from_file_name(entry.path()) == codex_id) return entry.path();
    }
    return std::nullopt;
  }
  // The rows of Codex's database: id and title.
  std::vector<std::string> threads() const {
    // A fresh connection for each call, closed on return, so none stays open on Codex's database
    // while the tool runs.
    auto db = db::Connection::open(database);
    std::vector<std::string> rows;
    EXPECT_TRUE((*db)->for_each_row("SELECT id, title FROM threads ORDER BY id", {}, [&](db::Row& r) {
      rows.push_back(r.text("id") + " " + r.text("title"));
      return true;
    }));
    return rows;
  }
  // Binds the migrated thread's id as the one parameter, so `sql` needs exactly one placeholder.
  void codex_sql(const std::string& sql) const {
    auto db = db::Connection::open(database);
    EXPECT_TRUE((*db)->execute(sql, {codex_id})) << sql;
  }
};

TEST(AgentCliCopies, UndoRemovesTheLogRolloutAndThreadRowTheMigrationMadeWhileTheyAreAsItMadeThem) {
  struct Case {
    std::string name;
    std::function<void(AgentInstall&)> after;  // what happens between the migration and the undo
    // What is still there after the undo. The three are separate because a change to one copy need
    // not keep the others.
    bool log_kept, rollout_kept, row_kept;
    // The order counts: the lines are joined and looked for as one block. Placeholders stand for
    // paths and ids that differ with each install.
    std::vector<std::string> errors;  // the lines of the undo's "Errors", with {log}, {rollout}, {db}, {id}
  };
  const std::vector<Case> cases = {
      {"as made", nullptr, false, false, false, {}},
      {"resumed since",
       [](AgentInstall& a) {
         // The log and the thread row are changed, the rollout is not. It is kept all the same,
         // because its row stays and would otherwise point to a missing file.
         std::ofstream(a.claude_log(), std::ios::app) << R"({"sessionId":"x","cwd":"/later"})" << "\n";
         a.codex_sql("UPDATE threads SET updated_at_ms = updated_at_ms + 1 WHERE id = ?");
       },
       true, true, true,
       {"Codex thread {id} in {db} changed since the migration; left alone", "file {rollout} stays with its Codex thread",
        "file {log} changed since the migration; left alone"}},
      {"row gone, rollout a link",
       [](AgentInstall& a) {
         // With the row gone, nothing holds the rollout back for its thread's sake: what keeps it
         // is that its path is now a link. The log is untouched and is still removed.
         a.codex_sql("DELETE FROM threads WHERE id = ?");
         const auto copy = *a.rollout_copy();
         fs::rename(copy, copy.string() + ".moved");
         fs::create_symlink(copy.string() + ".moved", copy);
       },
       false, true, false, {"file {rollout} is no file in the agent CLI's folder; left alone"}},
  };
  for (const auto& c : cases) {
    // Each case gets an install of its own, since the migration and the undo both change it.
    AgentInstall a;
    const auto migrated = a.f.run({"--app-startup-json"});
    ASSERT_EQ(migrated.status, 0) << migrated.err;
    const auto log = a.claude_log();
    // Taken now and kept, because after the undo there may be no file left for the search to find.
    const auto rollout = a.rollout_copy();
    ASSERT_TRUE(fs::exists(log)) << c.name;
    ASSERT_TRUE(rollout) << c.name;
    // Both values are rewritten: "claude-old" becomes the new id and "/legacy" the worktree's path
    // with its links resolved.
    EXPECT_EQ(read(log), R"({"sessionId":")" + a.claude_id + R"(","cwd":")" + fs::canonical(a.worktree(kClaude)).string() +
                             "\"}\n");
    EXPECT_TRUE(same_time(mtime(log), mtime(a.legacy_log))) << "a copy takes its source's time";
    ASSERT_EQ(a.threads(), std::vector<std::string>{a.codex_id + " Codex work"});
    if (c.after) c.after(a);

    // The rehearsal counts the log, the rollout, the thread row and the recording.
    const auto dry = a.f.run({"undo", "--resume", "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    // Counts what the undo won't remove out of the four copies. "as made" keeps 0, leaving 4 to
    // remove; "resumed since" keeps 3, leaving the recording alone; in the link case the rollout
    // stays and the row was already deleted by the test, so 2 are left. The last term stands for
    // that deleted row, which row_kept doesn't count.
    const std::size_t kept = (c.log_kept ? 1 : 0) + (c.rollout_kept ? 1 : 0) + (c.row_kept ? 1 : 0) +
                             (c.name == "row gone, rollout a link" ? 1 : 0);
    EXPECT_NE(dry.out.find("  copies to remove    " + std::to_string(4 - kept) + "\n"), std::string::npos)
        << c.name << "\n" << dry.out;
    // The rehearsal must not have removed anything yet.
    EXPECT_TRUE(fs::exists(log)) << c.name;

    const auto undo = a.f.run({"undo", "--resume"});
    ASSERT_EQ(undo.status, 0) << undo.err;
    // Both sessions count as touched even in the cases where some of their copies are left alone.
    EXPECT_NE(undo.out.find("  sessions touched    2\n"), std::string::npos) << c.name << "\n" << undo.out;
    std::string expected;
    for (auto line : c.errors) {
      for (const auto& [key, value] : {std::pair<std::string, std::string>{"{log}", log.string()},
                                       {"{rollout}", rollout->string()}, {"{db}", a.database.string()},
                                       {"{id}", a.codex_id}}) {
        // Replaces the first occurrence of each key, which is enough as no line holds the same key
        // twice.
        if (const auto at = line.find(key); at != std::string::npos) line.replace(at, key.size(), value);
      }
      expected += "  " + line + "\n";
    }
    if (expected.empty()) {
      EXPECT_EQ(undo.out.find("== Errors =="), std::string::npos) << c.name << "\n" << undo.out;
    } else {
      // The block is matched from its heading to the blank line that ends it, so a missing,
      // additional or reordered line fails the test.
      EXPECT_NE(undo.out.find("\n== Errors ==\n" + expected + "\n"), std::string::npos) << c.name << "\n" << undo.out;
    }
    // symlink_status looks at the path itself, so a link counts as present whatever has become of
    // its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(log)), c.log_kept) << c.name;
    EXPECT_EQ(fs::exists(fs::symlink_status(*rollout)), c.rollout_kept) << c.name;
    EXPECT_EQ(a.threads().size(), c.row_kept ? 1u : 0u) << c.name;
    // The Claude project folder named after the worktree goes with its log.
    EXPECT_EQ(fs::exists(log.parent_path()), c.log_kept) << c.name;
    // Nothing of the legacy installation is touched.
    EXPECT_TRUE(fs::exists(a.legacy_log)) << c.name;
    EXPECT_TRUE(fs::exists(a.legacy_rollout)) << c.name;
    if (c.name == "row gone, rollout a link") {
      // The undo must not reach through the link to the file it points to.
      EXPECT_TRUE(fs::exists(rollout->string() + ".moved"));
    }
  }
}

TEST(AgentCliCopies, WhatStoodThereBeforeTheMigrationIsNeitherReplacedNorRemoved) {
  AgentInstall a;
  // The user's own rollout and thread row under the id the migration gives.
  const auto own = a.codex_home / "sessions" / "2025" / "01" / "01" / ("rollout-2025-01-01T00-00-00-" + a.codex_id + ".jsonl");
  fs::create_directories(own.parent_path());
  std::ofstream(own) << R"({"type":"session_meta","payload":{"id":"mine"}})" << "\n";
  age(own, 3600);  // written after the legacy rollout
  // The row's time is 1 ms after the epoch, far older than the migration, and the row must still
  // be left as it is.
  a.codex_sql("INSERT INTO threads (id, title, updated_at_ms) VALUES (?, 'mine', 1)");
  const auto migrated = a.f.run({"--app-startup-json"});
  ASSERT_EQ(migrated.status, 0) << migrated.err;
  EXPECT_EQ(read(own), R"({"type":"session_meta","payload":{"id":"mine"}})" "\n");
  EXPECT_EQ(a.threads(), std::vector<std::string>{a.codex_id + " mine"});
  // Nothing stood in the way of the Claude session, so its log is made as usual and the undo below
  // has something to take back.
  const auto log = a.claude_log();
  ASSERT_TRUE(fs::exists(log));
  const auto undo = a.f.run({"undo", "--resume"});
  ASSERT_EQ(undo.status, 0) << undo.err;
  // Files and rows that the migration did not make are no errors: the undo passes over them
  // without a word.
  EXPECT_EQ(undo.out.find("== Errors =="), std::string::npos) << undo.out;
  EXPECT_TRUE(fs::exists(own));
  EXPECT_EQ(a.threads(), std::vector<std::string>{a.codex_id + " mine"});
  EXPECT_FALSE(fs::exists(log.parent_path()));
}

TEST(AgentCliCopies, AnUndoWhileCodexRunsOnItsHomeLeavesTheSessionMigratedWhole) {
  AgentInstall a;
  ASSERT_EQ(a.f.run({"--app-startup-json"}).status, 0);
  // Taken after the migration and before the undo, as the state the Codex session's refs must
  // still be in afterwards.
  const auto refs = a.f.refs();
  auto running = start_codex_on(a.f.home.parent_path() / "codex-bin", a.codex_home);
  ASSERT_TRUE(running);
  // Without this check, a process not recognized as running on this home would make the test fail
  // later for a less clear reason.
  ASSERT_TRUE(codex_process_uses_home(a.codex_home));
  const auto undo = a.f.run({"undo", "--resume"});
  // Killed and waited for before the undo's result is checked, so a failed check leaves no process
  // behind and the second undo finds Codex closed.
  running->signal(SIGKILL);
  ASSERT_TRUE(running->wait());
  ASSERT_EQ(undo.status, 0) << undo.err;
  EXPECT_NE(undo.out.find("  agent CLI copies of session " + std::string(kCodex) + ": Codex is running with the home " +
                          a.codex_home.string() + "; close Codex and run undo again\n"),
            std::string::npos)
      << undo.out;
  // The one session touched is Claude's: a running Codex holds back its own session and not the
  // other.
  EXPECT_NE(undo.out.find("  sessions touched    1\n"), std::string::npos) << undo.out;
  EXPECT_TRUE(a.rollout_copy());
  EXPECT_EQ(a.threads().size(), 1u);
  for (const auto& [name, id] : refs) {
    // Compares just the refs that carry the Codex session's short id, as the Claude session has
    // been undone by now.
    if (name.find(sid(kCodex)) != std::string::npos) {
      EXPECT_EQ(a.f.refs()[name], id) << name;
    }
  }
  // Once Codex is closed, the undo takes that session back too.
  const auto again = a.f.run({"undo", "--resume"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.find("== Errors =="), std::string::npos) << again.out;
  EXPECT_FALSE(a.rollout_copy());
  EXPECT_TRUE(a.threads().empty());
}

TEST(AgentCliCopies, AReRunReplacesNoCopyWrittenSinceTheMigrationMadeIt) {
  AgentInstall a;
  ASSERT_EQ(a.f.run({"--app-startup-json"}).status, 0);
  // The copy lies under the short id and its source under the full one, side by side in the same
  // recordings folder.
  const auto recording = a.f.data / "recordings" / sid(kClaude) / "live.cast";
  const auto legacy_recording = a.f.data / "recordings" / kClaude / "live.cast";
  ASSERT_EQ(read(recording), "{\"version\": 2}\n");
  EXPECT_TRUE(same_time(mtime(recording), mtime(legacy_recording)));
  const auto log = a.claude_log();
  const auto rollout = *a.rollout_copy();
  // Calls the two migration steps directly with the ids of the first run, so both meet the copies
  // that run made. A failed ASSERT here leaves the lambda alone; the test goes on.
  const auto replay = [&] {
    auto again = replay_legacy_workspace(*a.f.db.pool, kClaude, sid(kClaude), a.f.bare, a.f.home, a.f.data,
                                         std::string("k1"), {"claude-code", a.claude_id, "claude-old"});
    ASSERT_TRUE(again) << again.error().text();
    ASSERT_TRUE(migrate_codex_rollout(*a.f.db.pool, sid(kCodex), {a.codex_id, "thread-old"}, a.worktree(kCodex),
                                      std::string("Codex work")));
  };
  // Written since: the application records on, the agents resume.
  std::ofstream(recording, std::ios::app) << "[1.0, \"o\", \"later\"]\n";
  std::ofstream(log, std::ios::app) << "{\"later\":1}\n";
  std::ofstream(rollout, std::ios::app) << "{\"later\":1}\n";
  // A minute ahead of now, so the copies are newer than their sources however coarse the file
  // system's clock is.
  for (const auto& path : {recording, log, rollout}) age(path, 60);
  replay();
  EXPECT_EQ(read(recording), "{\"version\": 2}\n[1.0, \"o\", \"later\"]\n");
  EXPECT_TRUE(read(log).ends_with("{\"later\":1}\n"));
  EXPECT_TRUE(read(rollout).ends_with("{\"later\":1}\n"));
  // A rollout that was found changed must not lead to another one under the same id.
  EXPECT_EQ(a.rollout_copy(), rollout) << "a second copy was made";
  // Older than their sources (a part left by a tool that was killed while it
  // copied): replaced by whole copies.
  for (const auto& path : {recording, log, rollout}) {
    // Cuts each copy down to the first few bytes of a record, as an interrupted write would.
    std::ofstream(path, std::ios::trunc) << "{\"ver";
    fs::last_write_time(path, fs::last_write_time(legacy_recording) - std::chrono::hours(1));
  }
  // Gives both sources the recording's time, so each of the three parts is exactly one hour older
  // than its own source.
  fs::last_write_time(a.legacy_log, fs::last_write_time(legacy_recording));
  fs::last_write_time(a.legacy_rollout, fs::last_write_time(legacy_recording));
  replay();
  EXPECT_EQ(read(recording), "{\"version\": 2}\n");
  EXPECT_TRUE(read(log).starts_with(R"({"sessionId":")" + a.claude_id));
  EXPECT_TRUE(read(rollout).starts_with(R"({"type":"session_meta","payload":{"id":")" + a.codex_id));
  for (const auto& path : {recording, log, rollout}) {
    // The temporary name beside each target must be gone once the copy is in place.
    EXPECT_FALSE(fs::exists(path.string() + ".tmp")) << path;
  }
  // And what the re-run wrote is what the undo takes back.
  const auto undo = a.f.run({"undo", "--resume"});
  ASSERT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(undo.out.find("== Errors =="), std::string::npos) << undo.out;
  for (const auto& path : {recording, log, rollout}) EXPECT_FALSE(fs::exists(path)) << path;
}

// A conversation log whose last append was cut short: the session is
// migrated and split without that record, and the undo takes its log back.
TEST(AgentCliCopies, ALogWhoseLastRecordWasCutShortIsSeededWithoutIt) {
  AgentInstall a;
  // The record breaks off inside a string, with no closing quote, brace or newline, so it can't be
  // parsed as JSON.
  std::ofstream(a.legacy_log, std::ios::app) << R"({"sessionId":"claude-old","message":{"ro)";
  const auto migrated = a.f.run({"--app-startup-json"});
  ASSERT_EQ(migrated.status, 0) << migrated.err;
  // Checked besides the exit status, so that a session reported as failed in the output is noticed
  // too.
  EXPECT_EQ(migrated.out.find("\"status\":\"failed\""), std::string::npos) << migrated.out;
  const auto rows = a.f.db.pool->fetch_optional("SELECT COUNT(*) AS n FROM sessions WHERE id = ?", {kClaude},
                                                [](db::Row& r) { return r.int64("n"); });
  // The first test is for the query, the second for its row; COUNT gives a row even when nothing
  // matches.
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(**rows, 0) << "the legacy row is split";
  const auto log = a.claude_log();
  // The whole text is compared: the first record is there, rewritten, and no byte of the cut one
  // was carried over.
  EXPECT_EQ(read(log), R"({"sessionId":")" + a.claude_id + R"(","cwd":")" + fs::canonical(a.worktree(kClaude)).string() +
                           "\"}\n");
  const auto undo = a.f.run({"undo", "--resume"});
  ASSERT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(undo.out.find("== Errors =="), std::string::npos) << undo.out;
  EXPECT_FALSE(fs::exists(log));
}

TEST(CopyWrites, ACopyIsWrittenWholeWithItsSourcesTimeUnlessItIsNewerOrTheSame) {
  quaverlin::testing::TempDir dir;
  const auto source = dir.path() / "source.cast";
  std::ofstream(source) << "the source\n";
  // One hour old, which leaves room on both sides: targets aged by two hours are older, and those
  // written during the test are newer.
  age(source, -3600);
  // The file the planted links point to. Its content shows whether a write went through a link.
  const auto elsewhere = dir.path() / "elsewhere.txt";
  enum class Before { nothing, same, newer_other, older_other, link, leftover_temp };
  struct Case {
    std::string name;
    Before before;
    CopyWrite result;
  };
  const std::vector<Case> cases = {
      {"nothing there", Before::nothing, CopyWrite::written},
      {"the same bytes", Before::same, CopyWrite::same},
      {"written since", Before::newer_other, CopyWrite::newer},
      {"an older part", Before::older_other, CopyWrite::written},
      {"an old link", Before::link, CopyWrite::written},
      {"a killed run's temporary file", Before::leftover_temp, CopyWrite::written},
  };
  // The two ways to make a copy, from a file and from bytes in memory, must agree on each case.
  // The suffix of the target's name keeps their files apart.
  for (const bool from_file : {true, false}) {
    for (const auto& c : cases) {
      const auto target = dir.path() / (c.name + (from_file ? ".file" : ".bytes"));
      std::ofstream(elsewhere, std::ios::trunc) << "elsewhere\n";
      switch (c.before) {
        case Before::nothing: break;
        // The target's time is that of this copying, so it is newer than the source and the result
        // is still `same`: equal bytes are settled before the times are compared.
        case Before::same: fs::copy_file(source, target); break;
        case Before::newer_other: std::ofstream(target) << "the app's\n"; break;
        case Before::older_other:
          // The first five bytes of the source's text, dated an hour before the source, so this
          // counts as a part to be replaced.
          std::ofstream(target) << "the s";
          age(target, -7200);
          break;
        case Before::link:
          fs::create_symlink(elsewhere, target);
          // This ages the file behind the link; the link's own time is set separately below.
          age(elsewhere, -7200);
          {
            // UTIME_OMIT leaves the access time as it is, and the modification time becomes one
            // second after the epoch. With the link and its target both older than the source, the
            // result doesn't hang on which of the two is looked at.
            const struct timespec old[2] = {{0, UTIME_OMIT}, {1, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
          }
          break;
        case Before::leftover_temp:
          // A link at the temporary name: opening it for writing as it stands would overwrite the
          // file it points to.
          fs::create_symlink(elsewhere, target.string() + ".tmp");
          break;
      }
      const auto before = c.before == Before::nothing ? std::string() : read(target);
      auto written = from_file ? copy_file_over(source, target)
                               : write_copy(target, "the source\n", *modification_time(source));
      ASSERT_TRUE(written) << c.name << ": " << written.error().text();
      EXPECT_EQ(*written, c.result) << c.name << " " << from_file;
      // A newer target keeps its own bytes. In the other cases the target ends up with the
      // source's text, whether written now or there already.
      EXPECT_EQ(read(target), c.result == CopyWrite::newer ? before : "the source\n") << c.name;
      // Type and time are checked for written copies alone: a target that already had the same
      // bytes keeps the time it had.
      if (c.result == CopyWrite::written) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << c.name;
        EXPECT_TRUE(same_time(mtime(target), mtime(source))) << c.name;
      }
      // Looks at the name itself, so a leftover link would be noticed even if its target were
      // gone.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".tmp"))) << c.name;
      EXPECT_EQ(read(elsewhere), "elsewhere\n") << c.name << ": written through a link";
    }
  }
  // A source that is a link is not followed.
  const auto link = dir.path() / "link.cast";
  fs::create_symlink(source, link);
  // The refusal comes back as a failed result, and no target is created.
  EXPECT_FALSE(copy_file_over(link, dir.path() / "from-link.cast"));
  EXPECT_FALSE(fs::exists(dir.path() / "from-link.cast"));
}

}  // namespace
}  // namespace quaverlin::migration::testing
