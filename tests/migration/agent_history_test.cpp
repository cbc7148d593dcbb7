// Agent CLI transcripts carried over to a migrated session: the JSON Lines
// rewrite, and a Codex session's rollout copied and registered in Codex's
// own state database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <thread>

#include "db/cli_session_ids.hpp"
#include "db/connection.hpp"
#include "ids/short_sid.hpp"
#include "legacy_fixture.hpp"
#include "migration/agent_history.hpp"
#include "migration/codex_history.hpp"
#include "platform/child_process.hpp"
#include "running_codex.hpp"

namespace quaverlin::migration::testing {
namespace {

TEST(AgentHistory, RewritesSessionIdsAndFoldersLineByLine) {
  struct Case {
    std::string in;
    std::optional<std::string> old_id;
    std::string out;  // "!" + text: the error begins so
  };
  const std::vector<Case> cases = {
      {"", "A1", ""},
      {" \n\t\r\n", "A1", ""},
      {R"({"sessionId":"A1","cwd":"D:/old","n":1})", "A1", "{\"sessionId\":\"B2\",\"cwd\":\"/new\",\"n\":1}\n"},
      {R"({"sessionId":"C3","cwd":"x"})", "A1", "{\"sessionId\":\"C3\",\"cwd\":\"/new\"}\n"},
      {R"({"a":[{"sessionId":"C3"}],"b":{"sessionId":"A1"}})", std::nullopt,
       "{\"a\":[{\"sessionId\":\"B2\"}],\"b\":{\"sessionId\":\"B2\"}}\n"},
      {R"({"type":"session_meta","payload":{"originator":"x"}})", "A1",
       "{\"type\":\"session_meta\",\"payload\":{\"originator\":\"x\",\"id\":\"B2\",\"cwd\":\"/new\"}}\n"},
      {R"({"type":"session_meta","payload":"text"})", "A1", "{\"type\":\"session_meta\",\"payload\":\"text\"}\n"},
      {R"({"sessionId":5,"cwd":null})", "A1", "{\"sessionId\":5,\"cwd\":null}\n"},
      {"{\"n\":1}\r\n{\"n\":2}", "A1", "{\"n\":1}\n{\"n\":2}\n"},
      {"42\n\"text\"", "A1", "42\n\"text\"\n"},
      {"{} {}", "A1", "!trailing characters"},
  };
  for (const auto& c : cases) {
    auto out = rewrite_agent_history_jsonl(c.in, c.old_id, "B2", "/new");
    if (c.out.starts_with("!")) {
      ASSERT_FALSE(out) << c.in;
      EXPECT_TRUE(out.error().text().starts_with(c.out.substr(1))) << out.error().text();
    } else {
      ASSERT_TRUE(out) << c.in << ": " << out.error().text();
      EXPECT_EQ(*out, c.out) << c.in;
    }
  }
}

// Only a last line with no line feed that does not parse is cut off.
TEST(AgentHistory, AnInterruptedLastRecordIsCutOff) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"{\"n\":1}\n", "{\"n\":1}\n"},
      {"{\"n\":1}\n{\"n\":2}", "{\"n\":1}\n{\"n\":2}"},
      {"{\"n\":1}\n  ", "{\"n\":1}\n  "},
      {"{\"n\":1}\n{\"type\":\"mess", "{\"n\":1}\n"},
      {"{\"n\":1}\r\n{\"n\":2} {", "{\"n\":1}\r\n"},
      {"{\"type\":\"mess", ""},
      {"{\"type\":\"mess\n{\"n\":1}\n", "{\"type\":\"mess\n{\"n\":1}\n"},
      {"{\"n\":1}\n{\"n\":\n", "{\"n\":1}\n{\"n\":\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(complete_jsonl_records(in), out) << in;
}

constexpr const char* kCodexSession = "abababab-abab-4bab-8bab-abababababab";

struct CodexInstall {
  LegacyFixture f;
  std::filesystem::path codex_home = f.home.parent_path() / "codex";
  quaverlin::testing::ScopedEnv env{"CODEX_HOME", codex_home.string()};

