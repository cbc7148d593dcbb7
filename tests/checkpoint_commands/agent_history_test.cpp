// The agent CLI's own history travels with checkpoints: saved from the
// agent's files into the payload, put back into the session-state folder by a
// restore (the agent's own record cleared), and handed back to the agent at
// its next start without writing through a planted link.

#include <gtest/gtest.h>

#include "agents/claude_history.hpp"
#include "application/session_wiring.hpp"
#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "checkpoint_commands/checkpoint_operations.hpp"
#include "checkpoint_commands/session_services.hpp"
#include "db/cli_session_ids.hpp"
#include "db/session_state.hpp"
#include "platform/known_folders.hpp"
#include "substrate/checkpoint/restore_checkpoint.hpp"
#include "substrate/zorv/payload_tree.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

namespace fs = std::filesystem;
using project_commands::text;
using web_remote::json_string;

constexpr const char* kCliSession = "0b8c1d2e-3f40-4a5b-8c6d-7e8f9a0b1c2d";

std::string checkpoint_id(const json::Value& reply) {
  const auto* result = reply.find("result");
  if (result == nullptr) throw std::runtime_error("no result: " + text(reply));
  return result->find("id")->as_string();
}

// The Claude Code folder of one test's worktree, removed afterwards.
struct ClaudeProjectFolder {
  explicit ClaudeProjectFolder(const fs::path& worktree, std::string_view id = kCliSession)
      : log(*agents::claude_code_log_path(worktree.string(), id)) {
    fs::create_directories(log.parent_path());
  }
  ~ClaudeProjectFolder() {
    std::error_code ec;
    fs::remove_all(log.parent_path(), ec);
  }
  void write(const std::string& content) const { std::ofstream(log, std::ios::binary) << content; }
  fs::path log;
};

