/*
 * Registers Quaverlin's MCP server in real settings files under a temporary home, once while a
 * second process holds an instance lock and once with files that carry comments. That second
 * process is the same test binary: start_other_copy launches it with an environment variable set,
 * and a static initializer takes over before any test can run and never returns. The two talk over
 * pipes: the port comes up through standard output, and closing standard input tells the child to
 * end. The published port is shared by the whole process, so each test holds a PublishedPort while
 * it runs.
 */
#include "agent_configs/mcp_registration.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_configs/agent_paths.hpp"
#include "agent_configs/auto_approval.hpp"
#include "agent_configs/json_text_edit.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "mcp_auth/server_address.hpp"
#include "paths/paths.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::agent_configs {
namespace {

namespace fs = std::filesystem;

using quaverlin::testing::read_file;

// Started again with QUAVERLIN_TEST_OTHER_COPY naming a folder, this program
// stands in for another running copy: it holds its instance lock there and a
// port on 127.0.0.1, prints the port, and ends when its standard input closes.
[[maybe_unused]] const bool kOtherCopy = [] {
  // Without the variable this is an ordinary test run and the initializer returns at once. With
  // it, each path below ends in _exit, so the child never gets as far as running tests.
  const char* folder = std::getenv("QUAVERLIN_TEST_OTHER_COPY");
  if (folder == nullptr) return false;
  const auto lock = fs::path(folder) / paths::kInstanceLockFileName;
  const int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The descriptor is never closed, so the lock lasts exactly as long as the process. LOCK_NB
  // makes a folder that is already locked end the child with code 3 instead of leaving the parent
  // waiting for a port.
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel pick a free one; getsockname then reads back which
  // one it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::_exit(4);
  }
  // Written straight to descriptor 1, because _exit flushes no stream buffers. The newline is what
  // ends the parent's read loop.
  const std::string line = std::to_string(ntohs(address.sin_port)) + "\n";
  (void)!::write(1, line.data(), line.size());
  // The bytes themselves are ignored. The loop ends at end of input, which also comes when the
  // parent dies, so a crashed test leaves no child behind holding the lock.
  char c = 0;
  while (::read(0, &c, 1) > 0) {
  }
  ::_exit(0);
}();

// The child lives until the standard input pipe held in here is closed, so this object must
// outlast every check that needs the other copy running.
struct OtherCopy {
  platform::ChildProcess child;
  std::uint16_t port;
};

