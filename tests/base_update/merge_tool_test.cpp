// The merge tool of a blocked base update that reads its keys from a
// terminal (vimdiff) opens in the user's terminal program, and waits there
// for the user; with no terminal to open it in, it is not chosen by itself
// and the choice of it is refused.
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base_update/base_update_fixture.hpp"
#include "base_update/one_device_fixture.hpp"
#include "base_update/checkpoint_ops.hpp"
#include "settings/settings_state.hpp"
#include "substrate/substrate_fixture.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::base_update::testing {
namespace {

using quaverlin::testing::ScopedEnv;

class TerminalMergeTool : public OneDeviceOrigin {
 protected:
  // Blocks the session's update on f.txt.
  void block_on_f() {
    save("f.txt", "f from A\n", "A");
    advance_base({{"f.txt", "f from the base\n"}});
    ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
    ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
    ASSERT_EQ(a_->wait_for_phase("blocked"), "blocked");
  }

  static void script(const fs::path& file, const std::string& body) {
    write_file(file, "#!/bin/sh\n" + body);
    fs::permissions(file, fs::perms::owner_all);
  }

};

// The fake vimdiff fails as the real one does with no terminal to read, and
// saves the merge inside one; each fake terminal runs what it is given
// ("-e program args") and names itself to it.
TEST_F(TerminalMergeTool, OpensInTheUsersTerminalOrIsRefused) {
  block_on_f();
  const fs::path bin = env_.root() / "bin";
  script(bin / "vimdiff",
         "[ -n \"$IN_TERMINAL\" ] || { echo 'Vim: Warning: Input is not from a terminal' >&2; exit 1; }\n"
         "eval last=\\${$#}\nprintf 'merged in %s\\n' \"$IN_TERMINAL\" > \"$last\"\n");
  const auto terminal = [&](const fs::path& file) {
    script(file, "[ \"$1\" = -e ] && shift\nIN_TERMINAL=" + file.filename().string() + " exec \"$@\"\n");
    return file.string();
  };
  const fs::path terminals = env_.root() / "terminals";
  terminal(terminals / "xterm");
  const std::string configured = terminal(env_.root() / "settings" / "my-terminal");
  const std::string from_env = terminal(env_.root() / "env" / "their-terminal");

  struct Case {
    const char* name;
    bool terminal_on_path;
    std::string terminal_setting;
    std::optional<std::string> terminal_env;
    std::string merge_tool_setting;
    std::optional<std::string> override_id;
    std::string answer;  // the merged text, or the refusal
  };
  const std::string no_terminal =
      "Vimdiff runs in a terminal, and no terminal program was found to open it in. Choose your terminal in "
      "Settings, or pick another merge tool.";
  const Case cases[] = {
      {"the first detected, in a terminal on PATH", true, "", std::nullopt, "", std::nullopt, "merged in xterm\n"},
      {"in the terminal of Settings", true, configured, std::nullopt, "", std::nullopt, "merged in my-terminal\n"},
      {"in $TERMINAL", true, "", from_env, "", std::nullopt, "merged in their-terminal\n"},
      {"chosen in Settings, in a terminal", false, configured, std::nullopt, "vimdiff", std::nullopt,
       "merged in my-terminal\n"},
      {"no terminal: not chosen by itself", false, "", std::nullopt, "", std::nullopt,
       "No 3-way merge tool configured or detected. Configure one in Settings."},
      {"no terminal: asked for", false, "", std::nullopt, "", "vimdiff", no_terminal},
      {"no terminal: chosen in Settings", false, "", std::nullopt, "vimdiff", std::nullopt, no_terminal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = a_->state.settings()->current();
    config.terminal.linux = c.terminal_setting;
    config.merge_tool.linux = c.merge_tool_setting;
    a_->state.publish_settings(config);
    ScopedEnv env("PATH", c.terminal_on_path ? bin.string() + ":" + terminals.string() : bin.string());
    env.set("TERMINAL", c.terminal_env);
    auto merged = launch_base_update_merge_tool(a_->state, kSessionId, "f.txt", c.override_id);
    EXPECT_EQ(merged ? *merged : merged.error().text(), c.answer);
  }
  auto run = lookup_base_update_run(a_->state, kSessionId);
  std::lock_guard lock(run->mutex);
  EXPECT_EQ(run->run.blocked->hand_merged.at("f.txt"), "merged in my-terminal\n");
}

}  // namespace
}  // namespace quaverlin::base_update::testing
