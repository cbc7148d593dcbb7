// Reading the agent CLIs' own conversation records for checkpoints, from a
// temporary home with fake Claude Code and Codex files and a stand-in
// OpenCode program.

#include "agents/native_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "agents/claude_history.hpp"
#include "agents/codex_session.hpp"
#include "agents/opencode_session.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quaverlin::testing::read_file;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class NativeHistoryTest : public ::testing::Test {
 protected:
  NativeHistoryTest() {
    env.set("HOME", temp.path().string());
    env.set("CODEX_HOME", std::nullopt);
    env.set("PATH", (temp / "bin").string() + ":/usr/bin:/bin");
    fs::create_directories(temp / "bin");
  }

  [[nodiscard]] fs::path claude_log(const std::string& id) const {
    return temp / ".claude" / "projects" / claude_project_folder_name(worktree.string()) / (id + ".jsonl");
  }
  [[nodiscard]] fs::path codex_sessions() const { return temp / ".codex" / "sessions"; }

  // An `opencode` whose export prints `output` and exits with `code`; it
  // fails when asked to load the configuration of the folder it runs in.
  void fake_opencode(const std::string& output, int code) {
    write_file(temp / "bin" / "opencode", "#!/bin/sh\n[ \"$1\" = export ] || exit 2\n"
                                          "[ \"$OPENCODE_DISABLE_PROJECT_CONFIG\" = 1 ] || exit 3\nprintf '%s' '" +
                                              output + "'\nexit " + std::to_string(code) + "\n");
    fs::permissions(temp / "bin" / "opencode", fs::perms::owner_all);
  }

  quaverlin::testing::TempDir temp;
  quaverlin::testing::ScopedEnv env;
  fs::path worktree = temp / "home" / "w" / "5a3m403h9pgem";
};

TEST_F(NativeHistoryTest, ClaudeCodeLogOfTheWorktreeIsReadWhole) {
  const std::string log = "{\"sessionId\":\"c1\",\"cwd\":\"x\"}\n{\"type\":\"user\"}\n";
  write_file(claude_log("c1"), log);
  auto read = read_agent_native_history("claude-code", "c1", worktree);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, log);

  // Missing, empty, another worktree's folder: nothing.
  EXPECT_EQ(read_agent_native_history("claude-code", "c2", worktree).value(), std::nullopt);
  write_file(claude_log("empty"), "");
  EXPECT_EQ(read_agent_native_history("claude-code", "empty", worktree).value(), std::nullopt);
  EXPECT_EQ(read_agent_native_history("claude-code", "c1", temp / "elsewhere").value(), std::nullopt);
}

// The agent owns its log's folder and may put anything at the log's place
// (through its own shell, even sandboxed): a link (to a file it must not see,
// to /dev/null, to /dev/zero), a named pipe nobody writes to, a folder, a
// file made unreadable. None of it is history: the checkpoint goes on without
// (it does not fail every checkpoint and restore of the session), and the next
// start puts the stored history in its place instead of reading through it.
TEST_F(NativeHistoryTest, WhatTheAgentPutsAtItsLogsPlaceIsNoHistoryAndHoldsNoStart) {
  write_file(temp / "hidden" / "id_ed25519", "SECRET KEY\n");
  const std::string history = "{\"sessionId\":\"old\",\"cwd\":\"/old\"}\n";
  struct Case {
    std::string id;
    std::function<void(const fs::path&)> plant;
    bool replaced;  // whether the start can put the history in its place
  };
  const std::vector<Case> cases{
      {"secret", [&](const fs::path& log) { fs::create_symlink(temp / "hidden" / "id_ed25519", log); }, true},
      {"null", [](const fs::path& log) { fs::create_symlink("/dev/null", log); }, true},
      {"zero", [](const fs::path& log) { fs::create_symlink("/dev/zero", log); }, true},
      {"pipe", [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, true},
      {"folder", [](const fs::path& log) { fs::create_directories(log / "inside"); }, false},
      {"locked",
       [](const fs::path& log) {
         std::ofstream(log) << "{}\n";
         fs::permissions(log, fs::perms::none);
       },
       true},
  };
  for (const auto& c : cases) {
    const fs::path log = claude_log(c.id);
    fs::create_directories(log.parent_path());
    c.plant(log);
    if (c.id == "locked" && ::access(log.c_str(), R_OK) == 0) continue;  // root reads it anyway

    // Guards only: a reader that blocks is released so that the test ends.
    const auto release = [&] {
      const int writer = ::open(log.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    };
    auto reading =
        std::async(std::launch::async, [&] { return read_agent_native_history("claude-code", c.id, worktree); });
    if (reading.wait_for(60s) != std::future_status::ready) {
      release();
      ADD_FAILURE() << c.id << ": the capture blocked";
    }
    const auto read = reading.get();
    ASSERT_TRUE(read) << c.id << ": " << read.error();
    EXPECT_EQ(*read, std::nullopt) << c.id;

    auto preparing = std::async(std::launch::async, [&] {
      return prepare_claude_code_history({}, c.id, worktree.string(), history);
    });
    if (preparing.wait_for(60s) != std::future_status::ready) {
      release();
      ADD_FAILURE() << c.id << ": the start's preparation blocked";
    }
    preparing.get();
    if (c.replaced) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log))) << c.id;
      EXPECT_EQ(read_file(log), "{\"sessionId\":\"" + c.id + "\",\"cwd\":\"" + worktree.string() + "\"}\n") << c.id;
    }
  }
  EXPECT_EQ(read_file(temp / "hidden" / "id_ed25519"), "SECRET KEY\n");
}

