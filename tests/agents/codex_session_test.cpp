#include "agents/codex_session.hpp"

#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "support/file_text.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;

using quaverlin::testing::read_file;

std::vector<fs::path> rollouts(const fs::path& root) {
  std::vector<fs::path> found;
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) found.push_back(entry.path());
  }
  return found;
}

class CodexSessionTest : public ::testing::Test {
 protected:
  CodexSessionTest() { env.set("CODEX_HOME", home.string()); }

  // The tables of the CLI's state database that the preparation writes.
  void create_state_database() {
    fs::create_directories(home);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home / "state_5.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, "
                           "updated_at INTEGER, source TEXT, model_provider TEXT, cwd TEXT, title TEXT, "
                           "sandbox_policy TEXT, approval_mode TEXT, tokens_used INTEGER, has_user_event INTEGER, "
                           "archived INTEGER, archived_at INTEGER, git_sha TEXT, git_branch TEXT, git_origin_url "
                           "TEXT, cli_version TEXT, first_user_message TEXT, agent_nickname TEXT, agent_role TEXT, "
                           "memory_mode TEXT, model TEXT, reasoning_effort TEXT, agent_path TEXT, created_at_ms "
                           "INTEGER, updated_at_ms INTEGER, thread_source TEXT, preview TEXT);"
                           "CREATE TABLE thread_dynamic_tools (thread_id TEXT, name TEXT);"
                           "INSERT INTO thread_dynamic_tools VALUES ('t1', 'x');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  std::string query(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((home / "state_5.sqlite").c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
          const auto* text = sqlite3_column_text(statement, i);
          out += text ? reinterpret_cast<const char*>(text) : "NULL";
          out += '|';
        }
      }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
  }

  quaverlin::testing::TempDir temp;
  fs::path home = temp / "codex";
  quaverlin::testing::ScopedEnv env;
};

TEST_F(CodexSessionTest, EmptyHistoryStartsTheConversation) {
  const std::string history = build_empty_codex_history("t1", "/work/tree");
  std::istringstream lines(history);
  std::string meta, context, rest;
  std::getline(lines, meta);
  std::getline(lines, context);
  EXPECT_FALSE(std::getline(lines, rest));
  EXPECT_TRUE(meta.find(R"("type":"session_meta","payload":{"id":"t1",)") != std::string::npos) << meta;
  EXPECT_TRUE(meta.find(R"("cwd":"/work/tree","originator":"codex-tui","cli_version":"quaverlin")") !=
              std::string::npos);
  EXPECT_TRUE(context.find(R"("type":"turn_context","payload":{"turn_id":"t1")") != std::string::npos) << context;
  EXPECT_EQ(meta.substr(0, 36), context.substr(0, 36));  // one time stamp
}

TEST_F(CodexSessionTest, NewRolloutIsWrittenAndIndexedWithoutCreatingTheDatabase) {
  ASSERT_EQ(prepare_codex_session("t1", "/w", build_empty_codex_history("t1", "/w")), std::nullopt);
  const auto files = rollouts(home / "sessions");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("rollout-"));
  EXPECT_TRUE(files[0].filename().string().ends_with("-t1.jsonl"));
  EXPECT_FALSE(fs::exists(home / "state_5.sqlite"));

  create_state_database();
  fs::remove(files[0]);
  std::ofstream(home / "sessions" / "old-t1.jsonl") << "";  // empty: replaced
  ASSERT_EQ(prepare_codex_session("t1", "/terminal/cwd", build_empty_codex_history("t1", "/elsewhere")),
            std::nullopt);
  EXPECT_EQ(query("SELECT id, cwd, title, source, approval_mode, has_user_event FROM threads"),
            "t1|/terminal/cwd|t1|cli|on-request|0|");
  EXPECT_EQ(query("SELECT count(*) FROM thread_dynamic_tools"), "0|");
}

