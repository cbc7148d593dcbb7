// The real program runs a session's terminal whose commands start servers
// that detach from it in each of the usual ways (setsid, Node's detached
// spawn, nohup with setsid); however the session's life ends (the session
// deleted, its project deleted with its files, the program stopped or
// killed), none of those servers is left running or holding its port.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "prepared_program.hpp"
#include "program_fixture.hpp"
#include "support/file_text.hpp"

namespace quaverlin::application {
namespace {

using namespace std::chrono_literals;
using testing::alive;
using testing::gone_within;
using testing::kSessionId;
using testing::PreparedProgram;

// A server on a port of the kernel's choosing that appends the port to
// "<file>.ports", then its pid to the file its argument names ("pids" by
// default), once it listens. A port drawn by the test and bound only later
// by the server could be taken meanwhile on a busy machine.
constexpr std::string_view kServer =
    "const fs = require('fs'), out = process.argv[1] || 'pids';"
    "const server = require('net').createServer(() => {}).listen(0, '127.0.0.1', () => {"
    " fs.appendFileSync(out + '.ports', server.address().port + '\\n');"
    " fs.appendFileSync(out, process.pid + '\\n'); })";

// The three detached forms, then a fourth that also clears its environment
// (so it carries no tag) and writes its pid to "bare-pid".
std::string terminal_script() {
  const std::string node_detached =
      "require(\"child_process\").spawn(process.execPath, [\"-e\", process.env.SERVER], "
      "{detached: true, stdio: \"ignore\"}).unref()";
  return "export SERVER=\"$(cat server.js)\"; "
         "setsid node -e \"$SERVER\" & "
         "node -e '" + node_detached + "'; "
         "nohup setsid node -e \"$SERVER\" >/dev/null 2>&1 & "
         "env -i \"$(command -v setsid)\" \"$(command -v node)\" -e \"$SERVER\" bare-pid & "
         "exec cat";
}

// The ports the servers that wrote to `file` listen on.
std::vector<std::uint16_t> ports_of(const std::filesystem::path& file) {
  std::istringstream lines(quaverlin::testing::read_file(file.string() + ".ports"));
  std::vector<std::uint16_t> ports;
  for (std::uint16_t port = 0; lines >> port;) ports.push_back(port);
  return ports;
}

bool port_open(std::uint16_t port) {
  auto out = platform::run_process(
      {.program = "node",
       .args = {"-e", "require('net').connect(+process.argv[1], '127.0.0.1').on('connect', () => process.exit(0))"
                      ".on('error', () => process.exit(1))",
                std::to_string(port)},
       .timeout = std::chrono::seconds(20)});
  return out && out->success();
}

// Whether a process started in `folder` (or below it) listens on `port`.
// Once a server has ended, its port is the kernel's to hand out again: on a
// busy machine another test's server, listening on a port of the kernel's
// choosing, may get it at once, so an open port alone says nothing of ours.
// Ours ran in this test's worktree; the others in theirs.
bool held_from(std::uint16_t port, const std::filesystem::path& folder) {
  std::vector<std::string> sockets;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) sockets.push_back("socket:[" + inode + "]");
  }
  if (sockets.empty()) return false;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    bool holds = false;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", ec)) {
      const auto target = std::filesystem::read_symlink(fd.path(), ec);
      if (!ec && std::ranges::find(sockets, target.string()) != sockets.end()) holds = true;
    }
    if (!holds) continue;
    // The folder may be gone: the link then names it with " (deleted)".
    const auto cwd = std::filesystem::read_symlink(process.path() / "cwd", ec).string();
    const auto root = folder.string();
    if (!ec && (cwd == root || cwd.starts_with(root + "/") || cwd.starts_with(root + " (deleted)"))) return true;
  }
  return false;
}

enum class Ending { session_delete, project_delete, program_stop, program_sigkill };

using EndingCase = testing::NamedEnding<Ending>;

class DetachedProcessSurvival : public ::testing::TestWithParam<EndingCase> {};

