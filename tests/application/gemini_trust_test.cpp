// A Gemini CLI session whose project's code may run has its worktree entered
// in Gemini CLI's own trusted-folders file, so the real CLI uses our MCP
// server there (an untrusted folder has every server disabled and opens on
// the trust dialog); a project whose code may not run gets no such entry.

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent_configs/gemini_trusted_folders.hpp"
#include "agent_configs/mcp_registration.hpp"
#include "application/application_wiring.hpp"
#include "mcp/server.hpp"
#include "mcp_auth/server_address.hpp"
#include "platform/process.hpp"
#include "session_commands/session_remote_fixture.hpp"
#include "session_registry/code_consent.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::application {
namespace {

namespace fs = std::filesystem;
using session_commands::testing::result_of;
using session_commands::testing::SessionRemote;
using session_commands::testing::text;
using web_remote::json_string;

// Runs the same session start twice, once with the project's code allowed and once not, and
// expects opposite results from three witnesses: the trusted-folders file, the application's own
// record of the folders it trusted, and the real CLI's server listing. Each round builds its own
// fixture and home folder, so no entry carries over. The MCP server must be running and its port
// published before the CLI's configuration is written and the terminal is spawned.
TEST(GeminiTrust, TheWorktreeIsTrustedExactlyWhenTheProjectsCodeMayRun) {
  const fs::path gemini = fs::path(AGENT_CLIS_DIR) / "node_modules" / ".bin" / "gemini";
  if (!fs::exists(gemini)) GTEST_SKIP() << "agent CLIs not installed; run scripts/install-deps.sh";
  for (const bool code_allowed : {true, false}) {
    SCOPED_TRACE(code_allowed ? "code allowed" : "code not allowed");
    SessionRemote fx;
    const fs::path home = fx.remote.app.env().root() / "agent-home";
    fs::create_directories(home);
    quaverlin::testing::ScopedEnv env("HOME", home.string());
    // Either variable, if set on the developer's machine, would point the CLI away from the
    // .gemini folder under the temporary HOME that is read below.
    env.set("GEMINI_CLI_HOME", std::nullopt);
    env.set("GEMINI_CLI_TRUSTED_FOLDERS_PATH", std::nullopt);
    install_application_slots(fx.state(), fx.remote.app.env().data_dir());
    fx.state().publish_sessions(fx.manager);
    // The only difference between the two rounds; without this consent the project's code may not
    // run.
    if (code_allowed) {
      auto db = fx.state().db().get();
      ASSERT_TRUE(db && session_registry::allow_project_code_for_created_project(*db, fx.project_id));
    }
    // Port 0 lets the system choose a free port, so the real number is read back from the server
    // and published.
    auto server = mcp::McpServer::start(fx.state(), {.port = 0});
    ASSERT_TRUE(server) << server.error().display();
    mcp_auth::publish_mcp_server_port((*server)->port());
    ASSERT_TRUE(agent_configs::ensure_agent_mcp_config("gemini-cli", gemini.string()));

    const auto created = fx.run(fx.create_step()).as_array();
    const std::string id = result_of(created.at(1)).find("id")->as_string();
    const fs::path worktree = fx.worktree_of(id);
    // The agent type is gemini-cli but the command is /bin/cat, so an entry in the file comes from
    // the application's spawn path and not from the CLI.
    const std::string spawn = R"({"session_id":)" + json_string(id) + R"(,"command":"/bin/cat","args":[],"cwd":)" +
                              json_string(worktree.string()) + R"(,"agent_type":"gemini-cli","cols":80,"rows":24})";
    auto started = fx.run(SessionRemote::request("pty_spawn", spawn)).as_array();
    ASSERT_EQ(started.at(1).find("error"), nullptr) << text(started.at(1));

    const std::string trusted = quaverlin::testing::read_file(home / ".gemini" / "trustedFolders.json");
    // The canonical path is compared because the temporary folder may be reached through a
    // symbolic link. For /tmp/wt the entry reads "/tmp/wt": "TRUST_FOLDER".
    const std::string entry = json_string(fs::canonical(worktree).string()) + ": \"TRUST_FOLDER\"";
    EXPECT_EQ(trusted.find(entry) != std::string::npos, code_allowed) << trusted;
    const auto listed = agent_configs::gemini_folders_we_trusted();
    EXPECT_EQ(std::find(listed.folders.begin(), listed.folders.end(), fs::canonical(worktree).string()) !=
                  listed.folders.end(),
              code_allowed);

    // The CLI's own listing in the worktree, from the file alone.
    auto out = platform::run_process({.program = gemini.string(),
                                      .args = {"mcp", "list"},
                                      .cwd = worktree,
                                      .env_remove = {"GEMINI_CLI_TRUST_WORKSPACE"},
                                      .timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(out);
    const std::string listing = out->stdout_text + out->stderr_text;
    // Both output streams are searched, so it does not matter which one the CLI lists on.
    EXPECT_EQ(listing.find("Disabled") == std::string::npos, code_allowed) << listing;
    fx.state().terminals()->shutdown_all();
    // The published port outlives the fixture, so it is reset before the next round starts a
    // server of its own.
    mcp_auth::publish_mcp_server_port(0);
    (*server)->stop();
  }
}

}  // namespace
}  // namespace quaverlin::application