// Returns only after the port line has arrived. The child prints it after locking, binding and
// listening, so all three are in place by then and no sleep or retry is needed.
OtherCopy start_other_copy(const fs::path& data) {
  platform::ProcessSpec spec;
  // The link names the running test binary, whatever the current folder or the name it was started
  // under.
  spec.program = fs::read_symlink("/proc/self/exe").string();
  spec.env = {{"QUAVERLIN_TEST_OTHER_COPY", data.string()}};
  auto child = platform::ChildProcess::spawn(
      spec, platform::ChildStdio{platform::Stdio::pipe(), platform::Stdio::pipe(), platform::Stdio::inherit()});
  if (!child) throw std::runtime_error(child.error().display());
  std::string line;
  // Read byte by byte up to the newline. A child that exits early closes its end, read returns 0,
  // the line stays empty and the check below throws.
  char c = 0;
  while (::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  if (line.empty()) throw std::runtime_error("the other copy printed no port");
  return OtherCopy{std::move(*child), static_cast<std::uint16_t>(std::stoi(line))};
}

// Publishes a port for one scope and sets it back to 0 on leaving, also when a failed ASSERT
// returns early, so no port leaks into the next test.
struct PublishedPort {
  explicit PublishedPort(std::uint16_t port) { mcp_auth::publish_mcp_server_port(port); }
  ~PublishedPort() { mcp_auth::publish_mcp_server_port(0); }
};

// Compares the start of each note only, so more text may follow. The pid ties the note to one
// particular process, not just to some other copy.
bool has_note_naming(std::string_view agent_type, std::uint32_t pid) {
  const auto notes = mcp_auth::mcp_server_notes();
  return std::ranges::any_of(notes, [&](const std::string& note) {
    return note.starts_with(fmt::format("The Quaverlin MCP registration of {} names the server of another running "
                                        "Quaverlin (process {}), so {} agents started here cannot use this copy's tools.",
                                        agent_type, pid, agent_type));
  });
}

// A registration that names another running copy's server is left to it,
// and the server's status says so: this copy's agents cannot use its tools.
// Once that copy is gone, the registration is this copy's again and the
// note goes.
TEST(McpRegistration, ARegistrationLeftToAnotherRunningCopyIsNotedForTheStatus) {
  quaverlin::testing::TempDir temp;
  // Home and config folders point into the temporary folder, so the settings of whoever runs the
  // tests are neither read nor changed. GEMINI_CLI_HOME is unset to keep a value from the caller's
  // shell out of it.
  quaverlin::testing::ScopedEnv env("HOME", (temp / "home").string());
  env.set("XDG_CONFIG_HOME", (temp / "config").string());
  env.set("GEMINI_CLI_HOME", std::nullopt);
  // The test opens no listener on this port; publishing it is enough to give this copy a URL of
  // its own.
  const PublishedPort port(47913);
  const std::string ours = mcp_auth::mcp_server_url(47913);
  auto other = start_other_copy(temp.path());
  const std::string theirs = mcp_auth::mcp_server_url(other.port);
  const fs::path opencode = opencode_config_path().value();
  const fs::path gemini = gemini_settings_path().value();
  fs::create_directories(opencode.parent_path());
  fs::create_directories(gemini.parent_path());
  // Both files start out naming the other copy's server, each under its CLI's own key: mcp for
  // OpenCode, mcpServers for Gemini.
  std::ofstream(opencode) << json::to_string(json::Object{{"mcp", json::Object{{"quaverlin", opencode_mcp_entry(theirs)}}}});
  std::ofstream(gemini) << json::to_string(json::Object{{"mcpServers", json::Object{{"quaverlin", gemini_mcp_entry(theirs)}}}});
  struct Case {
    const char* agent_type;
    fs::path file;
  };
  const Case cases[] = {{"opencode", opencode}, {"gemini-cli", gemini}};
  const auto pid = static_cast<std::uint32_t>(other.child.pid());

  // Leaving the entry alone counts as success: the call returns a value, the foreign URL stays in
  // the file, and only the note tells what happened.
  for (const auto& c : cases) {
    auto registered = ensure_agent_mcp_config(c.agent_type, c.agent_type);
    ASSERT_TRUE(registered) << c.agent_type << ": " << registered.error().display();
    EXPECT_NE(read_file(c.file).find(theirs), std::string::npos) << c.agent_type;
    EXPECT_TRUE(has_note_naming(c.agent_type, pid)) << c.agent_type;
  }

  // Ends the child's read loop. The wait has to come before the second round, since the lock and
  // the port are held until the process is really gone.
  other.child.stdin_pipe().reset();
  ASSERT_TRUE(other.child.wait());
  // The same calls now replace the URL and drop the note of that agent type; once both have run,
  // no note may be left.
  for (const auto& c : cases) {
    auto registered = ensure_agent_mcp_config(c.agent_type, c.agent_type);
    ASSERT_TRUE(registered) << c.agent_type << ": " << registered.error().display();
    EXPECT_NE(read_file(c.file).find(ours), std::string::npos) << c.agent_type;
    EXPECT_FALSE(has_note_naming(c.agent_type, pid)) << c.agent_type;
  }
  EXPECT_TRUE(mcp_auth::mcp_server_notes().empty());
}

// Settings files the user keeps with comments (and OpenCode's with a trailing
// comma, as OpenCode writes them itself) get our server and its
// auto-approval; the comments and the user's own settings stay. The pinned
// OpenCode CLI then reads our server from the file.
TEST(McpRegistration, CommentedOpenCodeAndGeminiSettingsGetTheServerAndKeepTheirComments) {
  quaverlin::testing::TempDir temp;
  quaverlin::testing::ScopedEnv env("HOME", (temp / "home").string());
  env.set("XDG_CONFIG_HOME", (temp / "config").string());
  env.set("GEMINI_CLI_HOME", std::nullopt);
  const PublishedPort port(47913);
  const std::string url = mcp_auth::mcp_server_url(47913);
  const fs::path opencode = opencode_config_path().value();
  const fs::path gemini = gemini_settings_path().value();
  fs::create_directories(opencode.parent_path());
  fs::create_directories(gemini.parent_path());
  std::ofstream(opencode) << "{\n  // mine\n  \"theme\": \"x\",\n}\n";
  std::ofstream(gemini) << "{\n  /* mine */\n  \"theme\": \"x\" // dark\n}\n";

  // Approval comes second because for Gemini it is a member of the server entry that registration
  // has just written.
  for (const char* agent_type : {"opencode", "gemini-cli"}) {
    auto registered = ensure_agent_mcp_config(agent_type, agent_type);
    ASSERT_TRUE(registered) << agent_type << ": " << registered.error().display();
    auto approved = enable_tool_auto_approval(agent_type);
    ASSERT_TRUE(approved) << agent_type << ": " << approved.error().display();
  }
  const std::string opencode_text = read_file(opencode);
  EXPECT_TRUE(opencode_text.starts_with("{\n  // mine\n  \"theme\": \"x\",\n")) << opencode_text;
  auto opencode_settings = JsonTextEdit::parse(opencode_text, JsonSyntax::with_comments);
  ASSERT_TRUE(opencode_settings) << opencode_text;
  EXPECT_EQ(opencode_settings->value().find("theme")->as_string(), "x");
  // The whole entry is compared, not just its URL. OpenCode's approval lives elsewhere, as a
  // permission rule whose pattern covers the tools named after the server.
  EXPECT_EQ(*opencode_settings->value().find("mcp")->find("quaverlin"), opencode_mcp_entry(url));
  EXPECT_EQ(opencode_settings->value().find("permission")->find("quaverlin_*")->as_string(), "allow");

  const std::string gemini_text = read_file(gemini);
  // The new comma goes directly after the value: "x" // dark becomes "x", // dark. At the end of
  // the line it would be part of the comment, and the next member would make the file invalid.
  EXPECT_TRUE(gemini_text.starts_with("{\n  /* mine */\n  \"theme\": \"x\", // dark\n")) << gemini_text;
  auto gemini_settings = JsonTextEdit::parse(gemini_text, JsonSyntax::with_comments);
  ASSERT_TRUE(gemini_settings) << gemini_text;
  // Builds the expected entry from the registered one plus trust, so the comparison also shows
  // that approval changed nothing else in it.
  json::Value entry = gemini_mcp_entry(url);
  entry.as_object().insert_or_assign("trust", true);
  EXPECT_EQ(*gemini_settings->value().find("mcpServers")->find("quaverlin"), entry);

  const fs::path cli =
      fs::path(AGENT_CLIS_DIR) / "node_modules" / "opencode-linux-x64" / "bin" / "opencode";
  // The edits have all been checked by now; without the CLI only the reading back is skipped.
  if (!fs::exists(cli)) GTEST_SKIP() << "agent CLIs not installed; run scripts/install-deps.sh";
  platform::ProcessSpec spec;
  spec.program = cli.string();
  spec.args = {"debug", "config"};
  spec.cwd = temp.path();
  // An empty environment keeps the caller's OPENCODE_ and XDG_ variables from adding settings, so
  // a server in the output must come from the file under temp. The XDG folders keep what the CLI
  // writes in there too.
  spec.env_clear = true;
  spec.env = {{"PATH", "/usr/bin:/bin"},
              {"HOME", (temp / "home").string()},
              {"XDG_CONFIG_HOME", (temp / "config").string()},
              {"XDG_DATA_HOME", (temp / "data").string()},
              {"XDG_STATE_HOME", (temp / "state").string()},
              {"XDG_CACHE_HOME", (temp / "cache").string()},
              {"OPENCODE_DISABLE_PROJECT_CONFIG", "1"}};
  spec.timeout = std::chrono::seconds(60);
  const auto run = platform::run_process(spec);
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_TRUE(run->success()) << run->stderr_text;
  const auto config = json::parse(run->stdout_text);
  ASSERT_TRUE(config) << run->stdout_text;
  // A missing mcp section becomes a null pointer, so the ASSERT fails and shows the CLI's output
  // instead of the test crashing.
  const json::Value* server = config->find("mcp") != nullptr ? config->find("mcp")->find("quaverlin") : nullptr;
  ASSERT_NE(server, nullptr) << run->stdout_text;
  EXPECT_EQ(server->find("url")->as_string(), url);
}

}  // namespace
}  // namespace quaverlin::agent_configs
