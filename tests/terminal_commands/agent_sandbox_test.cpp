// The git folders a sandboxed agent gets bound for its worktree: the ones git
// itself uses there, whatever folder the program runs in and whatever links
// lie on the way; and what of its CLI's own folders it may change.

#include "terminal_commands/agent_sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "config_records/sandbox.hpp"
#include "platform/child_process.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/proxy_policy.hpp"
#include "settings/settings_state.hpp"
#include "support/file_text.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminal_commands/run_sandboxed.hpp"

namespace quaverlin::terminal_commands {
namespace {

namespace fs = std::filesystem;

class SandboxGitFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = quaverlin::testing::RepoBuilder::init(dir / "repo");
    repo.commit_file("README.md", "hello\n", "Initial import");
    fs::create_directory_symlink(dir / "repo", dir / "link");
    for (const char* name : {"wt", "wt2"}) {
      repo.git({"worktree", "add", "-q", "-b", name, (dir / name).string()});
      // The worktree reaches its repository through a link, as a repository
      // moved or opened through a linked folder leaves it.
      std::ofstream(dir / "repo" / ".git" / "worktrees" / name / "commondir", std::ios::trunc)
          << (dir / "link" / ".git").string() << "\n";
    }
    // This one names its git folder by a path relative to its own top.
    std::ofstream(dir / "wt" / ".git", std::ios::trunc) << "gitdir: ../link/.git/worktrees/wt\n";
  }
  static fs::path git_folder(const fs::path& worktree, const char* which) {
    std::string named = quaverlin::testing::run_git(worktree, {"rev-parse", "--path-format=absolute", which});
    while (!named.empty() && named.back() == '\n') named.pop_back();
    return fs::canonical(named);
  }

  quaverlin::testing::TempDir dir;
};

TEST_F(SandboxGitFolders, ALinkedWorktreeGetsTheFoldersGitUsesResolved) {
  const fs::path own = fs::canonical(dir / "repo" / ".git" / "worktrees" / "wt");
  const fs::path shared = fs::canonical(dir / "repo" / ".git");
  // git itself finds these folders for the worktree as it was rewritten.
  EXPECT_EQ(git_folder(dir / "wt", "--git-dir"), own);
  EXPECT_EQ(git_folder(dir / "wt", "--git-common-dir"), shared);

  struct Case {
    fs::path worktree;
    fs::path own;
    std::optional<fs::path> shared;
  };
  const std::vector<Case> cases = {
      {dir / "wt", own, shared},
      {dir / "wt2", fs::canonical(dir / "repo" / ".git" / "worktrees" / "wt2"), shared},
      {dir / "repo", shared, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto folders = sandbox_git_folders(c.worktree);
    ASSERT_TRUE(folders) << folders.error().display();
    EXPECT_EQ(folders->own, c.own) << c.worktree;
    EXPECT_EQ(folders->shared, c.shared) << c.worktree;
  }
}

// The agent writes its worktree and its git folder: a ".git" it rewrote to
// name another folder (the home, to have it bound writable), or a shared
// folder it named through its own git folder, is never bound.
TEST_F(SandboxGitFolders, AGitFolderTheWorktreeDoesNotOwnIsRefused) {
  fs::create_directories(dir / "home" / ".ssh");
  auto other = quaverlin::testing::RepoBuilder::init(dir / "other");
  other.commit_file("x", "x\n", "x");
  other.git({"worktree", "add", "-q", "-b", "o", (dir / "owt").string()});
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"a .git file naming the home", [&] { std::ofstream(dir / "wt" / ".git", std::ios::trunc) << "gitdir: " << (dir / "home").string() << "\n"; }},
      {"a .git file naming another worktree's folder",
       [&] { std::ofstream(dir / "wt" / ".git", std::ios::trunc) << "gitdir: " << (dir / "other" / ".git" / "worktrees" / "owt").string() << "\n"; }},
      {"a .git link to the home", [&] {
         fs::remove(dir / "wt" / ".git");
         fs::create_directory_symlink(dir / "home", dir / "wt" / ".git");
       }},
      {"a commondir naming the home's .ssh",
       [&] { std::ofstream(dir / "repo" / ".git" / "worktrees" / "wt2" / "commondir", std::ios::trunc) << (dir / "home" / ".ssh").string() << "\n"; }},
  };
  for (const auto& [name, rewrite] : cases) {
    rewrite();
    const fs::path worktree = name.starts_with("a commondir") ? dir / "wt2" : dir / "wt";
    const auto folders = sandbox_git_folders(worktree);
    ASSERT_FALSE(folders) << name << ": " << folders->own;
    EXPECT_NE(folders.error().display().find("is not a git folder of this worktree"), std::string::npos) << name;
  }
}

