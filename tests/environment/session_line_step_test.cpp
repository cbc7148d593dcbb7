// The commands' steps that move a session's line take the session's write
// lock first and only then read the state they start from: what the
// terminal did while a step waited for the lock (a checkpoint held it) is
// what the step finds, and a step that no longer fits is refused, not run.
#include "environment/commands/session_line_step.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "environment/commands/git_commands.hpp"
#include "environment/git_operation.hpp"
#include "git_test.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace cmd = environment::commands;
using quaverlin::testing::run_git;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class SessionLineStepTest : public GitTest {
 protected:
  struct Session {
    std::string sid, line;
    fs::path bare, wt;
  };

  // A bare repository with main (c1, then c2 adding main.txt) and side (on
  // c1, adding side.txt), and the worktree of session `sid` in the home
  // folder, with HEAD on its line (on c1, adding line.txt).
  Session make_session(const std::string& sid) {
    const Session at{sid, "refs/quaverlin/sessions/" + sid + "/lines/l1", dir(sid + ".git"),
                     env_.home_dir() / "w" / sid};
    auto seed = make_repo(sid + "-seed");
    seed.git({"checkout", "-q", "-b", "line"});
    seed.commit_file("line.txt", "line\n", "Line");
    seed.git({"checkout", "-q", "-b", "side", "main"});
    seed.commit_file("side.txt", "side\n", "Side");
    seed.checkout("main");
    seed.commit_file("main.txt", "main\n", "Main");
    run_git(dir(""), {"clone", "-q", "--bare", "--", seed.path().string(), at.bare.string()});
    run_git(at.bare, {"config", "user.name", "Stepper"});
    run_git(at.bare, {"config", "user.email", "stepper@example.test"});
    run_git(at.bare, {"update-ref", at.line, "refs/heads/line"});
    run_git(at.bare, {"worktree", "add", "-q", "--detach", at.wt.string(), at.line});
    run_git(at.wt, {"symbolic-ref", "HEAD", at.line});
    return at;
  }

  // HEAD, the line, what is in progress and the work tree's status.
  static std::string snapshot(const Session& at) {
    auto repo = open_repository(at.wt);
    if (!repo) throw std::runtime_error(repo.error().display());
    return run_git(at.wt, {"rev-parse", "HEAD", at.line}) + repository_state_name(repo->get()) + "\n" +
           run_git(at.wt, {"status", "--porcelain"});
  }

  // What the terminal does in the worktree.
  static void stop_rebase(const Session& at) {
    run_git(at.wt, {"-c", "sequence.editor=sed -i -e 's/^pick/edit/'", "rebase", "-q", "-i", "main"});
  }
  static void start_merge(const Session& at) { run_git(at.wt, {"merge", "-q", "--no-ff", "--no-commit", "side"}); }
};

