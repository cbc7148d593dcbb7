// What repo_git lets through: read-only subcommands with options known to read.
#include <gtest/gtest.h>

#include <ostream>

#include "mcp/repo_git_check.hpp"

namespace quaverlin::mcp {
namespace {

// Checks two functions that vet a git command line before it runs: check_repo_git_args for
// subcommands and flags, check_repo_git_paths for operands that leave the worktree. Both answer
// nullopt for an accepted command and the full refusal text otherwise. The first is driven by the
// table at the end, whose expected texts are built from kAllowList and flag(); the second has a
// test of its own.
struct CheckCase {
  // Becomes part of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores.
  const char* name;
  // The subcommand comes first; the word git itself is not included.
  std::vector<std::string> args;
  // Empty when the command is accepted, otherwise the exact text.
  std::optional<std::string> refusal;
};

// Failures and test lists show the case by its name.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class RepoGitCheck : public ::testing::TestWithParam<CheckCase> {};

// Comparing the optionals checks the decision and the wording at once: a refusal with the wrong
// text fails just as an unexpected acceptance does.
TEST_P(RepoGitCheck, AnswersTheRefusalOrNothing) { EXPECT_EQ(check_repo_git_args(GetParam().args), GetParam().refusal); }

TEST(RepoGitPaths, EveryOperandMustStayInsideTheWorktree) {
  // This directory is not expected to exist, so the answers must follow from how the operands are
  // spelled, not from files found on disk.
  const std::filesystem::path worktree = "/nonexistent-home/w/abc";
  auto outside = [](const std::string& element) {
    return std::optional<std::string>("argument `" + element + "` lies outside the session's worktree");
  };
  // Revisions such as main draw no refusal here: even read as relative paths they would stay
  // inside the worktree.
  EXPECT_EQ(check_repo_git_paths({"diff", "--stat", "main", "HEAD", "--", "src/a.c"}, worktree), std::nullopt);
  // An absolute path is accepted when it lies below the worktree.
  EXPECT_EQ(check_repo_git_paths({"diff", "/nonexistent-home/w/abc/a", "b"}, worktree), std::nullopt);
  // To git this names a path in the tree of HEAD, not a file on disk. Even read as a path,
  // `HEAD:..` is a single component that the next `..` cancels, which leaves `x` in the worktree.
  EXPECT_EQ(check_repo_git_paths({"show", "HEAD:../../x"}, worktree), std::nullopt);
  // With several operands the refusal names just one, here the first.
  EXPECT_EQ(check_repo_git_paths({"diff", "/etc/passwd", "/dev/null"}, worktree), outside("/etc/passwd"));
  // Resolves to /nonexistent-home/w/def/x, the directory of a sibling worktree.
  EXPECT_EQ(check_repo_git_paths({"diff", "a", "../def/x"}, worktree), outside("../def/x"));
  // Resolves to /nonexistent-home/w/abcd, which begins with the same characters as the worktree. A
  // plain string prefix test would accept it, so the comparison has to respect whole path
  // components.
  EXPECT_EQ(check_repo_git_paths({"diff", "a/../../abcd"}, worktree), outside("a/../../abcd"));
  // Past the end of the options a name like an option is a path too.
  EXPECT_EQ(check_repo_git_paths({"log", "--", "-/../../x"}, worktree), outside("-/../../x"));
  EXPECT_EQ(check_repo_git_paths({"log", "--end-of-options", "/x"}, worktree), outside("/x"));
}

// The refusal lists the subcommands in this order, and the text is compared whole: a change to the
// allowlist or its order must be made here as well.
const std::string kAllowList =
    "log, show, diff, blame, ls-tree, ls-files, cat-file, rev-parse, rev-list, shortlog, describe, name-rev, "
    "merge-base, grep, show-ref, for-each-ref, reflog, count-objects, check-ref-format, annotate";

// The refusal quotes the whole element as given, with any attached value: `--output=x.patch`, not
// `--output`.
std::optional<std::string> flag(const std::string& element) { return "flag `" + element + "` is not permitted"; }

// The meaning of a short letter depends on the subcommand and on whether it takes a value. In
// `grep -nOsh` the n takes none, so O is read as an option and refused, while in `log -n5` the 5
// belongs to n. In `log -SFOO` everything after S is the search text, so its O is no option. `-C3`
// passes for grep, yet `-C` is refused for log. Long options are matched by exact name or by known
// value: `--ignore-submodules=all` passes, `=dirty` does not. After `--` an element like
// `--weird-name` is a path and no longer a flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepoGitCheck,
    ::testing::Values(
        CheckCase{"log_count", {"log", "-20"}, std::nullopt},
        CheckCase{"log_formatting", {"log", "--oneline", "--format=%H %s", "-n", "5", "origin/main", "--", "src"},
                  std::nullopt},
        CheckCase{"status_refused",
                  {"status"},
                  "subcommand `status` is not in the read-only allowlist. Allowed: " + kAllowList},
        CheckCase{"upper_case_refused", {"LOG"}, "subcommand `LOG` is not in the read-only allowlist. Allowed: " + kAllowList},
        CheckCase{"reflog_alone", {"reflog"}, std::nullopt},
        CheckCase{"reflog_show", {"reflog", "show", "HEAD"}, std::nullopt},
        CheckCase{"reflog_all", {"reflog", "--all"}, std::nullopt},
        CheckCase{"reflog_expire",
                  {"reflog", "expire"},
                  "reflog subcommand `expire` is not permitted (only `show` is allowed)"},
        CheckCase{"reflog_empty", {"reflog", ""}, "reflog subcommand `` is not permitted (only `show` is allowed)"},
        CheckCase{"diff_output_joined", {"diff", "--output=x.patch"}, flag("--output=x.patch")},
        CheckCase{"diff_output", {"diff", "--output", "x"}, flag("--output")},
        // Abbreviated long options are refused: git would read them as --output.
        CheckCase{"diff_output_abbreviated", {"diff", "--outp=x"}, flag("--outp=x")},
        CheckCase{"diff_outputs", {"diff", "--outputs"}, flag("--outputs")},
        CheckCase{"grep_pager", {"grep", "-O", "x"}, flag("-O")},
        CheckCase{"grep_pager_program", {"grep", "-Ovim", "x"}, flag("-Ovim")},
        CheckCase{"grep_pager_in_cluster", {"grep", "-iO", "x"}, flag("-iO")},
        CheckCase{"grep_only_matching", {"grep", "-o", "x"}, std::nullopt},
        // A letter that takes no value leaves the rest of its cluster options.
        CheckCase{"grep_pager_after_files_with_matches", {"grep", "-lOtouch /tmp/x;", "e"}, flag("-lOtouch /tmp/x;")},
        CheckCase{"grep_pager_after_line_number", {"grep", "-nOsh", "e"}, flag("-nOsh")},
        CheckCase{"grep_pager_after_binary", {"grep", "-IOsh", "e"}, flag("-IOsh")},
        CheckCase{"grep_pattern_file_after_files_with_matches", {"grep", "-lf/etc/passwd", "e"}, flag("-lf/etc/passwd")},
        CheckCase{"grep_context_value", {"grep", "-C3", "-e", "x"}, std::nullopt},
        CheckCase{"blame_revisions_file_after_number", {"blame", "-nS/etc/passwd", "x"}, flag("-nS/etc/passwd")},
        CheckCase{"blame_moves", {"blame", "-M20", "x"}, std::nullopt},
        CheckCase{"log_order_file_after_merges", {"log", "-mO/etc/passwd"}, flag("-mO/etc/passwd")},
        CheckCase{"log_pickaxe_value", {"log", "-SFOO"}, std::nullopt},
        CheckCase{"log_count_value", {"log", "-n5"}, std::nullopt},
        CheckCase{"grep_pattern_file", {"grep", "-f", "/etc/passwd"}, flag("-f")},
        CheckCase{"grep_no_index", {"grep", "--no-index", "x"}, flag("--no-index")},
        // git's diff finds --no-index past --end-of-options, and takes any
        // abbreviation of it from "--no-i" on.
        CheckCase{"diff_no_index_past_end_of_options",
                  {"diff", "--end-of-options", "--no-index", "a", "b"},
                  flag("--no-index")},
        CheckCase{"diff_no_index_abbreviated", {"diff", "--no-i", "a", "b"}, flag("--no-i")},
        CheckCase{"diff_no_ind_abbreviated", {"diff", "--no-ind", "a", "b"}, flag("--no-ind")},
        CheckCase{"diff_no_indent_heuristic", {"diff", "--no-indent-heuristic"}, std::nullopt},
        CheckCase{"diff_into_submodules", {"diff", "--ignore-submodules=dirty"}, flag("--ignore-submodules=dirty")},
        CheckCase{"diff_ignoring_submodules", {"diff", "--ignore-submodules=all", "--ignore-submodules"}, std::nullopt},
        CheckCase{"log_exec", {"log", "--exec"}, flag("--exec")},
        CheckCase{"log_exec_value", {"log", "--exec=sh"}, flag("--exec=sh")},
        CheckCase{"log_ext_diff", {"log", "-p", "--ext-diff"}, flag("--ext-diff")},
        CheckCase{"show_textconv", {"show", "--textconv", "HEAD:x"}, flag("--textconv")},
        CheckCase{"cat_file_filters", {"cat-file", "--filters", "HEAD:x"}, flag("--filters")},
        CheckCase{"blame_contents", {"blame", "--contents", "/etc/passwd", "x"}, flag("--contents")},
        CheckCase{"log_copies", {"log", "-C"}, flag("-C")},
        CheckCase{"grep_count", {"grep", "-c", "x"}, flag("-c")},
        CheckCase{"rev_parse_git_dir", {"rev-parse", "--git-dir"}, flag("--git-dir")},
        CheckCase{"path_like_option_after_colon", {"show", "HEAD:--git-dir"}, std::nullopt},
        CheckCase{"after_double_dash", {"log", "--", "--weird-name"}, std::nullopt},
        CheckCase{"blame_range", {"blame", "-L", "10,30", "origin/main", "--", "src/foo.rs"}, std::nullopt},
        CheckCase{"for_each_ref", {"for-each-ref", "--format=%(refname)", "refs/quaverlin/sessions"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quaverlin::mcp
