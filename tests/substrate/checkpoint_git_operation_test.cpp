// A merge, rebase or cherry-pick that git stopped in a session's worktree
// ends against the HEAD it stopped on: no checkpoint moves the session's
// line under it, and a refused one leaves everything as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "substrate/checkpoint/checkpoint_command.hpp"
#include "substrate/fake_terminal.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/wip.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A session whose line has f = "line\n" on a checkpoint where f = "base\n",
// and a branch `other` of the bare repository on that checkpoint with
// f = "other\n" and a new file g.
struct StoppedSession {
  SubstrateProject project;
  std::string sid = project.create_session("feedface-0000-0000-0000-0000000000a1");
  fs::path wt = project.worktree(sid);
  FakeTerminal terminal;
  std::vector<std::string> events;
  std::string line, base, tip;

  StoppedSession() {
    write_file(wt / "f", "base\n");
    base = save("base");
    const std::string blob = first_line(run_git(project.bare, {"hash-object", "-w", "--stdin"}, "other\n"));
    const std::string g = first_line(run_git(project.bare, {"hash-object", "-w", "--stdin"}, "g\n"));
    std::string listing;
    for (std::string rest = project.git({"ls-tree", base}); !rest.empty(); rest.erase(0, rest.find('\n') + 1)) {
      const std::string entry = first_line(rest);
      if (!entry.ends_with("\tf")) listing += entry + "\n";
    }
    listing += "100644 blob " + blob + "\tf\n100644 blob " + g + "\tg\n";
    const std::string other_tree = first_line(run_git(project.bare, {"mktree"}, listing));
    const std::string other = first_line(project.git({"commit-tree", other_tree, "-p", base, "-m", "other"}));
    project.git({"update-ref", "refs/heads/other", other});
    write_file(wt / "f", "line\n");
    tip = save("line");
    line = first_line(run_git(wt, {"symbolic-ref", "HEAD"}));
    // A checkpoint leaves the user's index as it was: git starts from HEAD.
    run_git(wt, {"read-tree", "HEAD"});
  }

  std::string save(const std::string& title) {
    auto s = services();
    return checkpoint::create_session_checkpoint(s, sid, title, std::nullopt).value().id;
  }

  checkpoint::CheckpointCommandServices services() {
    return {terminal, [this](std::string_view) -> Result<fs::path> { return wt; },
            [](std::string_view, std::string_view) {},
            [this](std::string_view name, const json::Value&) { events.emplace_back(name); }};
  }

  // What a refused checkpoint must leave as it was.
  std::string snapshot() const {
    return project.git({"rev-parse", line}) + run_git(wt, {"status", "--porcelain"}) + read_file(wt / "f") +
           run_git(wt, {"ls-files", "--stage"}) + project.git({"for-each-ref"});
  }
};

TEST(CheckpointDuringGitOperation, NoCheckpointMovesTheLineWhileGitIsStoppedInTheWorktree) {
  struct Case {
    std::string what;
    std::vector<std::string> stop;  // the git command that stops on f's conflict
  };
  const std::vector<Case> cases{
      {"A merge", {"merge", "other"}},
      {"A cherry-pick", {"cherry-pick", "other"}},
      {"A rebase", {"rebase", "other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoppedSession at;
    EXPECT_ANY_THROW(run_git(at.wt, c.stop));
    write_file(at.wt / "scratch.txt", "work beside it\n");
    const std::string before = at.snapshot();
    const std::string tape = at.terminal.tape;
    const std::string refusal =
        c.what + " is in progress in the session's worktree: complete or abort it before saving a checkpoint.";

    auto s = at.services();
    auto saved = checkpoint::create_session_checkpoint(s, at.sid, "Mid-operation", std::nullopt);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), refusal);
    const auto paths = [&](std::string_view) -> Result<checkpoint::SessionSubstratePaths> {
      return checkpoint::SessionSubstratePaths{at.project.home, at.sid, at.wt};
    };
    auto merged =
        checkpoint::create_session_merge_checkpoint(s, paths, at.sid, {at.base, at.tip, "Merge", std::nullopt, "ours"});
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().text(), refusal);
    EXPECT_EQ(at.snapshot(), before);
    EXPECT_EQ(at.terminal.tape, tape) << "the live recording is put back";
    EXPECT_EQ(at.events, std::vector<std::string>(2, "session:checkpoint_created"))
        << "only the two checkpoints made before";

    // A WIP capture moves no line: it stays allowed.
    auto wip = worktree::capture_session_wip(at.project.home, at.sid, std::string("wip"), std::nullopt);
    ASSERT_TRUE(wip) << wip.error().message;
    EXPECT_EQ(at.project.git({"rev-parse", at.line}), before.substr(0, 41));
  }
}

}  // namespace
}  // namespace quaverlin::substrate::testing
