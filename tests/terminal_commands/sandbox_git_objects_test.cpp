// A sandboxed agent in a linked worktree stages files with git: the objects
// git makes go to the worktree's own object folder, the repository's store,
// configuration and refs stay as they are, and the capture of the index
// that a checkpoint keeps finds what was staged. When the agent's terminal
// ends, git outside reads what it staged.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <utility>

#include <gmock/gmock.h>

#include "app/app_state.hpp"
#include "environment/repository.hpp"
#include "platform/child_process.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/launch.hpp"
#include "settings/settings_state.hpp"
#include "substrate/worktree/staging.hpp"
#include "support/file_text.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal_commands/agent_sandbox.hpp"
#include "terminal_commands/pty_commands.hpp"
#include "terminal_commands/sandbox_git_objects.hpp"
#include "terminal_commands/run_sandboxed.hpp"

namespace quaverlin::terminal_commands {
namespace {

namespace fs = std::filesystem;
using quaverlin::testing::run_git;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A bare repository `repo.git` in `dir` with one commit, and its linked
// worktree `wt` on the branch "session".
std::pair<fs::path, fs::path> linked_worktree(const fs::path& dir) {
  auto seed = quaverlin::testing::RepoBuilder::init(dir / "seed");
  seed.commit_file("README.md", "hello\n", "Initial import");
  const fs::path bare = dir / "repo.git";
  run_git(dir, {"clone", "-q", "--bare", "--", (dir / "seed").string(), bare.string()});
  const fs::path wt = dir / "wt";
  run_git(bare, {"worktree", "add", "-q", "-b", "session", wt.string()});
  return {bare, wt};
}

// Every file of `folder` with its bytes.
std::map<std::string, std::string> files_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      out[fs::relative(entry.path(), folder).string()] = quaverlin::testing::read_file(entry.path());
    }
  }
  return out;
}