TEST_F(NativeHistoryTest, AHistoryOverTheLimitIsLeftOutWithoutBeingRead) {
  // Sparse: the size is there without the bytes.
  fs::create_directories(claude_log("big").parent_path());
  std::ofstream(claude_log("big")).close();
  fs::resize_file(claude_log("big"), kNativeHistoryLimit + 1);
  auto read = read_agent_native_history("claude-code", "big", worktree);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, std::nullopt);
}

TEST_F(NativeHistoryTest, KeysThatCouldLeaveTheAgentFoldersReadNothingAndClearNothing) {
  const fs::path outside = temp / ".claude" / "projects" / "secret.jsonl";
  write_file(outside, "{\"secret\":1}\n");
  const std::vector<std::string> keys{"../secret", "a/b", "..", ".", "", std::string("a\0b", 3), std::string(300, 'k')};
  for (const auto& key : keys) {
    EXPECT_FALSE(is_safe_agent_session_key(key)) << key;
    for (const std::string agent : {"claude-code", "codex", "opencode"}) {
      EXPECT_EQ(read_agent_native_history(agent, key, worktree).value(), std::nullopt) << agent << " " << key;
      EXPECT_NE(clear_native_agent_history(agent, key, worktree), std::nullopt) << agent << " " << key;
    }
  }
  EXPECT_EQ(read_file(outside), "{\"secret\":1}\n");
  EXPECT_TRUE(is_safe_agent_session_key("019a2b3c-d4e5-7f00-8000-000000000001"));
}

TEST_F(NativeHistoryTest, CodexTakesTheNewestRolloutOfTheSessionWithinTheSearchDepth) {
  const fs::path old_file = codex_sessions() / "2025" / "03" / "04" / "rollout-2025-03-04T05-06-07-t1.jsonl";
  const fs::path new_file = codex_sessions() / "2025" / "03" / "05" / "rollout-2025-03-05T05-06-07-t1.jsonl";
  write_file(old_file, "{\"old\":1}\n");
  write_file(new_file, "{\"new\":1}\n");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(old_file, now - std::chrono::hours(2));
  fs::last_write_time(new_file, now - std::chrono::hours(1));
  EXPECT_EQ(read_agent_native_history("codex", "t1", worktree).value(), "{\"new\":1}\n");

  // CODEX_HOME wins over the home folder.
  env.set("CODEX_HOME", (temp / "codex-elsewhere").string());
  EXPECT_EQ(read_agent_native_history("codex", "t1", worktree).value(), std::nullopt);
  env.set("CODEX_HOME", std::nullopt);

  // A rollout buried deeper than the CLI ever nests is not looked at.
  fs::path deep = codex_sessions();
  for (std::size_t i = 0; i <= kSessionLogSearchDepth; ++i) deep /= "d";
  write_file(deep / "rollout-t2.jsonl", "{\"deep\":1}\n");
  EXPECT_EQ(read_agent_native_history("codex", "t2", worktree).value(), std::nullopt);
  // A linked folder is not followed.
  fs::create_directory_symlink(temp / "linked", codex_sessions() / "link");
  write_file(temp / "linked" / "rollout-t3.jsonl", "{\"linked\":1}\n");
  EXPECT_EQ(read_agent_native_history("codex", "t3", worktree).value(), std::nullopt);
}