  CodexInstall() {
    const auto legacy = codex_home / "sessions" / "2024" / "11" / "02";
    std::filesystem::create_directories(legacy);
    std::ofstream(legacy / "rollout-2024-11-02T10-00-00-thread-old.jsonl")
        << R"({"type":"session_meta","payload":{"id":"thread-old","cwd":"/legacy","timestamp":"2024-11-02T12:00:00+02:00","source":"vscode"}})"
        << "\n\n"
        << R"({"type":"event_msg","payload":{"type":"user_message","message":"  "}})" << "\n"
        << R"({"type":"event_msg","payload":{"type":"user_message","message":"fix the build"}})" << "\n";
    auto db = db::Connection::open(codex_home / "state_5.sqlite");
    EXPECT_TRUE(db);
    EXPECT_TRUE((*db)->execute_script(
        "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, updated_at INTEGER, "
        "source TEXT, model_provider TEXT, cwd TEXT, title TEXT, sandbox_policy TEXT, approval_mode TEXT, "
        "tokens_used INTEGER, has_user_event INTEGER, archived INTEGER, archived_at INTEGER, git_sha TEXT, "
        "git_branch TEXT, git_origin_url TEXT, cli_version TEXT, first_user_message TEXT, agent_nickname TEXT, "
        "agent_role TEXT, memory_mode TEXT, model TEXT, reasoning_effort TEXT, agent_path TEXT, created_at_ms "
        "INTEGER, updated_at_ms INTEGER, thread_source TEXT, preview TEXT);"
        "CREATE TABLE thread_dynamic_tools (thread_id TEXT, tool TEXT);"));
    new_id = *db::agent_cli_session_uuid("codex", ids::derive_short_sid(kCodexSession));
    EXPECT_TRUE((*db)->execute("INSERT INTO thread_dynamic_tools VALUES (?, 'stale')", {new_id}));
    f.add_session({.id = kCodexSession, .title = "  Codex work ", .agent_type = "codex", .branch_name = "codex/x"});
    EXPECT_TRUE(f.db.pool->execute("UPDATE sessions SET cli_session_id = ' thread-old ' WHERE id = ?", {kCodexSession}));
  }

  std::string new_id;
};

TEST(CodexHistory, TheRolloutIsCopiedUnderTheNewThreadAndRegisteredInCodexsDatabase) {
  CodexInstall c;
  const auto run = c.f.run({"--app-startup-json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"status\":\"migrated\""), std::string::npos) << run.out;
  std::optional<std::filesystem::path> copy;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(c.codex_home / "sessions")) {
    if (rollout_thread_id_from_file_name(entry.path()) == c.new_id) copy = entry.path();
  }
  ASSERT_TRUE(copy);
  const auto worktree = (c.f.home / "w" / ids::derive_short_sid(kCodexSession)).string();
  std::ifstream in(*copy);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, R"({"type":"session_meta","payload":{"id":")" + c.new_id + R"(","cwd":")" + worktree +
                       R"(","timestamp":"2024-11-02T12:00:00+02:00","source":"vscode"}})");
  auto db = db::Connection::open(c.codex_home / "state_5.sqlite");
  ASSERT_TRUE(db);
  std::vector<std::string> row;
  ASSERT_TRUE((*db)->for_each_row(
      "SELECT id, cwd, title, source, model_provider, first_user_message, preview, has_user_event, created_at, "
      "rollout_path FROM threads",
      {}, [&](db::Row& r) {
        row = {r.text("id"), r.text("cwd"), r.text("title"), r.text("source"), r.text("model_provider"),
               r.text("first_user_message"), r.text("preview"), std::to_string(r.int64("has_user_event")),
               std::to_string(r.int64("created_at")), r.text("rollout_path")};
        return true;
      }));
  EXPECT_EQ(row, (std::vector<std::string>{c.new_id, worktree, "Codex work", "vscode", "openai", "fix the build",
                                           "fix the build", "1", "1730541600", copy->string()}));
  int tools = -1;
  ASSERT_TRUE((*db)->for_each_row("SELECT COUNT(*) AS n FROM thread_dynamic_tools", {}, [&](db::Row& r) {
    tools = static_cast<int>(r.int64("n"));
    return true;
  }));
  EXPECT_EQ(tools, 0);
}

