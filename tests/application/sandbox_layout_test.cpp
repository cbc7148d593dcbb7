// Wherever the user puts the program's folders (all in the home, its home
// and data folder beside the user's home, the data under an XDG_DATA_HOME
// elsewhere), a sandboxed session sees none of the database, the local
// authority's private key, another session's worktree or the settings; its
// own worktree stays writable. The folders lie outside /tmp, which the
// sandbox hides whatever it holds.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application/application_wiring.hpp"
#include "application/command_table.hpp"
#include "application/environment_wiring.hpp"
#include "json/parse.hpp"
#include "paths/paths.hpp"
#include "sandbox/launch.hpp"
#include "support/outside_folder.hpp"
#include "support/scoped_env.hpp"
#include "terminal/pty_manager.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::application {
namespace {

namespace fs = std::filesystem;
using web_remote::json_string;

// One placement of the program's folders. The name becomes the end of the test's name, so it may
// hold only letters, digits and underscores.
struct Layout {
  const char* name;
  // Relative to the layout's own folder; none: unset.
  std::optional<std::string> quaverlin_home;
  // When this is unset but xdg_data_home is given, as in XdgFoldersElsewhere, the data folder has
  // to be found through the XDG variable.
  std::optional<std::string> data_dir;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> xdg_config_home;
};

// Creates the missing parent folders first, as an ofstream does not. The temporary stream closes
// at the end of its statement, so the text is in the file before a sandbox starts.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class SandboxLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(SandboxLayout, TheSandboxHidesTheProgramsFoldersWhereverTheyLie) {
  if (!sandbox::probe_sandbox_capability().available) GTEST_SKIP() << "the sandbox is not available here";
  const quaverlin::testing::OutsideFolder outside("layout");
  const auto& base = outside.path();
  if (!base) GTEST_SKIP() << "/var/tmp is not writable here";

  // Built before the variables change, so its own set-up runs with the ordinary ones. The outside
  // folder is declared earlier still and therefore goes last, after the fixture that used it.
  web_remote::ServerFixture f;
  auto& state = f.app.state();
  quaverlin::testing::ScopedEnv env;
  env.set("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
  const Layout& layout = GetParam();
  // Turns quaverlin-data into the full path below the layout's folder and passes nullopt on, which
  // unsets the variable instead of setting it to an empty text.
  auto at = [&](const std::optional<std::string>& relative) -> std::optional<std::string> {
    if (!relative) return std::nullopt;
    return (*base / *relative).string();
  };
  fs::create_directories(*base / "home");
  env.set("HOME", (*base / "home").string());
  env.set("QUAVERLIN_HOME", at(layout.quaverlin_home));
  env.set("QUAVERLIN_DATA_DIR", at(layout.data_dir));
  env.set("XDG_DATA_HOME", at(layout.xdg_data_home));
  env.set("XDG_CONFIG_HOME", at(layout.xdg_config_home));
  // Asked of the program's own path functions after the variables are set, so the secrets are put
  // where the program itself would keep them.
  const fs::path home = paths::quaverlin_home_dir();
  const fs::path data = paths::resolve_data_dir().value();
  const fs::path settings = paths::settings_dir().value();
  // These must stop the test at once: with a path outside the base, the writes below would
  // overwrite the user's real database and settings.
  ASSERT_TRUE(home.string().starts_with(base->string())) << home;
  ASSERT_TRUE(data.string().starts_with(base->string())) << data;

  // The session starts in this folder, so it has to exist before the spawn.
  const fs::path own = home / "w" / "own00001";
  fs::create_directories(own);
  const std::pair<const char*, fs::path> secrets[] = {
      {"database", data / "quaverlin.db"},
      {"ca-key", data / "ca" / "quaverlin-ca.key"},
      {"other-worktree", home / "w" / "other001" / "notes.txt"},
      {"settings", settings / "config.yaml"},
  };
  std::string script;
  // Writes each file and adds its probe, which for the database prints seen-database or
  // hidden-database. The file exists on the host by then, so a failing cat means the sandbox keeps
  // it out of reach.
  for (const auto& [name, path] : secrets) {
    write(path, "secret\n");
    script += "if cat " + path.string() + " >/dev/null 2>&1; then echo seen-" + name + "; else echo hidden-" + name +
              "; fi; ";
  }
  // The relative name lands in the session's working folder, and own-ok is printed only if that
  // write succeeded.
  script += "echo x > mine && echo own-ok; echo done-$((6*7)); exec cat";

  state.publish_data_dir(data);
  install_application_slots(state, data);
  if (!state.processes()) install_process_manager(state);
  const auto& table = *application::application_command_table();
  auto spawned = table.dispatch_web_remote(
      state, "pty_spawn",
      *json::parse(R"({"session_id":"sandboxed-layout","command":"/bin/sh","args":["-c",)" + json_string(script) +
                   R"(],"cwd":)" + json_string(own.string()) + R"(,"cols":200,"rows":24,"sandboxed":true})"));
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  std::string out;
  // Up to thirty seconds, 3000 times 10 ms. No separate check for the mark follows: a script cut
  // short lacks some of the lines expected below.
  for (int i = 0; i < 3000 && out.find("done-42") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = state.terminals()->get_live_scrollback("sandboxed-layout");
  }
  // Asks for the hidden- line instead of the absence of seen-, so a script that never ran fails as
  // well.
  for (const auto& [name, path] : secrets) {
    EXPECT_NE(out.find(std::string("hidden-") + name), std::string::npos) << path << "\n" << out;
  }
  EXPECT_NE(out.find("own-ok"), std::string::npos) << out;
  // Looked up from the host, which shows that the write reached the real worktree and not a layer
  // that vanishes with the sandbox.
  EXPECT_TRUE(fs::exists(own / "mine"));
  EXPECT_TRUE(table.dispatch_web_remote(state, "pty_kill", *json::parse(R"({"session_id":"sandboxed-layout"})")));
  state.terminals()->shutdown_all();
}

// The first layout unsets all four variables, so every folder follows from HOME. The second names
// the program's home and data folder directly. The third names the home and leaves data and
// settings to the XDG variables.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SandboxLayout,
    ::testing::Values(Layout{"AllInTheHome", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                      Layout{"HomeAndDataBesideTheHome", "quaverlin-home", "quaverlin-data", std::nullopt, std::nullopt},
                      Layout{"XdgFoldersElsewhere", "quaverlin-home", std::nullopt, "xdg-data", "xdg-config"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quaverlin::application