// The agent writes its own git folder: a "gitdir" or "commondir" it made a
// pipe (whose open waits for a writer) or a link to an endless device is
// refused at once, neither holding the start nor filling the memory.
TEST_F(SandboxGitFolders, PointerFilesMadePipesOrDevicesAreRefusedAtOnce) {
  const fs::path admin = dir / "repo" / ".git" / "worktrees" / "wt2";
  for (const char* name : {"gitdir", "commondir"}) {
    for (const bool pipe : {false, true}) {
      SCOPED_TRACE(std::string(name) + (pipe ? " as a pipe" : " as a link to /dev/zero"));
      const fs::path file = admin / name;
      const std::string kept = quaverlin::testing::read_file(file);
      fs::remove(file);
      if (pipe) {
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      } else {
        fs::create_symlink("/dev/zero", file);
      }
      auto call = std::async(std::launch::async, [&] { return sandbox_git_folders(dir / "wt2"); });
      // Only a guard against a hang: a writer that comes and goes lets a
      // waiting open return.
      if (call.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the read still waits";
        ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));
      }
      try {
        EXPECT_FALSE(call.get());
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      fs::remove(file);
      std::ofstream(file) << kept;
    }
  }
  EXPECT_TRUE(sandbox_git_folders(dir / "wt2"));
}

// Where `path` is first bound over itself with `flag`; -1 when never.
long bind_at(const std::vector<std::string>& args, std::string_view flag, const fs::path& path) {
  for (std::size_t i = 0; i + 2 < args.size(); ++i) {
    if (args[i] == flag && args[i + 1] == path.string() && args[i + 2] == path.string()) return static_cast<long>(i);
  }
  return -1;
}

bool has_bind(const std::vector<std::string>& args, std::string_view flag, const fs::path& path) {
  return bind_at(args, flag, path) >= 0;
}

// The launch itself binds those folders, where the sandbox would hide them.
TEST_F(SandboxGitFolders, TheSandboxedLaunchBindsThemBack) {
  if (!sandbox::current_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  quaverlin::testing::ScopedEnv env("QUAVERLIN_SANDBOX_BIN", "/bin/true");
  runtime::Runtime runtime(runtime::RuntimeOptions{2, 8, {}});
  app::AppState state(runtime);
  state.publish_data_dir(dir / "data");
  terminal::PtyCommand command;
  command.program = "/bin/sh";
  command.cwd = dir / "wt";
  auto wrapped = wrap_in_sandbox(state, "sandbox-git-folders", "", dir / "wt", command);
  unregister_sandbox_session("sandbox-git-folders");
  ASSERT_TRUE(wrapped) << wrapped.error().display();
  EXPECT_TRUE(has_bind(wrapped->args, "--bind", fs::canonical(dir / "repo" / ".git" / "worktrees" / "wt")));
  EXPECT_TRUE(has_bind(wrapped->args, "--ro-bind-try", fs::canonical(dir / "repo" / ".git")));
}

// Each agent signed in as it is by default reaches its API and renews its
// sign-in through the proxy without the user listing a host: the hosts the
// pinned CLIs call for it.
TEST(SandboxAgentHosts, EachAgentsSignInWorksWithTheDefaults) {
  const auto hosts = sandbox_allowed_hosts({});
  for (const char* host : {"api.anthropic.com", "platform.claude.com",           // Claude Code and its token renewal
                           "chatgpt.com", "auth.openai.com", "api.openai.com",  // Codex with ChatGPT or a key
                           "cloudcode-pa.googleapis.com", "www.googleapis.com", "oauth2.googleapis.com",
                           "generativelanguage.googleapis.com",  // Gemini CLI with Google or a key
                           "opencode.ai", "models.dev"}) {
    EXPECT_TRUE(sandbox::host_matches_allow_list(host, hosts)) << host;
  }
  EXPECT_FALSE(sandbox::host_matches_allow_list("storage.googleapis.example", hosts));
  // What the user lists comes first and is not doubled.
  const auto listed = sandbox_allowed_hosts({"Auth.OpenAI.com", "corp.example"});
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const std::string& h) { return h == "auth.openai.com"; }), 0);
  EXPECT_EQ(listed.front(), "Auth.OpenAI.com");
}

