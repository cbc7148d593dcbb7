/*
 * Follows a branch name from raw text to a name git accepts, and a branch strategy from the
 * project's configuration to the branch that work starts from. Titles and branch names are reduced
 * to slugs, put into a prefix template, bounded in length and moved away from names in use.
 * Strategies are first completed with defaults, then resolved to a profile, then to a base branch,
 * which draws on the development and production branches found in the repository or configured.
 * The pure rules are tested on values alone; those that depend on refs use a real repository.
 */
#include "environment/branch_names.hpp"

#include <gmock/gmock.h>

#include "environment/default_branches.hpp"
#include "git_test.hpp"
#include "support/param_names.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::MatchesRegex;

// A run of other characters becomes one '-', and none is left at either end. Bytes outside ASCII
// count as other characters: in "Über café 2" the first letter is trimmed away, and the last
// letter of the second word joins the space after it in a single '-', giving "ber-caf-2". Case is
// kept here; lowering it for titles happens when the name is rendered.
TEST(BranchSegment, KeepsAsciiLettersAndDigitsAndCollapsesTheRest) {
  EXPECT_EQ(slugify_branch_segment("Fix: Login page!"), "Fix-Login-page");
  EXPECT_EQ(slugify_branch_segment("__x__"), "x");
  EXPECT_EQ(slugify_branch_segment("!!! ???"), "");
  EXPECT_EQ(slugify_branch_segment("Über café 2"), "ber-caf-2");
}

// The original name is what follows the one part after "quaverlin/deleted/", slashes included;
// with nothing after that part there is no name. Adding to the set uses the same rule, so a
// deleted branch is listed under the name it had. Blank names are skipped, also when they consist
// of Unicode spaces such as the no-break space.
TEST(DeletedBranchNames, StandForTheBranchTheyReplaced) {
  EXPECT_EQ(original_branch_from_deleted_ref("quaverlin/deleted/20240101/feature/x"), "feature/x");
  EXPECT_EQ(original_branch_from_deleted_ref("quaverlin/deleted/stamp/"), std::nullopt);
  EXPECT_EQ(original_branch_from_deleted_ref("feature/x"), std::nullopt);
  std::set<std::string> names;
  add_session_branch_name(names, "  ");
  add_session_branch_name(names, "\u00a0\u3000");
  add_session_branch_name(names, "quaverlin/deleted/1/feature/a");
  add_session_branch_name(names, "feature/b");
  EXPECT_EQ(names, (std::set<std::string>{"feature/a", "feature/b"}));
}

TEST(RandomWords, AreAnAdjectiveAndANoun) { EXPECT_THAT(random_branch_words(), MatchesRegex("[a-z]+-[a-z]+")); }

class BranchNameTest : public GitTest {
 protected:
  std::string render(const std::optional<std::string>& prefix, const BranchNameContext& context,
                     const std::set<std::string>& reserved = {}, const std::string& key = "feature") {
    return render_branch_name(repo_.path(), key, prefix, context, reserved);
  }
  // Initialised while the fixture is constructed, before any SetUp runs, so make_repo has to work
  // from the base class's constructor alone.
  testing::RepoBuilder repo_ = make_repo();
};

// The issue key wins over the title and keeps its capitals, while the title's slug is lowercased.
// With neither of them, random words fill the place, so a name never ends at the prefix.
TEST_F(BranchNameTest, RendersTheIssueKeyOrTheSlugAfterThePrefix) {
  BranchNameContext issue{"ABC-12", "Fix: Login page", std::nullopt, std::nullopt};
  EXPECT_EQ(render("feature/", issue), "feature/ABC-12");
  issue.issue_key.reset();
  EXPECT_EQ(render("feature/", issue), "feature/fix-login-page");
  EXPECT_THAT(render("feature/", {}), MatchesRegex("feature/[a-z]+-[a-z]+"));
}

