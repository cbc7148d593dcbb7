// An agent that restores its own session through the MCP server: its call
// is answered before its terminal is stopped, and the agent is started again
// in the restored worktree with a token of its own. A guest agent that
// restores the session is answered first too, and told that its terminal is
// not started again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "commands/command_table.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "mcp/server.hpp"
#include "mcp_auth/session_tokens.hpp"
#include "remote_session_fixture.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/terminal_id.hpp"
#include "terminal_commands/pty_commands.hpp"

namespace quaverlin::mcp::testing {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Waits for `done`, looking again every few milliseconds, for at most a
// minute (a busy machine starts processes slowly).
template <class Done>
bool wait_for(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A session whose agent runs in its terminal under an MCP server. The agent
// notes each start with its token, and on its first start asks for the
// restore of a checkpoint, then waits like an agent does.
class RunningAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    terminals->set_app(&state.events());
    // The application takes a session's token back when its agent ends.
    terminal::PtyManagerHooks hooks;
    hooks.terminal_ended = [](std::string_view id) {
      if (terminal::base_session_id(id) == id) mcp_auth::session_tokens().revoke(id);
    };
    terminals->set_hooks(std::move(hooks));
    state.publish_terminals(terminals);
    McpServerOptions options;
    options.port = 0;
    auto started = McpServer::start(state, options);
    ASSERT_TRUE(started) << started.error().display();
    server = *started;
    fs::create_directories(scratch);
  }
  void TearDown() override {
    terminals->shutdown_all();
    if (server) server->stop();
  }

  // The tools/call of restore_checkpoint, in scratch/request.json.
  fs::path write_restore_request(const std::string& checkpoint) {
    json::Object call_args;
    call_args.insert_or_assign("directory", s.worktree.string());
    call_args.insert_or_assign("checkpoint_id", checkpoint);
    json::Object params;
    params.insert_or_assign("name", "restore_checkpoint");
    params.insert_or_assign("arguments", std::move(call_args));
    json::Object request;
    request.insert_or_assign("jsonrpc", "2.0");
    request.insert_or_assign("id", 1);
    request.insert_or_assign("method", "tools/call");
    request.insert_or_assign("params", std::move(params));
    const fs::path file = scratch / "request.json";
    std::ofstream(file) << json::to_string(json::Value(std::move(request)));
    return file;
  }

  // Starts `script` in the terminal `terminal_id`, as the front end starts
  // an agent.
  void spawn(const std::string& terminal_id, const fs::path& script) {
    fs::permissions(script, fs::perms::owner_all);
    commands::CommandTable table;
    terminal_commands::register_pty_commands(table);
    json::Object spawn;
    spawn.insert_or_assign("sessionId", terminal_id);
    spawn.insert_or_assign("command", script.string());
    spawn.insert_or_assign("args", json::Array{});
    spawn.insert_or_assign("cwd", s.worktree.string());
    spawn.insert_or_assign("cols", 80);
    spawn.insert_or_assign("rows", 24);
    auto spawned = table.invoke(state, "pty_spawn", commands::InvokePayload(json::Value(std::move(spawn))));
    ASSERT_TRUE(spawned && spawned->ok) << (spawned ? spawned->json : "no command");
  }

  void start_agent_restoring(const std::string& checkpoint) {
    const fs::path request = write_restore_request(checkpoint);
    const fs::path script = scratch / "agent.sh";
    std::ofstream(script) << fmt::format(
        "#!/bin/sh\n"
        "echo \"${}\" >> '{}'\n"
        "if [ ! -e '{}' ]; then\n"
        "  curl -s --max-time 60 -o '{}.part' -H \"Authorization: Bearer ${}\" -H 'Content-Type: application/json' "
        "--data-binary @'{}' 'http://127.0.0.1:{}/mcp'\n"
        "  mv '{}.part' '{}'\n"
        "fi\n"
        "exec sleep 600\n",
        mcp_auth::kTokenEnvVar, starts.string(), answer.string(), answer.string(), mcp_auth::kTokenEnvVar,
        request.string(), server->port(), answer.string(), answer.string());
    spawn(kRemoteSessionId, script);
  }

  // The session's own agent, which only notes each of its starts.
  void start_idle_agent() {
    const fs::path script = scratch / "idle_agent.sh";
    std::ofstream(script) << fmt::format("#!/bin/sh\necho \"${}\" >> '{}'\nexec sleep 600\n", mcp_auth::kTokenEnvVar,
                                         starts.string());
    spawn(kRemoteSessionId, script);
  }

  // A guest agent of the session in `terminal_id` that notes its starts in
  // guest_starts and asks for the restore on its first one. curl writes the
  // answer as it arrives, before it lets the connection go.
  void start_guest_restoring(const std::string& terminal_id, const std::string& checkpoint) {
    const fs::path request = write_restore_request(checkpoint);
    const fs::path script = scratch / "guest.sh";
    std::ofstream(script) << fmt::format(
        "#!/bin/sh\n"
        "echo \"${}\" >> '{}'\n"
        "if [ ! -e '{}' ]; then\n"
        "  curl -s --max-time 60 -o '{}' -H \"Authorization: Bearer ${}\" -H 'Content-Type: application/json' "
        "--data-binary @'{}' 'http://127.0.0.1:{}/mcp'\n"
        "fi\n"
        "exec sleep 600\n",
        mcp_auth::kTokenEnvVar, guest_starts.string(), answer.string(), answer.string(), mcp_auth::kTokenEnvVar,
        request.string(), server->port());
    spawn(terminal_id, script);
  }

  // The tools/call result the agent received.
  json::Value result() const {
    const auto reply = json::parse(read_text(answer));
    if (!reply || reply->find("result") == nullptr) {
      ADD_FAILURE() << read_text(answer);
      return json::Value(json::Object{});
    }
    return *reply->find("result");
  }

  RemoteSession s;
  app::AppState& state = s.state();
  std::shared_ptr<terminal::PtyManager> terminals = std::make_shared<terminal::PtyManager>();
  std::shared_ptr<McpServer> server;
  const fs::path scratch = s.env_.root() / "agent";
  const fs::path starts = scratch / "starts.txt";
  const fs::path guest_starts = scratch / "guest_starts.txt";
  const fs::path answer = scratch / "answer.json";
};

std::string text_of(const json::Value& result) {
  return result.find("content")->as_array().at(0).find("text")->as_string();
}

TEST_F(RunningAgent, AnAgentRestoringItsOwnSessionIsAnsweredThenStartedAgain) {
  const auto first = s.checkpoint("a.txt", "first\n", "first");
  s.checkpoint("a.txt", "second\n", "second");
  start_agent_restoring(first);

  // Answered first, then stopped, then started again with a new token.
  ASSERT_TRUE(wait_for([&] { return lines_of(starts).size() >= 2 && terminals->contains(kRemoteSessionId); }))
      << "starts: " << read_text(starts) << "\nanswer: " << read_text(answer);
  const auto answered = result();
  EXPECT_EQ(answered.find("isError"), nullptr) << read_text(answer);
  EXPECT_TRUE(text_of(answered).starts_with("Restoring session to checkpoint " + first +
                                            ". Your terminal is stopped now, and the agent is started again in the "
                                            "restored worktree"))
      << text_of(answered);
  EXPECT_EQ(substrate::testing::read_file(s.worktree / "a.txt"), "first\n");
  const auto tokens = lines_of(starts);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_FALSE(mcp_auth::session_tokens().lookup(tokens[0]));
  const auto holder = mcp_auth::session_tokens().lookup(tokens[1]);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->session_id, kRemoteSessionId);
  const auto names = s.recorder->names_until("session:checkpoint_restored");
  EXPECT_NE(std::ranges::find(names, "session:restore_complete"), names.end());
  EXPECT_NE(std::ranges::find(names, "session:checkpoint_restored"), names.end());
}

// A guest agent of the session that restores it: the restore stops every
// terminal of the session, the guest's too, so the guest is answered before
// its terminal is stopped, whether the session's own agent runs or not, and
// is told that its terminal is not started again (only the session's own
// agent is, when it ran).
struct GuestRestore {
  const char* name;
  bool agent_runs;
  const char* answer;  // {} stands for the checkpoint
};

class GuestRestoring : public RunningAgent, public ::testing::WithParamInterface<GuestRestore> {};

TEST_P(GuestRestoring, IsAnsweredBeforeItsTerminalStopsAndToldItIsNotStartedAgain) {
  const auto first = s.checkpoint("a.txt", "first\n", "first");
  s.checkpoint("a.txt", "second\n", "second");
  const std::string guest = std::string(kRemoteSessionId) + "::guest:g1";
  if (GetParam().agent_runs) start_idle_agent();
  start_guest_restoring(guest, first);

  // The restore has run and stopped the guest (and the own agent has been
  // started again, when it ran).
  ASSERT_TRUE(wait_for([&] {
    const auto events = s.recorder->all();
    return std::ranges::any_of(events, [](const SentEvent& e) { return e.name == "session:checkpoint_restored"; }) &&
           !terminals->running_or_starting(guest) &&
           (!GetParam().agent_runs || (lines_of(starts).size() >= 2 && terminals->contains(kRemoteSessionId)));
  })) << "guest starts: " << read_text(guest_starts) << "\nstarts: " << read_text(starts);
  EXPECT_EQ(substrate::testing::read_file(s.worktree / "a.txt"), "first\n");

  ASSERT_TRUE(fs::exists(answer)) << "the guest was stopped before it was answered";
  const auto answered = result();
  EXPECT_EQ(answered.find("isError"), nullptr) << read_text(answer);
  EXPECT_EQ(text_of(answered), fmt::format(fmt::runtime(GetParam().answer), first));

  // The guest is not started again; the own agent is exactly when it ran.
  EXPECT_EQ(lines_of(guest_starts).size(), 1u);
  EXPECT_FALSE(terminals->contains(guest));
  EXPECT_EQ(lines_of(starts).size(), GetParam().agent_runs ? 2u : 0u);
  EXPECT_EQ(terminals->contains(kRemoteSessionId), GetParam().agent_runs);
}