TEST(SandboxGitObjects, GitAddWorksAndTheRepositoryStoreStaysAsItIs) {
  if (!sandbox::current_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  quaverlin::testing::TempDir dir;
  const auto [bare, wt] = linked_worktree(dir.path());
  const fs::path shared = fs::canonical(bare);
  const fs::path own = shared / "worktrees" / "wt";
  // A link an earlier agent left where the object folder goes.
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", own / "objects");
  const auto store_before = files_of(shared / "objects");
  const auto config_before = quaverlin::testing::read_file(shared / "config");
  const std::string readme = first_line(run_git(wt, {"rev-parse", "HEAD:README.md"}));

  quaverlin::testing::ScopedEnv env("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
  runtime::Runtime runtime(runtime::RuntimeOptions{2, 8, {}});
  app::AppState state(runtime);
  state.publish_data_dir(dir / "data");
  state.publish_settings(settings::default_app_config());
  auto run = [&](const std::string& script) -> platform::ExitStatus {
    terminal::PtyCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    command.cwd = wt;
    auto wrapped = wrap_in_sandbox(state, "sandbox-git-objects", "", wt, command);
    unregister_sandbox_session("sandbox-git-objects");
    EXPECT_TRUE(wrapped) << wrapped.error().display();
    if (!wrapped) return {};
    auto status = run_sandboxed(*wrapped);
    EXPECT_TRUE(status) << status.error().display();
    return status.value_or(platform::ExitStatus{});
  };

  const std::string to_out = "exec > " + (wt / "out").string() + " 2>&1; ";
  const auto added = run(to_out + "echo x > f && git add f && git ls-files --stage f");
  const std::string out = quaverlin::testing::read_file(wt / "out");
  EXPECT_TRUE(added.success()) << added.describe() << ": " << out;
  const std::string blob = first_line(run_git(wt, {"hash-object", "f"}));
  EXPECT_EQ(out, "100644 " + blob + " 0\tf\n");
  const fs::path folder = own / "objects";
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
  EXPECT_TRUE(fs::is_regular_file(folder / blob.substr(0, 2) / blob.substr(2)));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  // From inside, the store, its configuration, refs and hooks are not
  // written, nor an object of the store removed.
  std::string script = to_out;
  const std::string inside = std::string(kStoreInsideSandbox);
  for (const fs::path& target :
       {shared / "config", shared / "packed-refs", shared / "refs" / "heads" / "planted", shared / "hooks" / "planted",
        fs::path(inside) / "planted", fs::path(inside) / readme.substr(0, 2) / readme.substr(2)}) {
    script += "if (echo planted > '" + target.string() + "') 2>/dev/null; then echo wrote " + target.string() +
              "; fi; ";
  }
  const std::string fan = readme.substr(0, 2);
  script += "rm -rf '" + inside + "/" + fan + "' '" + (shared / "objects" / fan).string() + "' 2>/dev/null; ";
  script += "git cat-file -e " + readme + " && echo readable";
  run(script);
  EXPECT_EQ(quaverlin::testing::read_file(wt / "out"), "readable\n");
  EXPECT_EQ(files_of(shared / "objects"), store_before);
  EXPECT_EQ(quaverlin::testing::read_file(shared / "config"), config_before);
  EXPECT_FALSE(fs::exists(shared / "refs" / "heads" / "planted"));

  // The staging a checkpoint keeps beside it records f, its blob copied
  // into the store.
  auto repo = environment::open_repository(wt);
  ASSERT_TRUE(repo) << repo.error().display();
  git_object* head = nullptr;
  ASSERT_EQ(git_revparse_single(&head, repo->get(), "HEAD^{commit}"), 0);
  const environment::GitPtr<git_object> parent(head);
  const git_oid* parent_tree = git_commit_tree_id(reinterpret_cast<git_commit*>(head));
  substrate::worktree::keep_user_staging(repo->get(), "refs/test/staging",
                                         reinterpret_cast<const git_commit*>(head), *parent_tree);
  EXPECT_EQ(first_line(run_git(bare, {"rev-parse", "refs/test/staging:f"})), blob);
  EXPECT_EQ(run_git(bare, {"cat-file", "blob", blob}), "x\n");

  // What it stages next git outside reads once its terminal has ended.
  const auto staged = run(to_out + "echo y > f && git add f && echo z > f");
  EXPECT_TRUE(staged.success()) << staged.describe() << ": " << quaverlin::testing::read_file(wt / "out");
  EXPECT_ANY_THROW(run_git(wt, {"diff", "--cached"}));
  const std::map<std::string, std::string> environment;
  agent_terminal_ended(terminal::EndedTerminal{"sandbox-git-objects", environment});
  EXPECT_THAT(run_git(wt, {"diff", "--cached", "--", "f"}), ::testing::HasSubstr("\n+y\n"));
}

// The agent links its worktree's reflog to a file of the user's: the link
// lands in the sandboxes' own logs folder, and git run outside in the
// worktree appends nothing to that file.
TEST(SandboxGitLogs, ALinkTheAgentPutsInTheLogsStaysInTheSandboxes) {
  if (!sandbox::current_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  quaverlin::testing::TempDir dir;
  const auto [bare, wt] = linked_worktree(dir.path());
  const fs::path own = fs::canonical(bare) / "worktrees" / "wt";
  const fs::path rc = dir / "home" / ".bashrc";
  fs::create_directories(rc.parent_path());
  std::ofstream(rc) << "# the user's own\n";
  const std::string logged = quaverlin::testing::read_file(own / "logs" / "HEAD");

  quaverlin::testing::ScopedEnv env("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
  runtime::Runtime runtime(runtime::RuntimeOptions{2, 8, {}});
  app::AppState state(runtime);
  state.publish_data_dir(dir / "data");
  state.publish_settings(settings::default_app_config());
  terminal::PtyCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "ln -sf \"$1\" \"$2/logs/HEAD\"", "sh", rc.string(), own.string()};
  command.cwd = wt;
  auto wrapped = wrap_in_sandbox(state, "sandbox-git-logs", "", wt, command);
  unregister_sandbox_session("sandbox-git-logs");
  ASSERT_TRUE(wrapped) << wrapped.error().display();
  auto status = run_sandboxed(*wrapped);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_TRUE(status->success()) << status->describe();

  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(own / "logs" / "HEAD")));
  EXPECT_EQ(quaverlin::testing::read_file(own / "logs" / "HEAD"), logged);
  run_git(wt, {"commit", "-q", "--allow-empty", "-m", "t; touch pwned"});
  EXPECT_EQ(quaverlin::testing::read_file(rc), "# the user's own\n");

  // The sandboxes' own logs, in the folder of the terminal's session.
  const fs::path session_logs = dir / "data" / "sandbox" / "git-logs" / "sandbox-git-logs";
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(session_logs.parent_path()), fs::directory_iterator()),
            std::vector<fs::path>{session_logs});
  std::vector<fs::path> private_logs;
  for (const auto& entry : fs::directory_iterator(session_logs)) private_logs.push_back(entry.path());
  ASSERT_EQ(private_logs.size(), 1U);
  EXPECT_EQ(fs::symlink_status(session_logs).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::symlink_status(private_logs[0]).permissions(), fs::perms::owner_all);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(private_logs[0] / "HEAD", ec), rc);
}