TEST_F(SessionLineStepTest, AStateThatChangedWhileTheStepWaitedForTheLockIsRefused) {
  using Step = std::function<std::string(const Session&, const cmd::LockSessionLine&)>;
  struct Case {
    std::string name;
    std::function<void(const Session&)> before;     // what the step was asked on
    std::function<void(const Session&)> meanwhile;  // what the terminal did while it waited
    Step step;
    std::string refusal;
  };
  const auto nothing = [](const Session&) {};
  const std::vector<Case> cases{
      {"finished-rebase", stop_rebase,
       [](const Session& at) { run_git(at.wt, {"-c", "core.editor=true", "rebase", "--continue"}); },
       [](const Session& at, const cmd::LockSessionLine& lock) {
         return error_text(cmd::git_continue_rebase(at.wt.string(), lock));
       },
       "Rebase continue failed: "},
      {"aborted-rebase", stop_rebase, [](const Session& at) { run_git(at.wt, {"rebase", "--abort"}); },
       [](const Session& at, const cmd::LockSessionLine& lock) {
         return error_text(cmd::git_abort_rebase(at.wt.string(), lock));
       },
       "Abort rebase failed: "},
      {"committed-merge", start_merge, [](const Session& at) { run_git(at.wt, {"commit", "-q", "--no-edit"}); },
       [](const Session& at, const cmd::LockSessionLine& lock) {
         return error_text(cmd::git_complete_merge(at.wt.string(), "Merged", lock));
       },
       "MERGE_HEAD"},
      {"aborted-merge", start_merge, [](const Session& at) { run_git(at.wt, {"merge", "--abort"}); },
       [](const Session& at, const cmd::LockSessionLine& lock) {
         return error_text(cmd::git_abort_merge(at.wt.string(), lock));
       },
       "No merge in progress"},
      {"started-rebase", nothing, stop_rebase,
       [](const Session& at, const cmd::LockSessionLine& lock) {
         return error_text(cmd::git_merge_branch(at.wt.string(), "side", lock));
       },
       "A rebase is in progress: continue or abort it instead of merging"},
      {"started-merge", nothing, start_merge,
       [](const Session& at, const cmd::LockSessionLine& lock) {
         return error_text(cmd::git_commit(at.wt.string(), "Mine", std::nullopt, lock));
       },
       "A merge is in progress: resolve its conflicts and complete the merge (or abort it) instead of committing"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Session at = make_session("session0000" + std::to_string(n++) + "a");
    c.before(at);
    int taken = 0;
    std::weak_ptr<void> held;
    std::string left_by_terminal;
    const cmd::LockSessionLine lock = [&](const fs::path& common_dir,
                                          const std::string& sid) -> Result<cmd::SessionLineHold> {
      ++taken;
      EXPECT_EQ(sid, at.sid);
      EXPECT_TRUE(fs::equivalent(common_dir, at.bare));
      c.meanwhile(at);
      left_by_terminal = snapshot(at);
      auto hold = std::make_shared<int>(0);
      held = hold;
      return cmd::SessionLineHold(hold);
    };
    EXPECT_THAT(c.step(at, lock), HasSubstr(c.refusal));
    EXPECT_EQ(taken, 1);
    EXPECT_TRUE(held.expired()) << "the lock is let go once the step ends";
    EXPECT_EQ(snapshot(at), left_by_terminal) << "the step did nothing";
  }
}

// Only a session's worktree has a line to lock; a lock that cannot be
// taken is the step's failure, before it does anything.
TEST_F(SessionLineStepTest, TheLockIsTakenForASessionsWorktreeOnlyAndOneNotTakenRunsNothing) {
  int taken = 0;
  const cmd::LockSessionLine refused = [&](const fs::path&, const std::string&) -> Result<cmd::SessionLineHold> {
    ++taken;
    return fail(AppError::io("session lock: no more locks"));
  };
  auto own = make_repo("own-checkout");
  own.write("new.txt", "n\n");
  own.git({"add", "new.txt"});
  const std::string committed = cmd::git_commit(own.path().string(), "Own", std::nullopt, refused).value();
  EXPECT_EQ(own.rev("HEAD"), committed);
  EXPECT_EQ(taken, 0);

  const Session at = make_session("session0000za");
  const std::string before = snapshot(at);
  EXPECT_EQ(error_text(cmd::git_merge_branch(at.wt.string(), "side", refused)), "session lock: no more locks");
  EXPECT_EQ(error_text(cmd::git_rebase(at.wt.string(), "main", refused)), "session lock: no more locks");
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(snapshot(at), before);
  EXPECT_EQ(first_line(run_git(at.wt, {"symbolic-ref", "HEAD"})), at.line);
}

// A session's worktree holds the commit's bytes: the merges and the abort of
// the git panel write them as they are, with git's conversions off, so that
// no converted file reaches the next checkpoint as the session's change. A
// project's own checkout keeps git's conversions.
TEST_F(SessionLineStepTest, MergesAndAbortsInASessionsWorktreeWriteTheCommitsBytes) {
  const Session at = make_session("session0000zb");
  const auto bytes = [&](const char* name) { return read_text(at.wt / name); };
  const auto commit_in_worktree = [&](const char* name, const char* text, const char* message) {
    std::ofstream(at.wt / name, std::ios::binary) << text;
    run_git(at.wt, {"-c", "core.autocrlf=false", "add", name});
    run_git(at.wt, {"-c", "core.autocrlf=false", "commit", "-q", "-m", message});
  };
  // Branches from the line: one that only adds (a fast-forward), one that
  // edits line.txt (merged after the line moved on).
  run_git(at.wt, {"update-ref", "refs/heads/other", "HEAD"});
  commit_in_worktree("ff.txt", "ff\nsecond\n", "Ahead");
  run_git(at.wt, {"update-ref", "refs/heads/ahead", "HEAD"});
  run_git(at.wt, {"reset", "-q", "--hard", "HEAD~1"});
  run_git(at.wt, {"checkout", "-q", "other"});
  commit_in_worktree("line.txt", "other\n", "Other edits line");
  run_git(at.wt, {"symbolic-ref", "HEAD", at.line});
  run_git(at.wt, {"reset", "-q", "--hard"});
  run_git(at.bare, {"config", "core.autocrlf", "true"});

  ASSERT_TRUE(cmd::git_merge_branch(at.wt.string(), "ahead").has_value());
  EXPECT_EQ(bytes("ff.txt"), "ff\nsecond\n") << "fast-forward";
  ASSERT_TRUE(cmd::git_merge_branch(at.wt.string(), "side").has_value());
  EXPECT_EQ(bytes("side.txt"), "side\n") << "merge";
  // A merge the terminal stopped (no conversions of its own), then abandoned.
  run_git(at.wt, {"-c", "core.autocrlf=false", "merge", "-q", "--no-ff", "--no-commit", "other"});
  ASSERT_EQ(bytes("line.txt"), "other\n");
  ASSERT_TRUE(cmd::git_abort_merge(at.wt.string()).has_value());
  EXPECT_EQ(bytes("line.txt"), "line\n") << "abort";

  auto own = make_repo("own-converted");
  own.git({"checkout", "-q", "-b", "feature"});
  own.commit_file("f.txt", "f\n", "Feature");
  own.checkout("main");
  own.set_config("core.autocrlf", "true");
  ASSERT_TRUE(cmd::git_merge_branch(own.path().string(), "feature").has_value());
  EXPECT_EQ(read_text(own.path() / "f.txt"), "f\r\n") << "a project's own checkout converts as git does";
}

}  // namespace
}  // namespace quaverlin::environment::test
