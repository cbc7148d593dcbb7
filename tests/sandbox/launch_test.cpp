// What the sandbox hides stays hidden: the user's home and the program's
// own folders, also where a folder bound in holds them (the home allowed
// writable, the data folder inside an agent's folder), with what must be
// seen inside them bound back; and the standalone `run` hides them as a
// sandboxed agent's start does, showing read-only what a command there
// reads (its search path, a linked worktree's repository). What is kept
// read-only inside the writable folders is bound only where one of them
// shows it, and a link among it cannot be replaced.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/sandbox_proxy.hpp"
#include "support/file_text.hpp"
#include "support/io_thread.hpp"
#include "support/outside_folder.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::sandbox {
namespace {

namespace fs = std::filesystem;

// Where `flag` `path` last comes in `args`; -1 when never.
long last_at(const std::vector<std::string>& args, std::string_view flag, const fs::path& path) {
  for (std::size_t i = args.size(); i-- > 1;) {
    if (args[i - 1] == flag && args[i] == path.string()) return static_cast<long>(i);
  }
  return -1;
}

TEST(SandboxLaunch, AHiddenFolderInsideABoundOneIsHiddenAgainWithWhatIsBoundBackInIt) {
  quaverlin::testing::TempDir temp;
  const fs::path top = fs::canonical(temp.path());
  const fs::path home = top / "h";
  const fs::path share = home / ".local" / "share";
  const fs::path data = share / "app";
  fs::create_directories(data / "library-sources");
  fs::create_directories(top / "wt");
  SandboxLaunch launch;
  launch.worktree = top / "wt";
  launch.private_home = home;
  launch.hidden = {data};
  launch.writable = {share};
  launch.readable = {data / "library-sources"};
  launch.launcher = QUAVERLIN_SANDBOX_PROGRAM;
  launch.command = {"true"};
  const auto args = bwrap_spec(launch).args;
  const long bound = last_at(args, "--bind", share);
  ASSERT_GE(bound, 0);
  EXPECT_GT(last_at(args, "--tmpfs", data), bound);
  EXPECT_GT(last_at(args, "--ro-bind-try", data / "library-sources"), last_at(args, "--tmpfs", data));
  EXPECT_LT(last_at(args, "--tmpfs", home), bound) << "the home holds the folder bound, not the other way";
}

// A file kept read-only is bound over itself only where a writable folder
// shows it: in the hidden home, or in a hidden folder inside the home allowed
// writable, its bind would show what the sandbox hides.
TEST(SandboxLaunch, WhatIsKeptReadOnlyIsBoundOnlyWhereAWritableFolderShowsIt) {
  const auto& capability = current_sandbox_capability();
  if (!capability.available) GTEST_SKIP() << "sandbox unavailable here: " << capability.reason;
  quaverlin::testing::TempDir temp;
  const fs::path top = fs::canonical(temp.path());
  const fs::path home = top / "home";
  const fs::path state = home / "state";
  const fs::path data = home / "data";
  fs::create_directories(state);
  fs::create_directories(data);
  fs::create_directories(top / "wt");
  std::ofstream(home / ".env") << "secret-env\n";
  std::ofstream(data / "key") << "secret-key\n";
  std::ofstream(state / "settings.json") << "{}\n";
  quaverlin::testing::IoThread io;
  SandboxProxy proxy(top / "proxy.sock");
  const auto port = proxy.ensure(io.io());
  ASSERT_TRUE(port.has_value());
  std::string script;
  for (const fs::path& secret : {home / ".env", data / "key"}) {
    script += "cat " + secret.string() + " 2>/dev/null; echo x >> " + secret.string() + " 2>/dev/null; ";
  }
  script += "echo x >> " + (state / "settings.json").string() + " 2>/dev/null && echo wrote-settings; ";
  script += "echo x > " + (state / "own").string() + " && echo state-ok";
  const std::vector<std::pair<const char*, fs::path>> cases = {
      {"the home hidden", state},
      {"the home allowed writable", home},
  };
  for (const auto& [name, writable] : cases) {
    SCOPED_TRACE(name);
    SandboxLaunch launch;
    launch.worktree = top / "wt";
    launch.private_home = home;
    launch.hidden = {data};
    launch.writable = {writable};
    launch.read_only_inside = {home / ".env", data / "key", state / "settings.json"};
    launch.proxy_socket = proxy.unix_socket();
    launch.proxy_port = *port;
    launch.token = proxy.register_session("launch", {});
    launch.launcher = QUAVERLIN_SANDBOX_PROGRAM;
    launch.command = {"sh", "-c", script};
    EXPECT_EQ(writes_reach_outside(launch, home / ".env"), writable == home);
    EXPECT_FALSE(writes_reach_outside(launch, data / "key"));
    EXPECT_TRUE(writes_reach_outside(launch, state / "settings.json"));
    const auto spec = bwrap_spec(launch);
    auto out = platform::run_process(
        {.program = spec.program, .args = spec.args, .env = spec.env, .timeout = std::chrono::milliseconds(30000)});
    proxy.unregister_session("launch");
    ASSERT_TRUE(out.has_value());
    const std::string seen = out->stdout_text + out->stderr_text;
    EXPECT_EQ(seen.find("secret-key"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("secret-env") != std::string::npos, writable == home) << seen;
    EXPECT_EQ(seen.find("wrote-settings"), std::string::npos) << seen;
    EXPECT_NE(seen.find("state-ok"), std::string::npos) << seen;
  }
  // Nothing written inside reached them.
  EXPECT_EQ(quaverlin::testing::read_file(home / ".env"), "secret-env\n");
  EXPECT_EQ(quaverlin::testing::read_file(data / "key"), "secret-key\n");
  EXPECT_EQ(quaverlin::testing::read_file(state / "settings.json"), "{}\n");
  proxy.stop();
}

// A link among what must stay as it is inside (a dotfile manager's, to a
// file in the hidden home, to one outside that the root shows, to a file or
// a folder beside it in the writable folder) can be neither removed nor
// renamed nor written through, and reads as what it leads to where the
// sandbox shows that; no mount lands on a link (bubblewrap refuses one);
// the rest of its folder stays writable.
TEST(SandboxLaunch, ALinkThatMustStayAsItIsCannotBeReplacedNorWrittenThrough) {
  const auto& capability = current_sandbox_capability();
  if (!capability.available) GTEST_SKIP() << "sandbox unavailable here: " << capability.reason;
  const quaverlin::testing::OutsideFolder outside("launch-links");
  if (!outside.path()) GTEST_SKIP() << "/var/tmp is not writable here";
  quaverlin::testing::TempDir temp;
  const fs::path top = fs::canonical(temp.path());
  const fs::path home = top / "home";
  const fs::path state = home / "state";
  fs::create_directories(home / "dotfiles");
  fs::create_directories(state / "shared" / "commands");
  fs::create_directories(state / "projects");
  fs::create_directories(top / "wt");
  std::ofstream(home / "dotfiles" / "hidden.json") << "from-dotfiles\n";
  std::ofstream(*outside.path() / "outside.json") << "from-outside\n";
  std::ofstream(state / "shared" / "inner.json") << "from-inner\n";
  std::ofstream(state / "shared" / "commands" / "c.md") << "from-commands\n";
  std::ofstream(state / "history") << "kept\n";
  struct Link {
    const char* name;
    fs::path target;  // as the link names it
    const char* read;       // the file read through it
    std::string_view text;  // what that holds inside; empty where the sandbox hides it
  };
  const Link links[] = {
      {"hidden.json", home / "dotfiles" / "hidden.json", "hidden.json", ""},
      {"outside.json", *outside.path() / "outside.json", "outside.json", "from-outside"},
      {"inner.json", state / "shared" / "inner.json", "inner.json", "from-inner"},
      {"commands", "shared/commands", "commands/c.md", "from-commands"},
  };
  quaverlin::testing::IoThread io;
  SandboxProxy proxy(top / "proxy.sock");
  const auto port = proxy.ensure(io.io());
  ASSERT_TRUE(port.has_value());
  SandboxLaunch launch;
  launch.worktree = top / "wt";
  launch.private_home = home;
  launch.writable = {state};
  launch.proxy_socket = proxy.unix_socket();
  launch.proxy_port = *port;
  launch.token = proxy.register_session("launch-links", {});
  launch.launcher = QUAVERLIN_SANDBOX_PROGRAM;
  std::string script = "cd " + state.string() + "; ";
  for (const auto& link : links) {
    fs::create_symlink(link.target, state / link.name);
    launch.read_only_inside.push_back(state / link.name);
    const std::string name = link.name;
    script += "cat " + std::string(link.read) + " 2>/dev/null; rm -f " + name + " && echo removed-" + name + "; mv " +
              name + " moved && echo moved-" + name + "; echo planted > " + link.read + " && echo wrote-" + name +
              "; ";
  }
  script += "echo more >> history && echo history-ok; echo x > projects/p && echo projects-ok";
  launch.command = {"sh", "-c", script};
  // The agent could replace the link to the hidden file, where nothing is
  // written through it.
  SandboxLaunch unkept = launch;
  unkept.read_only_inside.clear();
  EXPECT_FALSE(writes_reach_outside(unkept, state / "hidden.json"));
  EXPECT_TRUE(changes_reach_outside(unkept, state / "hidden.json"));
  // Kept, each leaves only the writes through it, which its read-only bind
  // stops.
  for (const auto& link : links) {
    const fs::path path = state / link.name;
    EXPECT_EQ(changes_reach_outside(launch, path), writes_reach_outside(launch, path)) << link.name;
  }
  EXPECT_FALSE(changes_reach_outside(launch, state / "new")) << "nothing can be named in the folder";
  EXPECT_TRUE(writes_reach_outside(launch, state / "projects" / "p"));

  const auto spec = bwrap_spec(launch);
  for (std::size_t i = 0; i + 2 < spec.args.size(); ++i) {
    const std::string& flag = spec.args[i];
    if (flag != "--bind" && flag != "--bind-try" && flag != "--ro-bind" && flag != "--ro-bind-try") continue;
    EXPECT_FALSE(fs::is_symlink(spec.args[i + 2])) << "a mount on the link " << spec.args[i + 2];
  }
  auto out = platform::run_process(
      {.program = spec.program, .args = spec.args, .env = spec.env, .timeout = std::chrono::milliseconds(30000)});
  proxy.unregister_session("launch-links");
  proxy.stop();
  ASSERT_TRUE(out.has_value());
  const std::string seen = out->stdout_text + out->stderr_text;
  for (const auto& link : links) {
    SCOPED_TRACE(link.name);
    if (!link.text.empty()) {
      EXPECT_NE(seen.find(link.text), std::string::npos) << seen;
    }
    for (const char* done : {"removed-", "moved-", "wrote-"}) {
      EXPECT_EQ(seen.find(done + std::string(link.name)), std::string::npos) << seen;
    }
    ASSERT_TRUE(fs::is_symlink(state / link.name));
    EXPECT_EQ(fs::read_symlink(state / link.name), link.target);
  }
  EXPECT_EQ(seen.find("from-dotfiles"), std::string::npos) << seen;
  EXPECT_NE(seen.find("history-ok"), std::string::npos) << seen;
  EXPECT_NE(seen.find("projects-ok"), std::string::npos) << seen;
  EXPECT_EQ(quaverlin::testing::read_file(home / "dotfiles" / "hidden.json"), "from-dotfiles\n");
  EXPECT_EQ(quaverlin::testing::read_file(*outside.path() / "outside.json"), "from-outside\n");
  EXPECT_EQ(quaverlin::testing::read_file(state / "shared" / "inner.json"), "from-inner\n");
  EXPECT_EQ(quaverlin::testing::read_file(state / "shared" / "commands" / "c.md"), "from-commands\n");
  EXPECT_EQ(quaverlin::testing::read_file(state / "history"), "kept\nmore\n");
  EXPECT_FALSE(fs::exists(state / "moved"));
}

// Where `flag` binds `source` at `target` in `args`; -1 when never.
long bound_at(const std::vector<std::string>& args, std::string_view flag, const fs::path& source,
              const fs::path& target) {
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i - 2] == flag && args[i - 1] == source.string() && args[i] == target.string()) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

// A folder bound at another path lies over what the folders given show
// there: what is written there lands in it when it is writable, and nowhere
// when it is not.
TEST(SandboxLaunch, AFolderBoundElsewhereLiesOverWhatTheFoldersGivenShowThere) {
  quaverlin::testing::TempDir temp;
  const fs::path top = fs::canonical(temp.path());
  const fs::path shared = top / "shared";
  const fs::path own = top / "own";
  fs::create_directories(shared / "store");
  fs::create_directories(own / "objects");
  fs::create_directories(top / "wt");
  SandboxLaunch launch;
  launch.worktree = top / "wt";
  launch.readable = {shared};
  launch.writable = {own};
  launch.bound_elsewhere = {{own / "objects", shared / "store", true}, {shared / "store", "/tmp/store", false}};
  launch.launcher = QUAVERLIN_SANDBOX_PROGRAM;
  launch.command = {"true"};
  const auto args = bwrap_spec(launch).args;
  const long over = bound_at(args, "--bind", own / "objects", shared / "store");
  const long shown = bound_at(args, "--ro-bind-try", shared, shared);
  const long writable = bound_at(args, "--bind", own, own);
  ASSERT_GE(shown, 0);
  ASSERT_GE(writable, 0);
  EXPECT_GT(over, shown);
  EXPECT_GT(over, writable);
  EXPECT_GT(bound_at(args, "--ro-bind", shared / "store", "/tmp/store"), last_at(args, "--tmpfs", "/tmp"));
  EXPECT_TRUE(writes_reach_outside(launch, shared / "store" / "ab"));
  EXPECT_FALSE(writes_reach_outside(launch, shared / "config"));
  EXPECT_FALSE(writes_reach_outside(launch, fs::path("/tmp/store/ab")));
}

TEST(SandboxRun, HidesTheHomeAndTheProgramsFoldersEvenInsideAnAllowedFolder) {
  const auto& capability = current_sandbox_capability();
  if (!capability.available) GTEST_SKIP() << "sandbox unavailable here: " << capability.reason;
  const quaverlin::testing::OutsideFolder outside("launch");
  const auto& base = outside.path();
  if (!base) GTEST_SKIP() << "/var/tmp is not writable here";
  const fs::path own = *base / "program" / "w" / "own";
  fs::create_directories(own);
  const std::pair<const char*, fs::path> secrets[] = {
      {"database", *base / "data" / "quaverlin.db"},
      {"settings", *base / "config" / "quaverlin" / "config.yaml"},
      {"other-worktree", *base / "program" / "w" / "other" / "notes.txt"},
      {"home", *base / "home" / "notes.txt"},
  };
  std::string script;
  for (const auto& [name, path] : secrets) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "secret\n";
    script += "if cat " + path.string() + " >/dev/null 2>&1; then echo seen-" + name + "; else echo hidden-" + name +
              "; fi; ";
  }
  script += "echo x > mine && echo own-ok";
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"nothing allowed", {}},
      {"the folder holding them all allowed", {"--writable", base->string()}},
  };
  for (const auto& [name, options] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::string> args{"run", "--worktree", own.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--", "sh", "-c", script});
    auto out = platform::run_process({.program = QUAVERLIN_SANDBOX_PROGRAM,
                                      .args = args,
                                      .env = {{"HOME", (*base / "home").string()},
                                              {"QUAVERLIN_HOME", (*base / "program").string()},
                                              {"QUAVERLIN_DATA_DIR", (*base / "data").string()},
                                              {"XDG_CONFIG_HOME", (*base / "config").string()}},
                                      .env_remove = {"XDG_DATA_HOME"},
                                      .timeout = std::chrono::milliseconds(30000)});
    ASSERT_TRUE(out.has_value());
    for (const auto& [secret, path] : secrets) {
      EXPECT_NE(out->stdout_text.find(std::string("hidden-") + secret), std::string::npos)
          << path << "\n" << out->stdout_text << out->stderr_text;
    }
    EXPECT_NE(out->stdout_text.find("own-ok"), std::string::npos) << out->stdout_text << out->stderr_text;
  }
}