// A bare repository, a linked worktree of it, and git in the worktree as
// the agent's runs in the sandbox: writing into the worktree's object
// folder, reading the store behind it.
class EndedSandboxTerminal : public ::testing::Test {
 protected:
  EndedSandboxTerminal() {
    auto seed = quaverlin::testing::RepoBuilder::init(dir / "seed");
    seed.commit_file("README.md", "hello\n", "Initial import");
    run_git(dir.path(), {"clone", "-q", "--bare", "--", (dir / "seed").string(), bare.string()});
    run_git(bare, {"worktree", "add", "-q", "-b", "session", wt.string()});
    fs::create_directories(own / "objects");
  }

  std::string agent_git(const std::vector<std::string>& args) {
    quaverlin::testing::ScopedEnv env;
    env.set("GIT_OBJECT_DIRECTORY", (own / "objects").string());
    env.set("GIT_ALTERNATE_OBJECT_DIRECTORIES", (bare / "objects").string());
    return run_git(wt, args);
  }

  // The agent stages README.md anew, then changes it again (git outside
  // would otherwise read the file for the staged blob); returns the blob.
  std::string agent_stages() {
    auto files = quaverlin::testing::RepoBuilder::open(wt);
    files.write("README.md", "staged by the agent\n");
    agent_git({"add", "--", "README.md"});
    files.write("README.md", "changed since\n");
    return first_line(agent_git({"rev-parse", ":README.md"}));
  }

  void end_terminal(std::string_view id) {
    const std::map<std::string, std::string> environment;
    agent_terminal_ended(terminal::EndedTerminal{id, environment});
  }

  quaverlin::testing::TempDir dir;
  fs::path bare = dir / "repo.git";
  fs::path wt = dir / "wt";
  fs::path own = bare / "worktrees" / "wt";
};

TEST_F(EndedSandboxTerminal, GitOutsideReadsWhatTheAgentStaged) {
  note_sandboxed_worktree("ended-sandbox", wt, own, bare);
  agent_stages();
  EXPECT_ANY_THROW(run_git(wt, {"diff", "--cached"}));

  end_terminal("ended-sandbox");
  EXPECT_THAT(run_git(wt, {"diff", "--cached"}), ::testing::HasSubstr("+staged by the agent\n"));
  run_git(bare, {"fsck", "--no-dangling"});
}

// The agent rewrote the worktree's "commondir" to name a repository of its
// choice: nothing goes into that repository's store.
TEST_F(EndedSandboxTerminal, AnotherRepositoryTheWorktreeNowNamesTakesNothing) {
  note_sandboxed_worktree("rewritten-sandbox", wt, own, bare);
  const fs::path elsewhere = dir / "elsewhere.git";
  run_git(dir.path(), {"clone", "-q", "--bare", "--", (dir / "seed").string(), elsewhere.string()});
  fs::create_directories(elsewhere / "worktrees");
  const std::string blob = agent_stages();
  {
    std::ofstream out(own / "commondir", std::ios::trunc);
    out << fs::canonical(elsewhere).string() << "\n";
  }

  end_terminal("rewritten-sandbox");
  EXPECT_ANY_THROW(run_git(elsewhere, {"cat-file", "-e", blob}));
  EXPECT_ANY_THROW(run_git(bare, {"cat-file", "-e", blob}));
}

}  // namespace
}  // namespace quaverlin::terminal_commands