TEST_F(CodexSessionTest, AResumableRolloutIsKeptAndABrokenOneRepaired) {
  create_state_database();
  const fs::path day = home / "sessions" / "2025" / "01" / "02";
  fs::create_directories(day);
  const fs::path rollout = day / "rollout-x-t1.jsonl";
  const std::string conversation =
      R"({"timestamp":"2025-01-02T03:04:05Z","type":"session_meta","payload":{"id":"t1","timestamp":"2025-01-02T03:04:05Z","cwd":"/w","originator":"codex-tui","cli_version":"1"}})"
      "\n"
      R"({"timestamp":"2025-01-02T03:04:06Z","type":"event_msg","payload":{"type":"user_message","message":"  "}})"
      "\n"
      R"({"timestamp":"2025-01-02T03:04:07Z","type":"event_msg","payload":{"type":"user_message","message":"fix the bug"}})"
      "\n";
  std::ofstream(rollout) << conversation;
  ASSERT_EQ(prepare_codex_session("t1", "/w", "unused"), std::nullopt);
  EXPECT_EQ(rollouts(home / "sessions").size(), 1u);
  EXPECT_EQ(query("SELECT count(*) FROM threads"), "0|") << "an unchanged rollout is not indexed again";

  std::ofstream(rollout) << R"({"type":"session_meta","payload":{"id":"t1","base_instructions":{"text":" "}}})"
                         << "\n"
                         << conversation;
  ASSERT_EQ(prepare_codex_session("t1", "/w", "unused"), std::nullopt);
  EXPECT_EQ(read_file(rollout).find("base_instructions"), std::string::npos);
  EXPECT_EQ(query("SELECT title, first_user_message, has_user_event, created_at FROM threads"),
            "fix the bug|fix the bug|1|1735787045|");
}

TEST_F(CodexSessionTest, ARolloutOfAnotherSessionIsReplaced) {
  fs::create_directories(home / "sessions");
  std::ofstream(home / "sessions" / "r-t1.jsonl")
      << R"({"type":"session_meta","payload":{"id":"other","timestamp":"t","cwd":"/","originator":"o","cli_version":"1"}})"
      << "\n";
  ASSERT_EQ(prepare_codex_session("t1", "/w", "NEW\n"), std::nullopt);
  const auto search = find_session_log_file(home / "sessions", "t1");
  ASSERT_TRUE(search.found);
  EXPECT_EQ(read_file(*search.found), "NEW\n");
  EXPECT_EQ(rollouts(home / "sessions").size(), 2u);
}

TEST_F(CodexSessionTest, MetadataReadingFailsOnABlankLine) {
  std::ofstream(temp / "r.jsonl") << "{\"type\":\"x\"}\n\n";
  const auto read = read_codex_thread_metadata(temp / "r.jsonl", "t1");
  EXPECT_FALSE(read.metadata);
  EXPECT_TRUE(read.error.starts_with("parse Codex JSONL: ")) << read.error;
}