TEST_P(DetachedProcessSurvival, NoDetachedServerOutlivesItsSession) {
  PreparedProgram prepared;
  std::ofstream(prepared.worktree / "server.js") << kServer;
  testing::RunningProgram program;
  ASSERT_TRUE(program.wait_for("quaverlin: ready", 60s)) << program.stderr_text();

  std::string script;
  json::write_quoted(script, terminal_script());
  std::string cwd;
  json::write_quoted(cwd, prepared.worktree.string());
  const auto spawned = prepared.call("pty_spawn", std::string(R"({"session_id":")") + kSessionId +
                                                      R"(","command":"/bin/sh","args":["-c",)" + script +
                                                      R"(],"cwd":)" + cwd + R"(,"cols":80,"rows":24})");
  ASSERT_EQ(spawned.as_array().size(), 2U) << json::to_string(spawned);
  ASSERT_NE(spawned.as_array()[1].find("result"), nullptr) << json::to_string(spawned);

  // Each server writes its pid where the prepared session's command would.
  const auto pids = prepared.command_pids();
  ASSERT_EQ(pids.size(), 3U) << program.stderr_text();
  pid_t bare = 0;
  for (const auto end = std::chrono::steady_clock::now() + 30s; bare == 0 && std::chrono::steady_clock::now() < end;) {
    std::istringstream(quaverlin::testing::read_file(prepared.worktree / "bare-pid")) >> bare;
    if (bare == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(bare, 0) << program.stderr_text();
  const auto servers = testing::identities_of(pids);
  const auto bare_server = testing::identity_of(bare);
  const auto ports = ports_of(prepared.worktree / "pids");
  const auto bare_ports = ports_of(prepared.worktree / "bare-pid");
  ASSERT_EQ(ports.size(), 3U);
  ASSERT_EQ(bare_ports.size(), 1U);
  // The worktree as the servers' own working folder names it.
  const auto worktree = std::filesystem::canonical(prepared.worktree);
  for (const auto port : ports) {
    EXPECT_TRUE(port_open(port)) << port;
    EXPECT_TRUE(held_from(port, worktree)) << port;
  }
  EXPECT_TRUE(port_open(bare_ports[0])) << bare_ports[0];
  EXPECT_TRUE(held_from(bare_ports[0], worktree)) << bare_ports[0];

  switch (GetParam().ending) {
    case Ending::session_delete: {
      const auto deleted = prepared.call(
          "delete_session", std::string(R"({"session_id":")") + kSessionId + R"(","delete_remote_branch":false})");
      ASSERT_EQ(deleted.as_array().size(), 2U);
      EXPECT_NE(deleted.as_array()[1].find("result"), nullptr) << json::to_string(deleted);
      break;
    }
    case Ending::project_delete: {
      const auto deleted = prepared.call("delete_project_with_cleanup", R"({"project_id":")" + prepared.project_id +
                                                                            R"(","delete_files":true})");
      ASSERT_EQ(deleted.as_array().size(), 2U);
      EXPECT_NE(deleted.as_array()[1].find("result"), nullptr) << json::to_string(deleted);
      break;
    }
    case Ending::program_stop: {
      auto status = program.stop(SIGTERM);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->success()) << program.stderr_text();
      break;
    }
    case Ending::program_sigkill:
      ASSERT_TRUE(program.stop(SIGKILL).has_value());
      break;
  }
  for (const auto& server : servers) {
    EXPECT_TRUE(gone_within(server, 10s)) << "server " << server.pid << " survived\n" << program.stderr_text();
  }
  for (const auto port : ports) EXPECT_FALSE(held_from(port, worktree)) << "port " << port << " is still held";
  // The one without a tag is found by its parent, which a killed program
  // cannot do any more: only the program's own ends reach it.
  if (GetParam().ending == Ending::program_sigkill) {
    if (alive(bare_server)) ::kill(bare, SIGKILL);
  } else {
    EXPECT_TRUE(gone_within(bare_server, 10s)) << "the server without a tag survived";
    EXPECT_FALSE(held_from(bare_ports[0], worktree)) << "port " << bare_ports[0] << " is still held";
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, DetachedProcessSurvival,
                         ::testing::Values(EndingCase{"SessionDelete", Ending::session_delete},
                                           EndingCase{"ProjectDelete", Ending::project_delete},
                                           EndingCase{"ProgramStop", Ending::program_stop},
                                           EndingCase{"ProgramSigkill", Ending::program_sigkill}),
                         testing::ending_name);

}  // namespace
}  // namespace quaverlin::application