// The settings' clean-up drops a listed host that the sandbox allows anyway:
// it knows every host the sandbox allows by itself, the sign-in hosts too.
TEST(SandboxAgentHosts, EachDefaultHostIsABuiltInDomainOfTheSettings) {
  for (const auto& host : sandbox_allowed_hosts({})) {
    EXPECT_TRUE(config_records::is_builtin_sandbox_domain(host)) << host;
  }
}

// What a confined agent writes into its CLI's settings and folders that name
// programs to run (hooks, MCP servers, plugins and the packages they import,
// skills and the shell lines they hold, rules that skip asking, the
// environment at start) would be run unconfined by the next start outside
// the sandbox: those are bound read-only over the CLI's folder, made first
// when missing, while the rest of the folder stays writable; those in the
// home only once the home is allowed writable; and npm's cache, whose
// packages npx runs, is the sandboxes' own rather than the user's.

TEST(SandboxAgentFolders, SettingsThatNameProgramsAreReadOnlyInTheWritableFolder) {
  if (!sandbox::current_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  quaverlin::testing::TempDir dir;
  const fs::path home = fs::canonical(dir.path()) / "home";
  fs::create_directories(home);
  // First: git's test set-up points HOME at a folder of its own.
  auto repo = quaverlin::testing::RepoBuilder::init(dir / "wt");
  repo.commit_file("README.md", "hello\n", "Initial import");
  quaverlin::testing::ScopedEnv env;
  env.set("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
  env.set("HOME", home.string());
  for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "GEMINI_CLI_HOME", "GEMINI_CLI_TRUSTED_FOLDERS_PATH",
                           "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "QUAVERLIN_HOME",
                           "QUAVERLIN_DATA_DIR"}) {
    env.set(name, std::nullopt);
  }
  runtime::Runtime runtime(runtime::RuntimeOptions{2, 8, {}});
  app::AppState state(runtime);
  state.publish_data_dir(dir / "data");
  state.publish_settings(settings::default_app_config());
  fs::create_directories(home / ".codex");
  std::ofstream(home / ".codex" / "config.toml") << "model = \"kept\"\n";

  struct Case {
    const char* agent_type;
    fs::path folder;
    std::vector<const char*> read_only;
    std::vector<const char*> read_only_folders;
    bool home_allowed = false;
  };
  const std::vector<Case> cases = {
      {"claude-code", home / ".claude", {"settings.json", "settings.local.json"},
       {"plugins", "commands", "skills", "agents"}},
      {"codex", home / ".codex", {"config.toml", ".env", "hooks.json"}, {"rules", "plugins", "skills"}},
      {"gemini-cli", home / ".gemini", {"settings.json", ".env", "trustedFolders.json"},
       {"extensions", "commands", "agents", "policies", "bin", "skills"}},
      {"opencode", home / ".config" / "opencode",
       {"opencode.json", "config.json", "package.json", "package-lock.json", "npm-shrinkwrap.json", "yarn.lock",
        ".npmrc"},
       {"plugin", "command", "agent", "mode", "node_modules", "config", "skill", "skills"}},
      {"opencode", home / ".opencode", {"opencode.json", "opencode.jsonc", "package.json", "package-lock.json"},
       {"bin", "plugin", "tool", "command", "node_modules", "skill", "skills"}},
      // Its cache: the tools it downloads and the plugins it imports.
      {"opencode", home / ".cache" / "opencode", {}, {"bin", "packages", "node_modules"}},
      // Gemini CLI falls back to ~/.env, which an allowed home shows: read
      // there, as the whole home is, and so never made nor changed.
      {"gemini-cli", home, {".env"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    if (c.home_allowed) {
      ASSERT_TRUE(state.settings()->change(
          [&](settings::AppConfig& config) { config.sandbox.allowed_paths = {home.string()}; }));
    }
    std::string script = "exec > " + (dir / "wt" / "out").string() + " 2>&1; ";
    for (const char* name : c.read_only) {
      script += std::string("echo '\"planted\"' >> ") + (c.folder / name).string() + " 2>/dev/null && echo wrote-" +
                name + "; ";
    }
    for (const char* name : c.read_only_folders) {
      script += "mkdir -p " + (c.folder / name).string() + "; echo x > " + (c.folder / name / "planted").string() +
                " 2>/dev/null && echo wrote-" + name + "; ";
    }
    script += "echo x > " + (c.folder / "state").string() + " && echo state-ok; echo cache=$npm_config_cache";
    terminal::PtyCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    command.cwd = dir / "wt";
    auto wrapped = wrap_in_sandbox(state, "sandbox-agent-folders", c.agent_type, dir / "wt", command);
    ASSERT_TRUE(wrapped) << wrapped.error().display();
    // Nothing is made in the home, which the sandbox hides or shows read-only.
    EXPECT_FALSE(fs::exists(home / ".env"));
    const auto& args = wrapped->args;
    const long folder_bound = bind_at(args, c.home_allowed ? "--ro-bind-try" : "--bind", c.folder);
    ASSERT_GE(folder_bound, 0);
    EXPECT_FALSE(has_bind(args, "--bind", home));
    for (const char* name : c.read_only) {
      if (c.home_allowed) continue;
      EXPECT_GT(bind_at(args, "--ro-bind-try", c.folder / name), folder_bound) << name;
      EXPECT_TRUE(fs::is_regular_file(c.folder / name)) << name << " is made to be bound";
    }
    for (const char* name : c.read_only_folders) {
      EXPECT_GT(bind_at(args, "--ro-bind-try", c.folder / name), folder_bound) << name;
      EXPECT_TRUE(fs::is_directory(c.folder / name)) << name << " is made to be bound";
    }
    EXPECT_FALSE(has_bind(args, "--bind", home / ".npm"));

    // Run as a terminal's spawn runs it, with the pipe for its start report.
    const auto ended = run_sandboxed(*wrapped);
    unregister_sandbox_session("sandbox-agent-folders");
    ASSERT_TRUE(ended) << ended.error().display();
    const std::string out = quaverlin::testing::read_file(dir / "wt" / "out");
    EXPECT_EQ(out.find("wrote-"), std::string::npos) << out;
    EXPECT_EQ(out.find("state-ok") != std::string::npos, !c.home_allowed) << out;
    EXPECT_EQ(fs::exists(c.folder / "state"), !c.home_allowed);
    EXPECT_NE(out.find("cache=" + (dir / "data").string()), std::string::npos) << out;
  }
  EXPECT_EQ(quaverlin::testing::read_file(home / ".codex" / "config.toml"), "model = \"kept\"\n");
}

}  // namespace
}  // namespace quaverlin::terminal_commands