// A rollout whose last append was cut short (no line feed, half a record)
// is carried over without that record.
TEST(CodexHistory, ARolloutWhoseLastRecordWasCutShortIsMigratedWithoutIt) {
  CodexInstall c;
  const auto legacy = c.codex_home / "sessions" / "2024" / "11" / "02" / "rollout-2024-11-02T10-00-00-thread-old.jsonl";
  std::ofstream(legacy, std::ios::app) << R"({"type":"event_msg","payload":{"type":"agent_mess)";
  const auto run = c.f.run({"--app-startup-json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"status\":\"migrated\""), std::string::npos) << run.out;
  std::optional<std::filesystem::path> copy;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(c.codex_home / "sessions")) {
    if (rollout_thread_id_from_file_name(entry.path()) == c.new_id) copy = entry.path();
  }
  ASSERT_TRUE(copy);
  std::ifstream in(*copy);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], R"({"type":"event_msg","payload":{"type":"user_message","message":"fix the build"}})");
  auto db = db::Connection::open(c.codex_home / "state_5.sqlite");
  ASSERT_TRUE(db);
  std::vector<std::string> threads;
  ASSERT_TRUE((*db)->for_each_row("SELECT id FROM threads", {}, [&](db::Row& r) {
    threads.push_back(r.text("id"));
    return true;
  }));
  EXPECT_EQ(threads, std::vector<std::string>{c.new_id});
}

// Codex processes of another home that start and end while the processes are
// listed (one may end between reading its name and its environment) never
// count as using this home.
TEST(CodexHistory, CodexProcessesOfAnotherHomeThatComeAndGoDoNotCount) {
  namespace fs = std::filesystem;
  CodexInstall c;
  const auto bin = c.f.home.parent_path() / "codex-bin";
  fs::create_directories(bin);
  fs::copy_file("/bin/true", bin / "codex", fs::copy_options::overwrite_existing);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    platform::ProcessSpec spec;
    spec.program = (bin / "codex").string();
    spec.env["CODEX_HOME"] = (c.f.home.parent_path() / "another-codex-home").string();
    while (!done.load()) {
      auto child = platform::ChildProcess::spawn(
          spec, {.in = platform::Stdio::null(), .out = platform::Stdio::null(), .err = platform::Stdio::null()});
      if (child) (void)child->wait();
    }
  });
  int counted = 0;
  for (int scan = 0; scan < 400; ++scan) counted += codex_process_uses_home(c.codex_home) ? 1 : 0;
  done = true;
  churn.join();
  EXPECT_EQ(counted, 0);
}

TEST(CodexHistory, CodexsDatabaseIsLeftAloneWhileCodexRunsOnThatHome) {
  CodexInstall c;
  // A program named codex, running with this Codex home.
  auto running = start_codex_on(c.f.home.parent_path() / "codex-bin", c.codex_home);
  ASSERT_TRUE(running);
  ASSERT_TRUE(codex_process_uses_home(c.codex_home));
  const auto run = c.f.run({"--app-startup-json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"status\":\"failed\",\"note\":\"Codex is running with the home "), std::string::npos)
      << run.out;
  running->signal(SIGKILL);
  ASSERT_TRUE(running->wait());
  EXPECT_FALSE(codex_process_uses_home(c.codex_home));
  // Once Codex is closed, the next run migrates the session.
  const auto again = c.f.run({"--app-startup-json"});
  EXPECT_NE(again.out.find("\"status\":\"migrated\""), std::string::npos) << again.out;
}

}  // namespace
}  // namespace quaverlin::migration::testing
