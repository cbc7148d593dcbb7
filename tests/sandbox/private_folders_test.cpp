// The user's folders of settings, data, caches and state that lie outside
// the home (named there by the XDG variables, or where a link in the home
// leads) are hidden as the home is, with what a sandbox is given in them
// bound back, even where a folder bound in holds them. In the home they are
// hidden with it and nothing more is; a folder of another owner named there
// is left as it is.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox/launch.hpp"
#include "sandbox/private_folders.hpp"
#include "support/outside_folder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr const char* kXdgVariables[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};

TEST(SandboxPrivateFolders, TheUsersFoldersOutsideTheHomeAreHiddenAsTheHomeIs) {
  const quaverlin::testing::OutsideFolder outside("private-folders");
  if (!outside.path()) GTEST_SKIP() << "/var/tmp is not writable here";
  const fs::path base = fs::canonical(*outside.path());
  quaverlin::testing::TempDir temp;
  const fs::path top = fs::canonical(temp.path());
  const fs::path home = top / "home";
  fs::create_directories(home);
  fs::create_directories(top / "wt");
  quaverlin::testing::ScopedEnv env;
  env.set("HOME", home.string());
  env.set("QUAVERLIN_HOME", (top / "program").string());
  env.set("QUAVERLIN_DATA_DIR", (top / "data").string());
  for (const char* name : kXdgVariables) env.set(name, std::nullopt);

  const auto launch_with = [&](const std::vector<fs::path>& writable, const std::vector<fs::path>& readable) {
    SandboxLaunch launch;
    launch.worktree = top / "wt";
    launch.launcher = QUAVERLIN_SANDBOX_PROGRAM;
    launch.command = {"true"};
    hide_private_folders(launch, {});
    launch.writable = writable;
    launch.readable = readable;
    return launch;
  };
  const auto default_hidden = launch_with({}, {}).hidden;

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, fs::path>> variables;
    std::optional<fs::path> config_link;  // where ~/.config leads
    std::vector<fs::path> readable;       // bound in read-only
    std::vector<fs::path> secrets;        // what the tools keep there: not shown
    fs::path own;                         // the agent's own folder there, bound writable: shown
    std::vector<fs::path> shown = {};     // as it is outside
    bool hides_more = true;               // than with each folder in its place in the home
  };
  const std::vector<Case> cases{
      {"the settings folder outside the home",
       {{"XDG_CONFIG_HOME", base / "config"}},
       std::nullopt,
       {},
       {base / "config" / "gh" / "hosts.yml", base / "config" / "git" / "config"},
       base / "config" / "claude",
       {base / "elsewhere" / "notes"}},
      {"the data, cache and state folders outside the home",
       {{"XDG_DATA_HOME", base / "data"}, {"XDG_CACHE_HOME", base / "cache"}, {"XDG_STATE_HOME", base / "state"}},
       std::nullopt,
       {},
       {base / "data" / "keyrings" / "login", base / "cache" / "tokens", base / "state" / "history"},
       base / "data" / "opencode"},
      {"~/.config a link to a folder outside the home",
       {},
       base / "linked",
       {},
       {base / "linked" / "gh" / "hosts.yml"},
       home / ".config" / "claude"},
      {"the settings folder outside the home, with a folder that holds it bound in",
       {{"XDG_CONFIG_HOME", base / "config"}},
       std::nullopt,
       {base},
       {base / "config" / "gh" / "hosts.yml"},
       base / "config" / "claude",
       {base / "elsewhere" / "notes"}},
      {"the settings folder elsewhere in the home",
       {{"XDG_CONFIG_HOME", home / "settings"}},
       std::nullopt,
       {},
       {home / "settings" / "gh" / "hosts.yml"},
       home / "settings" / "claude",
       {},
       false},
  };
  std::error_code ec;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kXdgVariables) env.set(name, std::nullopt);
    for (const auto& [name, folder] : c.variables) env.set(name, folder.string());
    fs::remove(home / ".config", ec);
    if (c.config_link) {
      fs::create_directories(*c.config_link);
      fs::create_directory_symlink(*c.config_link, home / ".config");
    }
    for (const auto& path : c.secrets) {
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "secret\n";
    }
    for (const auto& path : c.shown) {
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "shown\n";
    }
    fs::create_directories(c.own);
    const auto launch = launch_with({c.own}, c.readable);
    for (const auto& path : c.secrets) EXPECT_FALSE(shows_outside(launch, path)) << path;
    EXPECT_TRUE(shows_outside(launch, c.own / "state.json"));
    EXPECT_TRUE(writes_reach_outside(launch, c.own / "state.json"));
    for (const auto& path : c.shown) EXPECT_TRUE(shows_outside(launch, path)) << path;
    EXPECT_EQ(launch.hidden.size() > default_hidden.size(), c.hides_more);
  }
  fs::remove(home / ".config", ec);
}

// A system folder named as one of the user's folders (the shared data
// folder taken for the user's own) is no one's private folder: the sandbox
// still shows it, and the programs there still run.
TEST(SandboxPrivateFolders, AFolderOfAnotherOwnerNamedThereIsLeftAsItIs) {
  const quaverlin::testing::OutsideFolder outside("another-owner");
  if (!outside.path()) GTEST_SKIP() << "/var/tmp is not writable here";
  // Run as root, a folder given to another user; else one of the system's.
  fs::path system_folder = "/usr/share";
  if (::geteuid() == 0) {
    system_folder = fs::canonical(*outside.path()) / "shared";
    fs::create_directories(system_folder);
    ASSERT_EQ(::chown(system_folder.c_str(), 65534, 65534), 0);
  }
  std::error_code ec;
  if (!fs::is_directory(system_folder, ec)) GTEST_SKIP() << "no " << system_folder;
  quaverlin::testing::TempDir temp;
  const fs::path top = fs::canonical(temp.path());
  quaverlin::testing::ScopedEnv env;
  env.set("HOME", (top / "home").string());
  env.set("QUAVERLIN_HOME", (top / "program").string());
  env.set("QUAVERLIN_DATA_DIR", (top / "data").string());
  for (const char* name : kXdgVariables) env.set(name, system_folder.string());
  SandboxLaunch launch;
  launch.worktree = top;
  launch.launcher = QUAVERLIN_SANDBOX_PROGRAM;
  hide_private_folders(launch, {});
  EXPECT_TRUE(shows_outside(launch, system_folder / "x"));
  EXPECT_EQ(std::find(launch.hidden.begin(), launch.hidden.end(), system_folder), launch.hidden.end());
}

}  // namespace
}  // namespace quaverlin::sandbox