INSTANTIATE_TEST_SUITE_P(
    RunningAgent, GuestRestoring,
    ::testing::Values(
        GuestRestore{"OwnAgentStopped", false,
                     "Restoring session to checkpoint {}. Your terminal, a guest agent's, is stopped now and is not "
                     "started again: the restore stops every terminal of the session. The workspace, the session's "
                     "agent history, and the recording go back to that point. Any uncommitted work is auto-saved as a "
                     "WIP tip in the timeline. If the target is itself a WIP, it is consumed. Do not call further "
                     "tools in this turn."},
        GuestRestore{"OwnAgentRunning", true,
                     "Restoring session to checkpoint {}. Your terminal, a guest agent's, is stopped now and is not "
                     "started again: the restore stops every terminal of the session, and only the session's own "
                     "agent is started again in the restored worktree. The workspace, the session's agent history, "
                     "and the recording go back to that point. Any uncommitted work is auto-saved as a WIP tip in the "
                     "timeline. If the target is itself a WIP, it is consumed. Do not call further tools in this "
                     "turn."}),
    [](const ::testing::TestParamInfo<GuestRestore>& info) { return std::string(info.param.name); });

// What the restore itself would refuse or stop at is answered before
// anything is stopped: the agent keeps running, and is never told that it
// restored.
struct HeldRestore {
  const char* name;
  void (*prepare)(RemoteSession&);
  bool is_error;
  const char* answer;  // {} stands for the checkpoint
};

class RestoreHeldBack : public RunningAgent, public ::testing::WithParamInterface<HeldRestore> {};

TEST_P(RestoreHeldBack, IsAnsweredAndStopsNothing) {
  const auto first = s.checkpoint("a.txt", "first\n", "first");
  s.checkpoint("a.txt", "second\n", "second");
  GetParam().prepare(s);
  start_agent_restoring(first);

  ASSERT_TRUE(wait_for([&] { return fs::exists(answer); })) << "starts: " << read_text(starts);
  const auto answered = result();
  const auto* is_error = answered.find("isError");
  EXPECT_EQ(is_error != nullptr && is_error->as_bool(), GetParam().is_error) << read_text(answer);
  EXPECT_EQ(text_of(answered), fmt::format(fmt::runtime(GetParam().answer), first));
  EXPECT_EQ(lines_of(starts).size(), 1u);
  EXPECT_TRUE(terminals->running_or_starting(kRemoteSessionId));
  EXPECT_EQ(substrate::testing::read_file(s.worktree / "a.txt"), "second\n");
  for (const auto& event : s.recorder->all()) EXPECT_NE(event.name, "session:restore_started");
}

INSTANTIATE_TEST_SUITE_P(
    RunningAgent, RestoreHeldBack,
    ::testing::Values(
        HeldRestore{"MergeInProgress",
                    [](RemoteSession& s) {
                      const fs::path git_dir = s.git({"rev-parse", "--absolute-git-dir"});
                      std::ofstream(git_dir / "MERGE_HEAD") << s.git({"rev-parse", "HEAD"}) << "\n";
                    },
                    true,
                    "restore_checkpoint failed: Invalid operation: A merge is in progress in the session's worktree: "
                    "complete or abort it before restoring a checkpoint."},
        HeldRestore{"BaseMovedOn",
                    [](RemoteSession& s) {
                      quaverlin::testing::run_git(
                          s.project.bare, {"fast-import", "--quiet"},
                          "commit refs/heads/main\ncommitter U <u@example.test> 1700000000 +0000\ndata 9\n"
                          "upstream\nfrom refs/heads/main^0\nM 100644 inline upstream.txt\ndata 9\nupstream\n\n");
                    },
                    false,
                    "Update from base is required before checkpoint {} can be restored. Ask the user to run Update "
                    "from base in the app, then call `restore_checkpoint` for the same checkpoint again."}),
    [](const ::testing::TestParamInfo<HeldRestore>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quaverlin::mcp::testing