TEST(AgentHistory, TravelsWithCheckpointsAndComesBackToTheAgentOnRestore) {
  testing::isolate_git_configuration();
  CheckpointRemote fx;
  auto sessions = fx.state().sessions();
  auto session = sessions->get_session_state(kSessionId);
  ASSERT_TRUE(session);
  session->agent_type = "claude-code";
  session->cli_session_id = std::string("  ") + kCliSession + " ";
  sessions->put_session(*session);

  ClaudeProjectFolder claude(fx.worktree);
  const std::string first_history =
      std::string(R"({"sessionId":")") + kCliSession + R"(","cwd":"/old","type":"user","text":"hi"})" + "\n";
  const std::string second_history = first_history + R"({"type":"assistant","text":"hello"})" + "\n";

  claude.write(first_history);
  fx.write("a.txt", "one\n");
  const std::string first = checkpoint_id(fx.steps({CheckpointRemote::request("create_session_checkpoint",
                                                                               R"("title":"first")")})[0]);
  claude.write(second_history);
  fx.write("a.txt", "two\n");
  const std::string second = checkpoint_id(fx.steps({CheckpointRemote::request("create_session_checkpoint",
                                                                                R"("title":"second")")})[0]);

  // Each checkpoint's payload holds the history as it was when it was made.
  EXPECT_EQ(substrate::checkpoint::read_checkpoint_agent_history(fx.bare, fx.sid, first).value(), first_history);
  EXPECT_EQ(substrate::checkpoint::read_checkpoint_agent_history(fx.bare, fx.sid, second).value(), second_history);

  auto restored = fx.steps({CheckpointRemote::request("restore_session_checkpoint",
                                                      R"("checkpoint_id":)" + json_string(first))});
  EXPECT_EQ(text(*restored[0].find("result")), R"({"status":"restored","checkpointId":)" + json_string(first) + "}");
  // The agent's own record is gone; the saved history is the checkpoint's.
  EXPECT_FALSE(fs::exists(claude.log));
  EXPECT_EQ(substrate::checkpoint::read_agent_history_state(fx.worktree).value(), first_history);

  // Without a session-state folder the history stored with HEAD's checkpoint
  // is taken.
  const fs::path state_dir = substrate::zorv::session_state_dir(fx.worktree);
  fs::rename(state_dir, state_dir.string() + ".aside");
  EXPECT_EQ(substrate::checkpoint::read_agent_history_state(fx.worktree).value(), first_history);
  fs::rename(state_dir.string() + ".aside", state_dir);

  // The agent's next start writes it back; a link planted at the log's name
  // is replaced, not written through.
  const fs::path victim = fx.root() / "victim.txt";
  std::ofstream(victim) << "keep\n";
  fs::create_symlink(victim, claude.log);
  const auto saved = substrate::checkpoint::read_agent_history_state(fx.worktree).value();
  ASSERT_TRUE(saved);
  const std::vector<std::string> args{"--session-id", kCliSession};
  EXPECT_EQ(agents::prepare_claude_code_history(args, kCliSession, fx.worktree.string(), *saved), args);
  EXPECT_EQ(testing::read_file(victim), "keep\n");
  ASSERT_FALSE(fs::is_symlink(claude.log));
  EXPECT_EQ(testing::read_file(claude.log), std::string(R"({"sessionId":")") + kCliSession + R"(","cwd":)" +
                                       json_string(fx.worktree.string()) + R"(,"type":"user","text":"hi"})" + "\n");
  EXPECT_EQ(fx.fsck_problems(), std::vector<std::string>{});
}

TEST(AgentHistory, AnAgentWithoutHistoryLeavesTheSavedOneAndASessionOutsideTheRegistryIsRefused) {
  testing::isolate_git_configuration();
  CheckpointRemote fx;
  auto sessions = fx.state().sessions();
  auto session = sessions->get_session_state(kSessionId);
  ASSERT_TRUE(session);
  session->agent_type = "claude-code";
  session->cli_session_id = kCliSession;
  sessions->put_session(*session);
  ClaudeProjectFolder claude(fx.worktree);

  // History saved earlier, none in the agent's files now: the checkpoint
  // keeps the saved one, and a refused checkpoint does not wipe it.
  ASSERT_TRUE(substrate::zorv::write_history_state(substrate::zorv::HistoryKind::agent, fx.worktree, "{\"old\":1}\n"));
  fx.write("a.txt", "one\n");
  const std::string made = checkpoint_id(fx.steps({CheckpointRemote::request("create_session_checkpoint",
                                                                               R"("title":"made")")})[0]);
  EXPECT_EQ(substrate::checkpoint::read_checkpoint_agent_history(fx.bare, fx.sid, made).value(), "{\"old\":1}\n");
  auto refused = fx.steps({CheckpointRemote::request("create_session_checkpoint", R"("title":"nothing")")});
  ASSERT_NE(refused[0].find("error"), nullptr) << text(refused[0]);
  EXPECT_EQ(substrate::checkpoint::read_agent_history_state(fx.worktree).value(), "{\"old\":1}\n");

  // What the agent put at its log's place that is no log (a folder here; a
  // link or a pipe alike) is no history, and does not keep the user from
  // checkpointing: the checkpoint is made and keeps the saved one.
  fs::create_directories(claude.log);
  fx.write("a.txt", "two\n");
  const std::string past_folder = checkpoint_id(
      fx.steps({CheckpointRemote::request("create_session_checkpoint", R"("title":"past a folder")")})[0]);
  EXPECT_EQ(substrate::checkpoint::read_checkpoint_agent_history(fx.bare, fx.sid, past_folder).value(),
            "{\"old\":1}\n");
  fs::remove(claude.log);

  sessions->remove_session(kSessionId);
  auto unknown = fx.steps({CheckpointRemote::request("create_session_checkpoint", R"("title":"x")")});
  ASSERT_NE(unknown[0].find("error"), nullptr) << text(unknown[0]);
}

// The history a checkpoint takes is that of the conversation the agent is
// started in: a session that stores no conversation id of its own has its
// Claude Code started in the one derived for it, and that one is taken.
TEST(AgentHistory, TheHistoryTakenIsOfTheConversationTheAgentIsStartedIn) {
  testing::isolate_git_configuration();
  CheckpointRemote fx;
  auto sessions = fx.state().sessions();
  auto session = sessions->get_session_state(kSessionId);
  ASSERT_TRUE(session);
  session->agent_type = "claude-code";
  session->cli_session_id = "";
  sessions->put_session(*session);
  const std::string started_in = db::agent_cli_session_uuid("claude-code", fx.sid).value();

  ClaudeProjectFolder claude(fx.worktree, started_in);
  const std::string history = R"({"sessionId":")" + started_in + R"(","type":"user","text":"hi"})" + "\n";
  claude.write(history);
  fx.write("a.txt", "one\n");
  const std::string made = checkpoint_id(fx.steps({CheckpointRemote::request("create_session_checkpoint",
                                                                               R"("title":"made")")})[0]);
  EXPECT_EQ(substrate::checkpoint::read_checkpoint_agent_history(fx.bare, fx.sid, made).value(), history);
}

// The application is killed (a throw stands in) after a restore moved the
// files and before it reset the agent's own history and the scrollback: the
// next start, loading the sessions, finishes it before any agent starts.
TEST(AgentHistory, ARestoreCutShortIsFinishedWhenTheSessionsAreLoadedAgain) {
  testing::isolate_git_configuration();
  CheckpointRemote fx;
  auto db = fx.state().db().get().value();
  ASSERT_TRUE(db::execute_write(db, "UPDATE sessions_v2 SET agent_type = 'claude-code', cli_session_id = ? WHERE id = ?",
                                {std::string(kCliSession), std::string(kSessionId)}));
  auto sessions = fx.state().sessions();
  sessions->remove_session(kSessionId);
  application::load_sessions_at_startup(fx.state());
  ASSERT_EQ(sessions->get_session_state(kSessionId)->agent_type, "claude-code");

  ClaudeProjectFolder claude(fx.worktree);
  const std::string first_history = std::string(R"({"sessionId":")") + kCliSession + R"(","text":"hi"})" + "\n";
  const std::string second_history = first_history + R"({"text":"later"})" + "\n";
  claude.write(first_history);
  fx.write("a.txt", "one\n");
  const std::string first = save_checkpoint(fx, "first");
  claude.write(second_history);
  fx.write("a.txt", "two\n");
  save_checkpoint(fx, "second");
  const db::Bytes later{'s', 'e', 'c', 'o', 'n', 'd'};
  ASSERT_TRUE(db::save_session_scrollback(db, kSessionId, later));

  git_oid oid{};
  ASSERT_EQ(git_oid_fromstr(&oid, first.c_str()), 0);
  auto context = resolve_checkpoint_restore_context(fx.state(), kSessionId, first, oid).value();
  auto terminal = session_terminal(fx.state());
  auto killed = restore_services(fx.state(), *terminal);
  killed.restore_outside_state = [](std::string_view, const substrate::checkpoint::RestoredTerminalState&) {
    throw std::runtime_error("killed");
  };
  EXPECT_THROW((void)substrate::checkpoint::substrate_restore_checkpoint(killed, kSessionId, context),
               std::runtime_error);
  EXPECT_EQ(testing::read_file(fx.worktree / "a.txt"), "one\n");
  EXPECT_EQ(testing::read_file(claude.log), second_history);
  EXPECT_EQ(db::fetch_session_scrollback(*db.pool, kSessionId).value(), later);

  sessions->remove_session(kSessionId);
  application::load_sessions_at_startup(fx.state());
  EXPECT_FALSE(fs::exists(claude.log));
  EXPECT_EQ(substrate::checkpoint::read_agent_history_state(fx.worktree).value(), first_history);
  // The checkpoint's scrollback: none, no terminal ran when it was made.
  EXPECT_EQ(db::fetch_session_scrollback(*db.pool, kSessionId).value(), std::nullopt);
  EXPECT_EQ(db::fetch_session_transactional_state(*db.pool, kSessionId).value()->current_checkpoint_id, first);
  EXPECT_FALSE(substrate::checkpoint::restore_pending(fx.worktree));
}

// A checkpoint made while the session ran one kind of agent, restored after
// the session took another (its agent would not start, the user picked
// another): the history is not the new agent's. The new agent keeps its own
// conversation, and the other's transcript leaves the session-state folder.
TEST(AgentHistory, ARestoreGivesNoAgentTheHistoryOfAnotherKind) {
  testing::isolate_git_configuration();
  CheckpointRemote fx;
  testing::ScopedEnv codex_home("CODEX_HOME", (fx.root() / "codex").string());
  constexpr const char* kCodexSession = "5d1e2f30-4a5b-4c6d-8e7f-901a2b3c4d5e";
  const std::string claude_history =
      std::string(R"({"sessionId":")") + kCliSession + R"(","type":"user","text":"hi"})" + "\n" +
      R"({"type":"assistant","text":"hello"})" + "\n";
  const std::string codex_history =
      std::string(R"({"type":"session_meta","payload":{"id":")") + kCodexSession + R"("}})" + "\n" +
      R"({"type":"response_item","payload":{"text":"hi"}})" + "\n";
  const fs::path rollout = fx.root() / "codex" / "sessions" / "2027" / "01" / "03" /
                           (std::string("rollout-2027-01-03T10-00-00-") + kCodexSession + ".jsonl");
  ClaudeProjectFolder claude(fx.worktree);
  auto write_rollout = [&] {
    fs::create_directories(rollout.parent_path());
    std::ofstream(rollout, std::ios::binary) << codex_history;
  };
  struct Case {
    std::string from, to;
    std::function<void()> write_from, write_to;
    fs::path to_record;
    std::string to_history;
  };
  const Case cases[] = {
      {"claude-code", "codex", [&] { claude.write(claude_history); }, write_rollout, rollout, codex_history},
      {"codex", "claude-code", write_rollout, [&] { claude.write(claude_history); }, claude.log, claude_history},
  };
  auto sessions = fx.state().sessions();
  auto use_agent = [&](const std::string& kind) {
    auto session = sessions->get_session_state(kSessionId);
    ASSERT_TRUE(session);
    session->agent_type = kind;
    session->cli_session_id = kind == "codex" ? kCodexSession : kCliSession;
    sessions->put_session(*session);
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    fs::remove(rollout);
    fs::remove(claude.log);
    ASSERT_TRUE(substrate::zorv::clear_history_state(substrate::zorv::HistoryKind::agent, fx.worktree));
    use_agent(c.from);
    c.write_from();
    fx.write("a.txt", std::to_string(++round) + "\n");
    const std::string made = save_checkpoint(fx, "made by " + c.from);
    ASSERT_NE(substrate::checkpoint::read_checkpoint_agent_history(fx.bare, fx.sid, made).value(), std::nullopt);

    use_agent(c.to);
    c.write_to();
    fx.write("a.txt", "later\n");
    auto restored = fx.steps({CheckpointRemote::request("restore_session_checkpoint",
                                                        R"("checkpoint_id":)" + json_string(made))});
    ASSERT_NE(restored[0].find("result"), nullptr) << text(restored[0]);
    EXPECT_EQ(testing::read_file(fx.worktree / "a.txt"), std::to_string(round) + "\n");
    ASSERT_TRUE(fs::exists(c.to_record)) << "the agent's own conversation was deleted";
    EXPECT_EQ(testing::read_file(c.to_record), c.to_history);
    const auto kept = substrate::zorv::list_chunk_files(
        substrate::zorv::session_state_dir(fx.worktree) / "agent-history", "jsonl");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->empty()) << "the other agent's history stays for the next checkpoint";
  }
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands
