/*
 * Runs command lines through the shim's policy and checks whether each is let through to git and,
 * if not, which hint the refusal gives. The policy works on the argument words alone: it steps
 * over git's global options to the subcommand, then looks at the rest for the few subcommands that
 * can both read and write. The hint is checked along with the verdict, since a subcommand picked
 * out wrongly is often refused as well, only with another hint. The last test covers the full text
 * a user sees.
 */
#include "quaverlin_git_shim/git_shim_policy.hpp"

#include <gtest/gtest.h>

namespace quaverlin::git_shim {
namespace {

struct PolicyCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and may hold
  // only letters, digits and underscores; gtest stops the program otherwise.
  std::string name;
  // The words after "git", without the program's own name.
  std::vector<std::string> args;
  bool allowed;
  std::string hint_start;  // for refusals
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of PolicyCase.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class GitShimPolicyTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(GitShimPolicyTest, Decides) {
  const auto& c = GetParam();
  const auto decision = decide_git_command(c.args);
  EXPECT_EQ(decision.allowed, c.allowed);
  if (!c.allowed) {
    // Every text starts with an empty string, so a refusal row that left hint_start empty would
    // pass with whichever hint came back.
    EXPECT_TRUE(std::string(decision.hint).starts_with(c.hint_start)) << decision.hint;
  }
}

// The answer for a subcommand the policy doesn't know, so that new or misspelt commands are
// refused and not passed on. The match is exact: "Status" with a capital, the alias "co", an empty
// word and bytes that are no UTF-8 all end here, as does commit.
const std::string kDefault = "Use the `create_checkpoint` MCP tool";
// Reset passes only in the forms that leave HEAD where it is, and without a mode such as --hard or
// --soft. "reset HEAD file.txt" has a path after the commit and passes; "reset HEAD~1" could move
// HEAD, and "reset HEAD~1 --" names no path, so both are refused. Finding "--" is not enough: in
// "--pathspec-from-file -- HEAD~3 --hard" it is the option's file, and the words after it still
// count as a commit and a mode.
const std::string kReset = "Use `restore_checkpoint` to move the session to a different checkpoint. (Path-form";
// In "--shallow-file status push" the word status is the option's value and push is the
// subcommand. A --help behind push doesn't lift the refusal, whereas "help push" has the
// subcommand help and passes.
const std::string kPush = "Use the 'Publish' UI";
// A global option's value may be joined or separate: "--git-dir=x fetch" and "--git-dir x fetch"
// both lead to fetch. Were x taken for the subcommand, the refusal would carry kDefault and the
// case would fail.
const std::string kFetch = "Quaverlin fetches in the background. If";
// A bare "stash" saves and resets the worktree, so it is refused like pop. Only the reading forms
// list and show pass.
const std::string kStash = "Use `save_wip_checkpoint`";
// Only list passes here; the bare word is refused along with add.
const std::string kWorktree = "Worktrees are Quaverlin-managed";
const std::string kConfig = "Repository config is Quaverlin-managed";
// Shared by update-ref and the reflog forms that write. For reflog only the first word decides:
// "reflog expire" is refused, but in "reflog --verbose expire" an option comes first, so git shows
// the log and reads expire as a ref. "reflog prune" passes for a like reason, as prune is no
// subcommand of it.
const std::string kRefs = "Refs under `refs/quaverlin/*`";

// Each row is a test of its own, and rows don't affect each other, so their order is free. The
// options are tried in shortened forms because git accepts them: "--har" means --hard, and
// comparing full names only would let it through. When a form is added, its nearest neighbour on
// the other side belongs in the table too, as with "stash" and "stash list". The function at the
// end supplies each test's name.
INSTANTIATE_TEST_SUITE_P(
    Commands, GitShimPolicyTest,
    ::testing::Values(
        PolicyCase{"NoArguments", {}, true, ""},
        PolicyCase{"VersionOptionAlone", {"--version"}, true, ""},
        PolicyCase{"FolderOptionAlone", {"-C", "/tmp"}, true, ""},
        PolicyCase{"FolderThenStatus", {"-C", "/tmp", "status"}, true, ""},
        PolicyCase{"FolderThenPush", {"-C", "/tmp", "push"}, false, kPush},
        PolicyCase{"OverrideThenCommit", {"-c", "user.name=x", "commit"}, false, kDefault},
        PolicyCase{"NoPagerLog", {"--no-pager", "log"}, true, ""},
        PolicyCase{"GitDirSeparateFetch", {"--git-dir", "x", "fetch"}, false, kFetch},
        PolicyCase{"GitDirJoinedFetch", {"--git-dir=x", "fetch"}, false, kFetch},
        PolicyCase{"ShallowFileValueIsNoSubcommand", {"--shallow-file", "status", "push"}, false, kPush},
        PolicyCase{"StatusWithArgs", {"status", "--short"}, true, ""},
        PolicyCase{"DiffAddRestoreShowRevParse", {"rev-parse", "HEAD"}, true, ""},
        PolicyCase{"Commit", {"commit", "-m", "x"}, false, kDefault},
        PolicyCase{"CapitalisedStatus", {"Status"}, false, kDefault},
        PolicyCase{"UnknownAlias", {"co"}, false, kDefault},
        PolicyCase{"EmptySubcommand", {""}, false, kDefault},
        PolicyCase{"PushHelp", {"push", "--help"}, false, kPush},
        PolicyCase{"HelpPush", {"help", "push"}, true, ""},
        PolicyCase{"ResetHard", {"reset", "--hard"}, false, kReset},
        PolicyCase{"ResetPathForm", {"reset", "--", "file.txt"}, true, ""},
        PolicyCase{"ResetCommitPathForm", {"reset", "-q", "HEAD~1", "--", "file.txt"}, true, ""},
        PolicyCase{"ResetHardCommitDashes", {"reset", "--hard", "HEAD~1", "--"}, false, kReset},
        PolicyCase{"ResetSoftWithPath", {"reset", "--soft", "HEAD~1", "--", "a"}, false, kReset},
        PolicyCase{"ResetCommitDashesNoPath", {"reset", "HEAD~1", "--"}, false, kReset},
        // git reads reset's options up to "--" wherever they stand, and
        // --pathspec-from-file takes the next word for its file, "--" too.
        PolicyCase{"ResetPathspecFileSwallowsDashes", {"reset", "--pathspec-from-file", "--", "HEAD~3", "--hard"}, false,
                   kReset},
        PolicyCase{"ResetPathspecFileAbbreviatedSwallowsDashes",
                   {"reset", "--pathspec-fr", "--", "HEAD~3", "--soft"}, false, kReset},
        PolicyCase{"ResetPathspecFileThenCommit", {"reset", "--pathspec-from-file=list", "HEAD~3"}, false, kReset},
        PolicyCase{"ResetPathspecFileValueThenCommitDashes",
                   {"reset", "--pathspec-from-file", "list", "HEAD~3", "--"}, false, kReset},
        PolicyCase{"ResetPathspecFile", {"reset", "--pathspec-from-file=list"}, true, ""},
        PolicyCase{"ResetPathspecFileSeparateValue", {"reset", "--pathspec-from-file", "list", "--pathspec-file-nul"},
                   true, ""},
        PolicyCase{"ResetPathspecFileHard", {"reset", "--pathspec-from-file=list", "--hard"}, false, kReset},
        // The mode options by any beginning git takes for them.
        PolicyCase{"ResetHardAbbreviated", {"reset", "--har", "HEAD~1"}, false, kReset},
        PolicyCase{"ResetHardShortest", {"reset", "--pathspec-from-file=list", "--h"}, false, kReset},
        PolicyCase{"ResetSoftAbbreviatedWithPath", {"reset", "--so", "HEAD~1", "--", "a"}, false, kReset},
        PolicyCase{"ResetKeepAbbreviatedWithPath", {"reset", "--ke", "--", "a"}, false, kReset},
        PolicyCase{"ResetMergeAbbreviatedAfterCommit", {"reset", "HEAD~1", "--mer", "--", "a"}, false, kReset},
        // A tree-ish and paths without "--": HEAD stays.
        PolicyCase{"ResetCommitThenPath", {"reset", "HEAD", "file.txt"}, true, ""},
        PolicyCase{"ResetQuietCommitThenPaths", {"reset", "-q", "HEAD~1", "a", "b"}, true, ""},
        PolicyCase{"ResetOneWord", {"reset", "HEAD~1"}, false, kReset},
        PolicyCase{"ResetAlone", {"reset"}, false, kReset},
        PolicyCase{"ResetEndOfOptionsCommit", {"reset", "--end-of-options", "HEAD~1"}, false, kReset},
        PolicyCase{"StashAlone", {"stash"}, false, kStash},
        PolicyCase{"StashList", {"stash", "list"}, true, ""},
        PolicyCase{"StashShowPatch", {"stash", "show", "-p"}, true, ""},
        PolicyCase{"StashPop", {"stash", "pop"}, false, kStash},
        PolicyCase{"WorktreeAlone", {"worktree"}, false, kWorktree},
        PolicyCase{"WorktreeList", {"worktree", "list", "--porcelain"}, true, ""},
        PolicyCase{"WorktreeAdd", {"worktree", "add", "x"}, false, kWorktree},
        PolicyCase{"ConfigAlone", {"config"}, true, ""},
        PolicyCase{"ConfigOneKey", {"config", "user.name"}, true, ""},
        PolicyCase{"ConfigKeyValue", {"config", "user.name", "x"}, false, kConfig},
        PolicyCase{"ConfigGet", {"config", "--get", "user.name"}, true, ""},
        PolicyCase{"ConfigList", {"config", "-l"}, true, ""},
        PolicyCase{"ConfigGlobalKeyValue", {"config", "--global", "user.name", "x"}, false, kConfig},
        PolicyCase{"ConfigFileKey", {"config", "--file", "f", "user.name"}, false, kConfig},
        PolicyCase{"ConfigGetRegexpTwoWords", {"config", "--get-regexp", "a", "b"}, true, ""},
        PolicyCase{"ConfigUnset", {"config", "--get", "--unset", "a"}, false, kConfig},
        // git reads a long option from any unambiguous beginning of it.
        PolicyCase{"ConfigUnsetAllAbbreviated", {"config", "--unset-a", "user.name"}, false, kConfig},
        PolicyCase{"ConfigRemoveSectionAbbreviated", {"config", "--remove-sec", "remote.origin"}, false, kConfig},
        PolicyCase{"ConfigEditAbbreviated", {"config", "--ed"}, false, kConfig},
        PolicyCase{"ConfigEditSubcommand", {"config", "edit"}, false, kConfig},
        PolicyCase{"ConfigUnsetSubcommand", {"config", "unset", "user.name"}, false, kConfig},
        PolicyCase{"ConfigGetAbbreviated", {"config", "--get-r", "user"}, true, ""},
        // Newer gits read with the subcommands get and list.
        PolicyCase{"ConfigGetSubcommand", {"config", "get", "user.name"}, true, ""},
        PolicyCase{"ConfigGetSubcommandAll", {"config", "get", "--all", "remote.origin.url"}, true, ""},
        PolicyCase{"ConfigGetSubcommandOptions",
                   {"config", "get", "--regexp", "--default=none", "--url=https://h.example", "http.proxy"}, true, ""},
        PolicyCase{"ConfigGetSubcommandFile", {"config", "get", "--file", "f", "user.name"}, true, ""},
        PolicyCase{"ConfigGetSubcommandAfterScope", {"config", "--global", "get", "user.name"}, true, ""},
        PolicyCase{"ConfigListSubcommandFile", {"config", "list", "--file", "f"}, true, ""},
        PolicyCase{"ConfigGetSubcommandUnset", {"config", "get", "--unset", "user.name"}, false, kConfig},
        PolicyCase{"ConfigGetSubcommandEdit", {"config", "get", "-e"}, false, kConfig},
        // An option's value is no subcommand: an older git writes the file.
        PolicyCase{"ConfigFileNamedGetKeyValue", {"config", "--file", "get", "user.name", "x"}, false, kConfig},
        PolicyCase{"ConfigFileAbbreviatedNamedGet", {"config", "--fil", "get", "user.name", "x"}, false, kConfig},
        PolicyCase{"ConfigShortFileNamedList", {"config", "-zf", "list", "user.name", "x"}, false, kConfig},
        PolicyCase{"ConfigKeyNamedGetValue", {"config", "user.name", "get"}, false, kConfig},
        PolicyCase{"ConfigEditAbbreviatedLonger", {"config", "--edi"}, false, kConfig},
        // git reads a word of single-letter options letter by letter.
        PolicyCase{"ConfigEditAfterNul", {"config", "-ze"}, false, kConfig},
        PolicyCase{"ConfigEditBeforeNul", {"config", "-ez"}, false, kConfig},
        PolicyCase{"ConfigEditAfterList", {"config", "--global", "-le"}, false, kConfig},
        // -f and -t take the rest of the word for their value.
        PolicyCase{"ConfigFileNamedE", {"config", "-fe", "--get", "a.b"}, true, ""},
        PolicyCase{"ConfigTypeThenGet", {"config", "-zte", "--get", "a.b"}, true, ""},
        PolicyCase{"ReflogShow", {"reflog"}, true, ""},
        PolicyCase{"ReflogShowRef", {"reflog", "show", "HEAD"}, true, ""},
        PolicyCase{"ReflogOptionsOnly", {"reflog", "--date=iso"}, true, ""},
        PolicyCase{"ReflogOptionFirst", {"reflog", "-n", "5", "HEAD"}, true, ""},
        PolicyCase{"ReflogList", {"reflog", "list"}, true, ""},
        PolicyCase{"ReflogHead", {"reflog", "HEAD"}, true, ""},
        PolicyCase{"ReflogOrigHead", {"reflog", "ORIG_HEAD"}, true, ""},
        PolicyCase{"ReflogRefPath", {"reflog", "refs/heads/main"}, true, ""},
        PolicyCase{"ReflogRefAt", {"reflog", "main@{1}"}, true, ""},
        PolicyCase{"ReflogExists", {"reflog", "exists", "HEAD"}, true, ""},
        PolicyCase{"ReflogExpire", {"reflog", "expire", "--all"}, false, kRefs},
        PolicyCase{"ReflogDelete", {"reflog", "delete", "HEAD@{1}"}, false, kRefs},
        PolicyCase{"ReflogDrop", {"reflog", "drop", "--all"}, false, kRefs},
        PolicyCase{"ReflogDropRef", {"reflog", "drop", "refs/quaverlin/sessions/s/lines/l"}, false, kRefs},
        // A first word that is no subcommand is a ref, which git shows.
        PolicyCase{"ReflogBranch", {"reflog", "main"}, true, ""},
        PolicyCase{"ReflogBranchThenOptions", {"reflog", "feature-x", "-n", "3"}, true, ""},
        PolicyCase{"ReflogWordNamingNoSubcommand", {"reflog", "prune"}, true, ""},
        PolicyCase{"ReflogOptionBeforeWritingWord", {"reflog", "--verbose", "expire"}, true, ""},
        PolicyCase{"UpdateRef", {"update-ref", "refs/heads/x", "HEAD"}, false, kRefs},
        PolicyCase{"ConfigGetUrlmatch", {"config", "--get-urlmatch", "http.proxy", "https://x.example"}, true, ""},
        // git would take it for a typo of a command it may then run.
        PolicyCase{"InvalidUtf8IsRefused", {"\xff\xfe"}, false, kDefault},
        PolicyCase{"InvalidUtf8LikeCommitIsRefused", {"commi\xff", "-m", "x"}, false, kDefault}),
    [](const auto& info) { return info.param.name; });

TEST(GitShimRefusalText, NamesTheSubcommandThenTheHint) {
  const std::vector<std::string> args{"commit", "-m", "x"};
  // The one place where a hint is compared to its end, with the blank line before it and the final
  // newline. Rewording the kDefault hint breaks this test even if its beginning stays the same.
  EXPECT_EQ(refusal_text(decide_git_command(args)),
            "Quaverlin: 'git commit' is not allowed in a Quaverlin workspace.\n\nUse the `create_checkpoint` MCP "
            "tool, or 'Save checkpoint' in the Quaverlin UI.\n");
  // An empty word is still a subcommand, unlike no arguments at all, which the table lets through.
  // The text then quotes "git " with nothing after the space.
  const std::vector<std::string> empty{""};
  EXPECT_TRUE(refusal_text(decide_git_command(empty)).starts_with("Quaverlin: 'git ' is not allowed"));
}

}  // namespace
}  // namespace quaverlin::git_shim