TEST_F(NativeHistoryTest, AnUnreadableCodexFolderIsSkippedNotAFailureOfEverySession) {
  const fs::path rollout = codex_sessions() / "2025" / "03" / "05" / "rollout-t1.jsonl";
  write_file(rollout, "{\"new\":1}\n");
  const fs::path locked = codex_sessions() / "2025" / "03" / "06";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::none);
  const bool can_lock = ::access(locked.c_str(), R_OK) != 0;
  std::expected<std::optional<std::string>, std::string> found, missing;
  if (can_lock) {
    found = read_agent_native_history("codex", "t1", worktree);
    missing = read_agent_native_history("codex", "t2", worktree);
  }
  fs::permissions(locked, fs::perms::owner_all);
  if (!can_lock) GTEST_SKIP() << "permissions do not hold for this user (root); run without CAP_DAC_OVERRIDE";
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, "{\"new\":1}\n");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, std::nullopt);
}

TEST_F(NativeHistoryTest, OpenCodeHistoryIsItsExportWhenThatIsAJsonDocument) {
  auto missing = read_agent_native_history("opencode", "ses_1", worktree);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "OpenCode binary not found");

  fake_opencode("{\"info\":{\"id\":\"ses_1\"}}", 0);
  EXPECT_EQ(read_agent_native_history("opencode", "ses_1", worktree).value(), "{\"info\":{\"id\":\"ses_1\"}}");
  fake_opencode(" {\"info\":{}}", 0);
  EXPECT_EQ(read_agent_native_history("opencode", "ses_1", worktree).value(), std::nullopt);
  fake_opencode("{\"info\":{}}", 1);
  EXPECT_EQ(read_agent_native_history("opencode", "ses_1", worktree).value(), std::nullopt);

  // Agents that keep nothing of their own.
  EXPECT_EQ(read_agent_native_history("gemini", "ses_1", worktree).value(), std::nullopt);
  EXPECT_EQ(read_agent_native_history("shell", "ses_1", worktree).value(), std::nullopt);
}

TEST_F(NativeHistoryTest, CodexBootstrapKeepsOnlyTheSessionRecords) {
  write_file(codex_sessions() / "2025" / "01" / "01" / "rollout-x-t9.jsonl",
             "{\"type\":\"session_meta\",\"payload\":{\"id\":\"t9\"}}\n"
             "\n"
             "{\"type\":\"response_item\",\"payload\":{}}\n"
             "not json\n"
             "{\"type\":\"turn_context\",\"payload\":{\"cwd\":\"/w\"}}");
  EXPECT_EQ(build_agent_bootstrap_history("codex", "t9"),
            "{\"type\":\"session_meta\",\"payload\":{\"id\":\"t9\"}}\n"
            "{\"type\":\"turn_context\",\"payload\":{\"cwd\":\"/w\"}}\n");
  EXPECT_EQ(build_agent_bootstrap_history("claude-code", "t9"), std::nullopt);
  EXPECT_EQ(build_agent_bootstrap_history("codex", "none"), std::nullopt);
  write_file(codex_sessions() / "rollout-t8.jsonl", "{\"type\":\"response_item\"}\n");
  EXPECT_EQ(build_agent_bootstrap_history("codex", "t8"), std::nullopt);
}

TEST(NormalizeCodexHistory, TheSessionRecordsTakeTheNewSessionAndFolder) {
  const std::string stored =
      "{\"type\":\"session_meta\",\"payload\":{\"id\":\"old\",\"cwd\":\"/old\",\"x\":1,"
      "\"base_instructions\":{\"text\":\"  \"}}}\r\n"
      "\r\n"
      "{ \"type\" : \"response_item\", \"payload\" : {\"id\":\"old\"} }\n"
      "{\"type\":\"session_meta\",\"payload\":{\"id\":\"old\",\"base_instructions\":{\"text\":\"keep\"}}}\n";
  auto normalized = normalize_codex_history(stored, "new", "/w/new");
  ASSERT_TRUE(normalized) << normalized.error();
  EXPECT_EQ(*normalized,
            "{\"type\":\"session_meta\",\"payload\":{\"id\":\"new\",\"cwd\":\"/w/new\",\"x\":1}}\n"
            "{\"type\":\"response_item\",\"payload\":{\"id\":\"old\"}}\n"
            "{\"type\":\"session_meta\",\"payload\":{\"id\":\"new\",\"base_instructions\":{\"text\":\"keep\"},"
            "\"cwd\":\"/w/new\"}}\n");
  auto broken = normalize_codex_history("{}\n{oops\n", "new", "/w");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("normalize Codex history: line 2: ", 0), 0U) << broken.error();
}

}  // namespace
}  // namespace quaverlin::agents