// git keeps a branch as a file per '/'-separated part: a long title (an
// error message pasted in) gives a slug cut to a bound, at a '-' where it
// can, so that the branch can be stored; every other part is bounded too.
TEST_F(BranchNameTest, ALongTitleGivesABranchGitCanStore) {
  std::string words;
  for (int i = 0; i < 30; ++i) words += "Segmentation fault in parser ";
  struct Case {
    std::string name;
    std::optional<std::string> prefix;
    BranchNameContext context;
    std::string expected;
  };
  // Without a '-' to cut at, the slug is cut exactly at the bound. The repeated title is cut after
  // two rounds of "segmentation-fault-in-parser", 28 + 1 + 28 = 57 bytes: one more word would make
  // 70, past the bound. The source branch fills a path part of its own and so falls under the
  // bound for parts, not the one for slugs.
  const std::vector<Case> cases{
      {"one long word", "feature/123-", {std::nullopt, std::string(250, 'a'), std::nullopt, std::nullopt},
       "feature/123-" + std::string(kMaxBranchSlugBytes, 'a')},
      {"words, cut at a '-'", "feature/123-", {std::nullopt, words, std::nullopt, std::nullopt},
       "feature/123-segmentation-fault-in-parser-segmentation-fault-in-parser"},
      {"a long source branch", "{source_branch}/", {std::nullopt, "t", std::string(300, 'b'), std::nullopt},
       std::string(kMaxBranchPartBytes, 'b') + "/t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = render(c.prefix, c.context);
    EXPECT_EQ(name, c.expected);
    // Creating the branch proves more than the comparison: git writes a ref through a file with
    // ".lock" appended, so a part needs room for five bytes beyond its own. The option before the
    // name keeps git from reading it as a flag.
    EXPECT_NO_THROW(repo_.git({"branch", "--end-of-options", name})) << "git stores the branch";
  }
}

// A prefix that is absent differs from an empty one: absent, it is made from the key; empty, the
// name has no prefix.
struct TemplateCase {
  std::optional<std::string> prefix;
  std::string key;
  BranchNameContext context;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints it for a failing case instead of
// the struct's raw bytes.
void PrintTo(const TemplateCase& c, std::ostream* os) { *os << c.key << " -> " << c.expected; }

class BranchTemplateTest : public BranchNameTest, public ::testing::WithParamInterface<TemplateCase> {};

TEST_P(BranchTemplateTest, FillsThePlaceholdersAndLeavesNoEmptySegments) {
  const auto& c = GetParam();
  EXPECT_EQ(render(c.prefix, c.context, {}, c.key), c.expected);
}

// A slash inside a placeholder's value becomes '-', so "user/Topic" stays one part. The prefix is
// joined as written: "fix" and "x" give "fixx". An empty placeholder takes its slash with it, and
// a doubled slash shrinks to one. {version} is filled from the issue key, hence "rel/V-2/V-2".
// When the title leaves no slug, as "!!!" does, the last part of the source branch stands in with
// its case kept: "team/Source_Branch" gives "Source-Branch".
INSTANTIATE_TEST_SUITE_P(
    Cases, BranchTemplateTest,
    ::testing::Values(
        TemplateCase{"{pr_head_branch}/", "review", {std::nullopt, "Topic", std::nullopt, "user/Topic"},
                     "user-Topic/topic"},
        TemplateCase{"fix", "bugfix", {std::nullopt, "x", std::nullopt, std::nullopt}, "fixx"},
        TemplateCase{"", "feature", {std::nullopt, "Plain", std::nullopt, std::nullopt}, "plain"},
        TemplateCase{std::nullopt, "my_flow", {"AB-1", std::nullopt, std::nullopt, std::nullopt}, "my-flow/AB-1"},
        TemplateCase{"{issue_key}/", "feature", {std::nullopt, "Only slug", std::nullopt, std::nullopt}, "only-slug"},
        TemplateCase{"rel/{version}/", "release", {"V-2", std::nullopt, std::nullopt, std::nullopt}, "rel/V-2/V-2"},
        TemplateCase{"f/", "feature", {std::nullopt, "!!!", "team/Source_Branch", std::nullopt},
                     "f/Source-Branch"},
        TemplateCase{"{source_branch}//", "feature", {std::nullopt, "t", "a/b", std::nullopt}, "a-b/t"}),
    [](const ::testing::TestParamInfo<TemplateCase>& info) {
      const TemplateCase& c = info.param;
      // GoogleTest wants unique test names without characters such as '/' and '-', which the
      // expected branches contain; the index is passed along with the text.
      return quaverlin::testing::case_name(info.index, c.key + "_" + c.expected);
    });

// A name is taken if it is a local branch, a branch of origin or in the reserved set. Numbering
// starts at 2 and moves on past suffixes that are taken too.
TEST_F(BranchNameTest, AvoidsNamesAlreadyTaken) {
  repo_.branch("feature/taken");
  repo_.git({"update-ref", "refs/remotes/origin/feature/remote", repo_.rev("HEAD")});
  BranchNameContext c{std::nullopt, "Taken", std::nullopt, std::nullopt};
  EXPECT_EQ(render("feature/", c), "feature/taken-2");
  c.title = "Remote";
  EXPECT_EQ(render("feature/", c), "feature/remote-2");
  c.title = "Reserved";
  EXPECT_EQ(render("feature/", c, {"feature/reserved", "feature/reserved-2"}), "feature/reserved-3");

  // The plain name and the suffixes 2 to 999 are used up here, so the search gives up counting and
  // appends 32 hexadecimal digits.
  std::set<std::string> all{"feature/full"};
  for (int n = 2; n <= 999; ++n) all.insert("feature/full-" + std::to_string(n));
  c.title = "Full";
  EXPECT_THAT(render("feature/", c, all), MatchesRegex("feature/full-[0-9a-f]{32}"));
}

// Configured values are laid over the built-in profiles field by field: "feature" keeps its own
// prefix and gets its label and base from the defaults, and "hotfix" appears without being
// configured. A default that names no profile falls back to "feature". Labels are made from keys
// by splitting at '_' and '-', dropping empty words and writing "pr" in capitals. A profile with
// no built-in counterpart has no base.
TEST(BranchStrategies, DefaultsFillConfiguredProfilesAndDropReservedOnes) {
  ProjectGitConfig git;
  git.branch_strategies = BranchStrategySet{"nope", {{"feature", {std::nullopt, "feat/", std::nullopt, std::nullopt}},
                                                     {"release", {}},
                                                     {"pr_review-fixes", {}},
                                                     {"docs__only", {}}}};
  auto set = effective_branch_strategies(git);
  EXPECT_EQ(set.default_profile, "feature");
  EXPECT_FALSE(set.profiles.contains("release"));
  EXPECT_EQ(set.profiles.at("feature").branch_prefix, "feat/");
  EXPECT_EQ(set.profiles.at("feature").label, "Feature");
  EXPECT_EQ(set.profiles.at("feature").base, BranchStrategyBase::development);
  EXPECT_EQ(set.profiles.at("hotfix").base, BranchStrategyBase::production);
  EXPECT_EQ(set.profiles.at("pr_review-fixes").label, "PR Review Fixes");
  EXPECT_EQ(set.profiles.at("docs__only").label, "Docs Only");
  EXPECT_EQ(set.profiles.at("docs__only").base, std::nullopt);
}

// The upgrade writes three profiles, not just the one that takes the prefix, and clears the older
// field. A configuration without a git section comes back unchanged.
TEST(BranchStrategies, UpgradeFoldsTheOlderPrefixIntoTheFeatureProfile) {
  ProjectConfig config;
  config.git = ProjectGitConfig{};
  config.git->branch_prefix = "dev/";
  auto upgraded = upgrade_legacy_git_config(config);
  ASSERT_TRUE(upgraded.git->branch_strategies);
  EXPECT_EQ(upgraded.git->branch_strategies->profiles.at("feature").branch_prefix, "dev/");
  EXPECT_EQ(upgraded.git->branch_strategies->profiles.size(), 3u);
  EXPECT_EQ(upgraded.git->branch_prefix, std::nullopt);

  // With strategies already there the older prefix is dropped without effect.
  auto again = upgraded;
  again.git->branch_prefix = "old/";
  EXPECT_EQ(upgrade_legacy_git_config(again).git->branch_strategies->profiles.at("feature").branch_prefix, "dev/");
  ProjectConfig none;
  EXPECT_EQ(upgrade_legacy_git_config(none), none);
}

TEST(BranchStrategies, ResolvesTheRequestedTheDefaultOrTheFeatureProfile) {
  auto plain = resolve_branch_strategy(std::nullopt, std::nullopt).value();
  EXPECT_EQ(plain.key, "feature");
  EXPECT_EQ(plain.branch_prefix, "feature/");
  EXPECT_EQ(resolve_branch_strategy(std::nullopt, std::string("hotfix")).value().branch_prefix, "hotfix/");
  auto unknown = resolve_branch_strategy(std::nullopt, std::string("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(unknown.error().text(), "Unknown branch strategy 'nope'.");
  // An empty key counts as a request for a profile of that name, so it fails and does not select
  // the default.
  EXPECT_EQ(error_text(resolve_branch_strategy(std::nullopt, std::string(""))), "Unknown branch strategy ''.");
}

// A production base without a production branch is an error; it does not fall back to development.
// An explicit base likewise needs its ref.
TEST(BranchStrategies, WorkOutTheBaseBranch) {
  ProjectGitBranches dev_only{"develop", std::nullopt};
  ResolvedBranchStrategy s{"x", std::nullopt, std::nullopt, BranchStrategyBase::production, std::nullopt};
  EXPECT_EQ(resolve_strategy_base_ref(dev_only, s, {}).error().text(),
            "This branch strategy requires a production branch, but the project does not have one configured or "
            "detected.");
  EXPECT_EQ(resolve_strategy_base_ref({"develop", "main"}, s, {}).value(), "main");
  s.base = BranchStrategyBase::explicit_ref;
  EXPECT_EQ(resolve_strategy_base_ref(dev_only, s, {}).error().text(),
            "Branch strategy requires an explicit base_ref but none is configured.");
  s.base_ref = "release/1";
  EXPECT_EQ(resolve_strategy_base_ref(dev_only, s, {}).value(), "release/1");
  // With no base kind set, the base_ref still in the strategy is ignored. The context decides: the
  // source branch first, then the pull request's head, and the development branch when both are
  // absent.
  s.base = std::nullopt;
  EXPECT_EQ(resolve_strategy_base_ref(dev_only, s, {}).value(), "develop");
  EXPECT_EQ(resolve_strategy_base_ref(dev_only, s, {std::nullopt, std::nullopt, std::nullopt, "pr/Head"}).value(),
            "pr/Head");
  EXPECT_EQ(resolve_strategy_base_ref(dev_only, s, {std::nullopt, std::nullopt, "src/x", "pr/Head"}).value(), "src/x");
}

using DefaultBranchTest = GitTest;

// A lone "main" or "master" is the development branch and leaves production empty; once "develop"
// exists, "main" moves to production.
TEST_F(DefaultBranchTest, DetectsDevelopmentAndProductionBranches) {
  auto builder = make_repo();
  auto repo = open(builder);
  EXPECT_EQ(detect_default_branches(repo.get()), (DefaultBranches{"main", std::nullopt}));
  builder.branch("develop");
  repo = open(builder);
  EXPECT_EQ(detect_default_branches(repo.get()), (DefaultBranches{"develop", "main"}));

  auto master = testing::RepoBuilder::init(dir("m"), "master");
  master.commit_file("a", "a", "A");
  EXPECT_EQ(detect_default_branches(open(master).get()), (DefaultBranches{"master", std::nullopt}));
  auto none = testing::RepoBuilder::init(dir("n"), "trunk");
  none.commit_file("a", "a", "A");
  // "trunk" is not a recognised name, so the answer is "main" although this repository has no such
  // branch.
  EXPECT_EQ(detect_default_branches(open(none).get()), (DefaultBranches{"main", std::nullopt}));

  // A name origin lists counts.
  none.git({"update-ref", "refs/remotes/origin/prod", none.rev("HEAD")});
  EXPECT_EQ(detect_default_branches(open(none).get()), (DefaultBranches{"main", "prod"}));
}

// Configuration replaces detection one branch at a time: setting production leaves the detected
// "develop" in place. Without a repository or configuration the development branch is still
// "main". The candidates list development first and name a branch only once when both roles share
// it.
TEST_F(DefaultBranchTest, ConfiguredBranchesWinOverDetectedOnes) {
  auto builder = make_repo();
  builder.branch("develop");
  auto repo = open(builder);
  ProjectGitConfig git;
  EXPECT_EQ(resolve_project_git_branches(repo.get(), git), (ProjectGitBranches{"develop", "main"}));
  git.production_branch = "stable";
  EXPECT_EQ(resolve_project_git_branches(repo.get(), git), (ProjectGitBranches{"develop", "stable"}));
  EXPECT_EQ(resolve_project_git_branches(nullptr, std::nullopt), (ProjectGitBranches{"main", std::nullopt}));
  EXPECT_EQ(project_base_branch_candidates({"main", "main"}), (std::vector<std::string>{"main"}));
  EXPECT_EQ(project_base_branch_candidates({"dev", "main"}), (std::vector<std::string>{"dev", "main"}));
}

TEST_F(DefaultBranchTest, TellsUnrelatedHistoriesApart) {
  auto builder = make_repo();
  // Read before the orphan checkout, after which HEAD no longer leads to this commit.
  std::string main_tip = builder.rev("HEAD");
  // The next commit on an orphan branch has no parent, so it shares no history with main. The refs
  // under origin are then written directly, which gives remote branches without a remote.
  builder.git({"checkout", "-q", "--orphan", "quaverlin/config"});
  builder.commit_file(".zorv/project.yaml", "version: 1\n", "Config");
  builder.git({"update-ref", "refs/remotes/origin/main", main_tip});
  builder.git({"update-ref", "refs/remotes/origin/quaverlin/config", builder.rev("HEAD")});
  builder.git({"update-ref", "refs/remotes/origin/topic", main_tip});
  auto repo = open(builder);
  EXPECT_TRUE(remote_branch_unrelated_to(repo.get(), "quaverlin/config", {"main"}));
  EXPECT_FALSE(remote_branch_unrelated_to(repo.get(), "topic", {"main"}));
  // A branch that origin lacks is not reported as unrelated. When none of the branches to compare
  // with exists there, the answer is the opposite: "topic" counts as unrelated because nothing
  // ties it to them.
  EXPECT_FALSE(remote_branch_unrelated_to(repo.get(), "absent", {"main"}));
  EXPECT_TRUE(remote_branch_unrelated_to(repo.get(), "topic", {"not-on-origin"}));
}

}  // namespace
}  // namespace quaverlin::environment::test