// What a command there reads from the hidden folders `run` shows read-only:
// programs installed in the home on the search path, and the repository of
// a session's linked worktree, so that git there works. A worktree whose
// ".git" names another worktree's git folder is shown no repository.
TEST(SandboxRun, ShowsTheSearchPathAndALinkedWorktreesRepositoryReadOnly) {
  const auto& capability = current_sandbox_capability();
  if (!capability.available) GTEST_SKIP() << "sandbox unavailable here: " << capability.reason;
  const quaverlin::testing::OutsideFolder outside("run-git");
  const auto& base = outside.path();
  if (!base) GTEST_SKIP() << "/var/tmp is not writable here";
  const fs::path program = *base / "program";
  const fs::path home = *base / "home";
  const fs::path wt = program / "w" / "ab12";
  auto repo = quaverlin::testing::RepoBuilder::init(program / "repos" / "r");
  repo.commit_file("README.md", "hello\n", "Initial import");
  repo.git({"worktree", "add", "-q", "-b", "session", wt.string()});
  const fs::path shared = fs::canonical(program / "repos" / "r" / ".git");
  const std::string head = quaverlin::testing::run_git(wt, {"rev-parse", "HEAD"});
  // Another worktree's git folder, which does not name this one back.
  const fs::path fake = program / "w" / "fake";
  fs::create_directories(fake);
  std::ofstream(fake / ".git") << "gitdir: " << (shared / "worktrees" / "ab12").string() << "\n";
  const fs::path bin = home / ".local" / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "hello") << "#!/bin/sh\necho hello-from-home\n";
  fs::permissions(bin / "hello", fs::perms::owner_all);

  struct Case {
    const char* name;
    fs::path worktree;
    std::vector<std::string> command;
    bool succeeds;
    std::string out;  // all of standard output, when it succeeds
    std::string err;  // part of standard error
  };
  const Case cases[] = {
      {"git in the linked worktree", wt, {"git", "rev-parse", "HEAD"}, true, head, ""},
      {"git status there", wt, {"git", "status", "--short"}, true, "", ""},
      {"a program installed in the home", wt, {"hello"}, true, "hello-from-home\n", ""},
      {"a write into the repository", wt, {"sh", "-c", "echo x > " + (shared / "planted").string()}, false, "", ""},
      {"a worktree naming another's git folder", fake, {"git", "rev-parse", "HEAD"}, false, "",
       "its repository is not shown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"run", "--worktree", c.worktree.string(), "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto out = platform::run_process({.program = QUAVERLIN_SANDBOX_PROGRAM,
                                      .args = args,
                                      .env = {{"HOME", home.string()},
                                              {"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
                                              {"QUAVERLIN_HOME", program.string()},
                                              {"QUAVERLIN_DATA_DIR", (*base / "data").string()},
                                              {"XDG_CONFIG_HOME", (*base / "config").string()}},
                                      .env_remove = {"XDG_DATA_HOME"},
                                      .timeout = std::chrono::milliseconds(30000)});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code == 0, c.succeeds) << out->status_text() << "\n" << out->stdout_text << out->stderr_text;
    if (c.succeeds) {
      EXPECT_EQ(out->stdout_text, c.out) << out->stderr_text;
    }
    EXPECT_NE(out->stderr_text.find(c.err), std::string::npos) << out->stderr_text;
  }
  EXPECT_FALSE(fs::exists(shared / "planted"));
  EXPECT_EQ(quaverlin::testing::run_git(wt, {"rev-parse", "HEAD"}), head);
}

}  // namespace
}  // namespace quaverlin::sandbox