TEST(CodexWritableRoots, GitFolderAndCommonFolderBesideTheConfiguredRootsUnlessGranted) {
  quaverlin::testing::TempDir temp;
  quaverlin::testing::ScopedEnv codex_home("CODEX_HOME", (temp / "codex").string());
  quaverlin::testing::RepoBuilder::init(temp / "seed").commit_file("a", "a", "one");
  quaverlin::testing::RepoBuilder::init_bare(temp / "bare");
  quaverlin::testing::run_git(temp / "seed", {"push", (temp / "bare").string(), "main"});
  quaverlin::testing::run_git(temp / "bare", {"worktree", "add", (temp / "wt").string(), "main"});
  const auto bare = fs::canonical(temp / "bare").string();
  const auto git_dir = fs::canonical(temp / "bare" / "worktrees" / "wt").string();
  const auto setting = [](const std::vector<std::string>& roots) {
    std::string list;
    for (const auto& root : roots) list += (list.empty() ? "" : ", ") + ("'" + root + "'");
    return std::vector<std::string>{"-c", "sandbox_workspace_write.writable_roots=[ " + list + " ]"};
  };
  EXPECT_EQ(codex_writable_root_args(temp / "wt", {}), setting({git_dir, bare}));
  EXPECT_EQ(codex_writable_root_args(temp / "wt", {"--add-dir", bare}), setting({git_dir}));
  EXPECT_TRUE(codex_writable_root_args(temp / "wt", {"--add-dir=" + git_dir + "/", "--add-dir", bare}).empty());
  // The user's own roots stay: the setting replaces the configured list.
  fs::create_directories(temp / "codex");
  std::ofstream(temp / "codex" / "config.toml") << "[sandbox_workspace_write]\nwritable_roots = [\"/data/mine\"]\n";
  EXPECT_EQ(codex_writable_root_args(temp / "wt", {}), setting({"/data/mine", git_dir, bare}));
  // A plain clone's git folder is its common folder: one root.
  fs::remove(temp / "codex" / "config.toml");
  EXPECT_EQ(codex_writable_root_args(temp / "seed", {}), setting({fs::canonical(temp / "seed" / ".git").string()}));
  EXPECT_TRUE(codex_writable_root_args(temp / "none", {}).empty());
  EXPECT_TRUE(codex_writable_root_args(std::nullopt, {}).empty());
}

// The word after each agent's marker, when it is an id of the CLI's own
// form: an option there, or a word Codex or Claude Code takes as a name or a
// search term, names no conversation.
TEST(CliSessionIds, FoundAfterEachAgentsMarkerInTheCliForm) {
  const std::string uuid = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  struct Case {
    std::string agent_type;
    std::vector<std::string> args;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"codex", {"resume", uuid}, uuid},
      {"codex", {"resume", uuid, "-c", "model=o3"}, uuid},
      {"codex", {"resume", "--last"}, std::nullopt},
      {"codex", {"resume", "--all"}, std::nullopt},
      {"codex", {"resume", "my-thread"}, std::nullopt},
      {"codex", {"resume", " " + uuid}, std::nullopt},
      {"codex", {"x", "resume"}, std::nullopt},
      {"claude-code", {"--resume", uuid}, uuid},
      {"claude-code", {"--session-id", uuid}, uuid},
      {"claude-code", {"--resume", "--model", "opus"}, std::nullopt},
      {"claude-code", {"--resume", "c1"}, std::nullopt},
      {"opencode", {"-s", "ses_0123456789abcdefghijklmnop"}, "ses_0123456789abcdefghijklmnop"},
      {"opencode", {"-s", "o1"}, "o1"},
      {"opencode", {"-s", "--foo"}, std::nullopt},
      {"opencode", {"-s", "../o1"}, std::nullopt},
      {"gemini-cli", {"resume", uuid}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli_session_id_from_args(c.agent_type, c.args), c.id)
        << c.agent_type << " " << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace quaverlin::agents

namespace quaverlin::agents {
namespace {

TEST(CodexConfigRepair, DrivePathsGetForwardSlashes) {
  EXPECT_EQ(repair_codex_config_text(R"(cmd = "C:\Tools\node.exe")"), R"(cmd = "C:/Tools/node.exe")");
  EXPECT_EQ(repair_codex_config_text(R"(a = "C:\\Tools")"), R"(a = "C://Tools")");
  EXPECT_EQ(repair_codex_config_text(R"(a = "a:\b")"), R"(a = "a:/b")");
  EXPECT_EQ(repair_codex_config_text(R"(a = "C:" b = "1:\x")"), std::nullopt);
  EXPECT_EQ(repair_codex_config_text(R"(a = "/usr/bin/node")"), std::nullopt);
  EXPECT_EQ(repair_codex_config_text(R"(a = "D:\open)"), R"(a = "D:/open")");
}

}  // namespace
}  // namespace quaverlin::agents
