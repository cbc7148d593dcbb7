// The ignore rules behind a worktree's file list: git's pattern language, the
// nearest folder deciding, ".ignore" files, and the files that must play no
// part (info/exclude, the user's global excludes).

#include <gtest/gtest.h>

#include <algorithm>

#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "session_workspace/ignore_rules.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

using session_workspace::ignore_glob_match;

// One row of the table below: `matches` is the verdict expected when `pattern` is tried on `path`.
// The pointers refer to string literals, so rows can be copied freely by the test framework.
struct GlobCase {
  const char* name;
  const char* pattern;
  const char* path;
  bool matches;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `GlobCase`. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const GlobCase& c, std::ostream* out) { *out << c.name; }

class IgnoreGlob : public ::testing::TestWithParam<GlobCase> {};

TEST_P(IgnoreGlob, MatchesAsGitDoes) {
  const auto& c = GetParam();
  EXPECT_EQ(ignore_glob_match(c.pattern, c.path), c.matches) << c.pattern << " vs " << c.path;
}

// The lambda takes each test's name from its row, so names have to be unique and made of letters
// and digits. The last row pits a long run of `*a` against a path with no `b`: a matcher that
// retries every split of the stars would take exponential time, which shows as a hang since no
// time limit is asserted.
INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoreGlob,
    ::testing::Values(GlobCase{"StarInName", "*.log", "debug.log", true},
                      GlobCase{"StarNeverCrossesAFolder", "src/*.c", "src/a/b.c", false},
                      GlobCase{"StarWithinAFolder", "src/*.c", "src/b.c", true},
                      GlobCase{"QuestionMark", "a?c", "abc", true},
                      GlobCase{"QuestionMarkNeverASlash", "a?c", "a/c", false},
                      GlobCase{"Class", "file[0-9].txt", "file7.txt", true},
                      GlobCase{"NegatedClass", "file[!0-9].txt", "file7.txt", false},
                      GlobCase{"LeadingDoubleStarAtTheTop", "**/cache", "cache", true},
                      GlobCase{"LeadingDoubleStarDeep", "**/cache", "a/b/cache", true},
                      GlobCase{"TrailingDoubleStar", "out/**", "out/x/y.o", true},
                      GlobCase{"MiddleDoubleStarNone", "a/**/z", "a/z", true},
                      GlobCase{"MiddleDoubleStarMany", "a/**/z", "a/b/c/z", true},
                      GlobCase{"MiddleDoubleStarNotAPrefix", "a/**/z", "ab/z", false},
                      GlobCase{"EscapedStar", "\\*.txt", "*.txt", true},
                      GlobCase{"EscapedStarIsLiteral", "\\*.txt", "a.txt", false},
                      GlobCase{"CaseMatters", "*.LOG", "debug.log", false},
                      GlobCase{"ManyStarsGiveUpQuickly", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b",
                               "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IgnoreRules, ParsingKeepsGitsLineRules) {
  // Seven lines go in and five rules come out, as the comment and the blank line yield none. The
  // last line holds a backslash before its hash, and ends in CRLF.
  const auto rules = session_workspace::parse_ignore_rules("# comment\n\n!keep.log\n/top\nbuild/\ndoc/*.md   \n\\#hash\r\n");
  // Fatal on purpose: the indexing below would run past the end of a shorter list.
  ASSERT_EQ(rules.size(), 5U);
  EXPECT_TRUE(rules[0].negated);
  EXPECT_EQ(rules[0].pattern, "keep.log");
  // The leading slash becomes the `anchored` flag and is dropped from the pattern.
  EXPECT_TRUE(rules[1].anchored);
  EXPECT_EQ(rules[1].pattern, "top");
  EXPECT_TRUE(rules[2].folder_only);
  // A slash at the end does not tie the rule to its folder, so `build/` applies at any depth.
  EXPECT_FALSE(rules[2].anchored);
  // A slash in the middle anchors a pattern just as a leading one does. The trailing spaces of
  // this line are gone from the pattern.
  EXPECT_TRUE(rules[3].anchored);
  EXPECT_EQ(rules[3].pattern, "doc/*.md");
  EXPECT_EQ(rules[4].pattern, "#hash");
}

TEST(IgnoreRules, TheWorktreeListFollowsItsOwnIgnoreFilesOnly) {
  CheckpointRemote fx;
  // Order matters here: the last matching rule wins, so `!keep.log` has to follow `*.log`.
  // `/top.txt` hides the file at the top but leaves sub/top.txt listed.
  fx.write(".gitignore", "*.log\n!keep.log\n/top.txt\nbuild/\n");
  fx.write(".ignore", "notes/\n");
  fx.write("a.log", "x");
  fx.write("keep.log", "x");
  fx.write("top.txt", "x");
  fx.write("sub/top.txt", "x");
  // The nearer file overrules the top one: sub/b.log comes back although `*.log` hides it, and
  // `local.txt` hides sub/local.txt but not the file of that name above.
  fx.write("sub/.gitignore", "!b.log\nlocal.txt\n");
  fx.write("sub/b.log", "x");
  fx.write("sub/local.txt", "x");
  fx.write("local.txt", "x");
  fx.write("build/out.o", "x");
  fx.write("notes/todo.md", "x");
  fx.write(".env", "KEY=1\n");
  // Neither the repository's info/exclude nor the user's global excludes
  // hide anything from the list.
  const std::string common = testing::run_git(fx.worktree, {"rev-parse", "--git-common-dir"});
  // Git's answer ends in a newline, which would otherwise become part of the path.
  std::filesystem::path exclude = std::filesystem::path(common.substr(0, common.find('\n'))) / "info" / "exclude";
  // Git may answer relative to the folder it ran in, which is the worktree and not this process's
  // directory.
  if (exclude.is_relative()) exclude = fx.worktree / exclude;
  std::filesystem::create_directories(exclude.parent_path());
  std::ofstream(exclude, std::ios::app) << "excluded.txt\n";
  fx.write("excluded.txt", "x");
  // Above the worktree: an ".ignore" counts, a ".gitignore" (another
  // repository's, here one that ignores everything) does not.
  std::ofstream(fx.worktree.parent_path() / ".ignore") << "parent-hidden.txt\n";
  std::ofstream(fx.worktree.parent_path().parent_path() / ".gitignore") << "*\n";
  fx.write("parent-hidden.txt", "x");

  auto r = fx.steps({CheckpointRemote::request("list_workspace_files")});
  std::vector<std::string> listed;
  for (const auto& entry : r[0].find("result")->as_array()) listed.push_back(entry.as_string());
  // The comparison covers order as well as content: names sort by byte, so dots come before
  // capitals and capitals before small letters.
  std::vector<std::string> expected{".env",          ".git",        ".gitignore", ".ignore",   "README.md",
                                    "excluded.txt",  "keep.log",    "local.txt",  "sub/.gitignore", "sub/b.log",
                                    "sub/top.txt"};
  EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands
