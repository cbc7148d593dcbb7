// A replay of real commits (this project's own history) onto older bases,
// each against git's own cherry-pick merge of the same commit: the trees are
// equal wherever both merge cleanly. The program's managed .gitattributes
// block is the one file it writes of its own.
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "substrate/base_update/base_update.hpp"
#include "substrate/refs.hpp"
#include "support/file_text.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using quaverlin::testing::lines_of;
using quaverlin::testing::run_git;
using quaverlin::testing::TempDir;

// Commits taken from the history, and how far back their new base lies.
constexpr int kCases = 120;
constexpr int kBaseDistance = 8;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// git's output in the bare repository `bare`, its last line feed cut.
std::string git_at(const fs::path& bare, const std::vector<std::string>& args) {
  std::vector<std::string> all{"--git-dir", bare.string()};
  all.insert(all.end(), args.begin(), args.end());
  return trimmed(run_git(bare, all));
}

// git's merge of `commit` onto `onto` with `parent` as the merge base, the
// merge a cherry-pick (and so `git rebase --onto`) makes: the three trees
// as commits of one root, merged in memory. None when git finds a conflict.
std::optional<std::string> git_replay_tree(const fs::path& bare, const std::string& parent, const std::string& commit,
                                           const std::string& onto) {
  auto git = [&](const std::vector<std::string>& args) { return git_at(bare, args); };
  const std::string root = git({"commit-tree", "-m", "base", parent + "^{tree}"});
  const std::string ours = git({"commit-tree", "-p", root, "-m", "ours", onto + "^{tree}"});
  const std::string theirs = git({"commit-tree", "-p", root, "-m", "theirs", commit + "^{tree}"});
  try {
    return lines_of(git({"merge-tree", "--write-tree", "--no-messages", ours, theirs})).at(0);
  } catch (const std::runtime_error&) {
    return std::nullopt;  // git's exit status 1: a conflict
  }
}

TEST(BaseUpdateOnRealHistory, EqualsGitsCherryPickMergeOnEveryCommitButRealConflicts) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The structured merge gives its syntax check a few seconds, then calls the
  // file a conflict rather than guess; a sanitizer's slowness on large files
  // of this history runs past that, which tells nothing of the merge. The
  // comparison runs in the plain build.
  GTEST_SKIP() << "compares merges whose syntax check a sanitizer's slowness runs out of time";
#endif
  const char* source = std::getenv("QUAVERLIN_TEST_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "no source folder";
  try {
    if (std::stoi(run_git(source, {"rev-list", "--count", "--no-merges", "HEAD"})) < kCases * 3) {
      GTEST_SKIP() << "the source folder holds no history this long";
    }
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "the source folder is not a git checkout";
  }
  TempDir temp;
  const fs::path bare = temp.path() / "history.git";
  run_git(temp.path(), {"clone", "--quiet", "--bare", "--no-tags", "--single-branch", "--", source, bare.string()});
  auto git = [&](const std::vector<std::string>& args) { return git_at(bare, args); };
  git({"config", "user.name", "History Test"});
  git({"config", "user.email", "history@example.test"});
  const std::string sid = "0000000000000048";
  const std::string line = line_ref_name(sid, sid);

  int equal = 0, conflicts = 0;
  const auto commits = lines_of(git({"rev-list", "--no-merges", "--max-count", std::to_string(kCases * 3), "HEAD"}));
  for (std::size_t i = 0; i < commits.size(); i += 3) {
    const std::string& commit = commits[i];
    std::string parent, onto;
    try {
      parent = git({"rev-parse", commit + "^"});
      onto = git({"rev-parse", commit + "~" + std::to_string(kBaseDistance + 1)});
    } catch (const std::runtime_error&) {
      continue;
    }
    const auto expected = git_replay_tree(bare, parent, commit, onto);
    base_update::ReplayPlan plan{line, {commit}, parent, onto, commit, {}};
    base_update::RewriteRequest request;
    request.rewritten_tip = onto;
    request.source_commit = commit;
    request.total_commits = 1;
    auto outcome = base_update::rewrite_line_commit(bare, plan, request);
    ASSERT_TRUE(outcome) << commit << ": " << outcome.error().message;
    const auto* rewritten = std::get_if<base_update::Rewritten>(&*outcome);
    if (!expected || !rewritten) {
      // A conflict of either merge is a real one: the replay stops there
      // for the user, never guessing; one git merges as it is counted.
      ++conflicts;
      if (expected) ADD_FAILURE() << commit << " onto " << onto << " blocks where git merges cleanly";
      continue;
    }
    std::vector<std::string> differing;
    for (const auto& path : lines_of(git({"diff-tree", "-r", "--name-only", *expected, rewritten->rewritten_commit + "^{tree}"}))) {
      if (path != ".gitattributes") differing.push_back(path);
    }
    EXPECT_EQ(differing, std::vector<std::string>{}) << commit << " onto " << onto;
    if (differing.empty()) ++equal;
  }
  EXPECT_GT(equal, 0) << "no commit merged cleanly (" << conflicts << " conflicts): nothing was compared";
}

}  // namespace
}  // namespace quaverlin::substrate::testing
