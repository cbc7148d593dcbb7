// Which copy of the configuration file a read takes, the local branch's or
// origin's, and when the local branch is moved: local edits origin lacks
// win, a branch that is only behind follows origin, a diverged one is kept.

#include <gtest/gtest.h>

#include "environment/repository.hpp"
#include "projects/config_branch.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::projects {
namespace {

using testing::RepoBuilder;

struct ReadCase {
  const char* name;
  // Commits, each a file text ("" leaves the file out), on the shared base,
  // then on the local branch and on origin's.
  const char* base;
  std::vector<const char*> local;
  std::vector<const char*> origin;
  bool sync_with_origin;
  std::optional<std::string> expected;
  bool local_moves_to_origin;
  // The read says it brought origin's document in: the branch moved and its
  // document changed with it.
  bool advanced;
};

class ConfigBranchRead : public ::testing::TestWithParam<ReadCase> {};

std::string commit(RepoBuilder& repo, const std::string& parent, const char* file) {
  const std::string text = file;
  std::string tree;
  if (text.empty()) {
    tree = repo.git({"mktree"}, std::string());
  } else {
    const std::string blob = repo.git({"hash-object", "-w", "--stdin"}, text);
    const std::string inner = repo.git({"mktree"}, "100644 blob " + blob.substr(0, 40) + "\tproject.yaml\n");
    tree = repo.git({"mktree"}, "040000 tree " + inner.substr(0, 40) + "\t.zorv\n");
  }
  std::vector<std::string> args{"commit-tree", tree.substr(0, 40), "-m", "c"};
  if (!parent.empty()) {
    args.push_back("-p");
    args.push_back(parent);
  }
  const std::string id = repo.git(args);
  return id.substr(0, 40);
}

TEST_P(ConfigBranchRead, TakesTheRightCopy) {
  const ReadCase& c = GetParam();
  testing::TempDir root;
  auto repo = RepoBuilder::init(root.path() / "repo");
  std::string local = commit(repo, "", c.base);
  std::string origin = local;
  for (const char* file : c.local) local = commit(repo, local, file);
  for (const char* file : c.origin) origin = commit(repo, origin, file);
  repo.git({"update-ref", "refs/heads/quaverlin/config", local});
  repo.git({"update-ref", "refs/remotes/origin/quaverlin/config", origin});

  auto opened = environment::open_repository(repo.path());
  ASSERT_TRUE(opened);
  const auto read = read_config_branch_file(opened->get(), c.sync_with_origin);
  EXPECT_EQ(read.bytes, c.expected);
  const std::string now = repo.rev("refs/heads/quaverlin/config");
  EXPECT_EQ(now, c.local_moves_to_origin ? origin : local);
  EXPECT_EQ(read.advanced, c.advanced);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigBranchRead,
    ::testing::Values(
        ReadCase{"WithoutOriginOnlyTheLocalBranch", "a\n", {}, {"b\n"}, false, "a\n", false, false},
        ReadCase{"LocalAheadWins", "a\n", {"mine\n"}, {}, true, "mine\n", false, false},
        ReadCase{"LocalAheadWithoutTheFileReadsOrigins", "a\n", {""}, {}, true, "a\n", false, false},
        ReadCase{"EqualReadsTheSameBytes", "a\n", {}, {}, true, "a\n", false, false},
        ReadCase{"BehindFollowsOrigin", "a\n", {}, {"theirs\n"}, true, "theirs\n", true, true},
        ReadCase{"BehindOnTheSameDocumentBringsNothingIn", "a\n", {}, {"a\n"}, true, "a\n", true, false},
        ReadCase{"BehindWithoutTheFileTakesOrigins", "", {}, {"theirs\n"}, true, "theirs\n", true, true},
        ReadCase{"OriginWithoutTheFileLeavesTheLocalOne", "a\n", {}, {""}, true, "a\n", false, false},
        ReadCase{"DivergedKeepsTheLocalCommits", "a\n", {"mine\n"}, {"theirs\n"}, true, "mine\n", false, false},
        ReadCase{"NeitherHasTheFile", "", {}, {}, true, std::nullopt, false, false}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// The fast-forward moves the branch only from the tip its caller read: a
// commit made on the branch since (by another handle, another program) stays.
TEST(ConfigBranchFastForward, LeavesABranchThatMovedSinceItsTipWasRead) {
  testing::TempDir root;
  auto repo = RepoBuilder::init(root.path() / "repo");
  const std::string read = commit(repo, "", "a\n");
  const std::string origin = commit(repo, read, "theirs\n");
  const std::string mine = commit(repo, read, "mine\n");
  auto opened = environment::open_repository(repo.path());
  ASSERT_TRUE(opened);
  git_oid read_id, origin_id;
  ASSERT_EQ(git_oid_fromstr(&read_id, read.c_str()), 0);
  ASSERT_EQ(git_oid_fromstr(&origin_id, origin.c_str()), 0);

  // Read at `read`, committed on since; read missing, created since.
  for (const auto& from : {std::optional<git_oid>(read_id), std::optional<git_oid>()}) {
    repo.git({"update-ref", "refs/heads/quaverlin/config", mine});
    EXPECT_FALSE(fast_forward_config_branch(opened->get(), from, origin_id));
    EXPECT_EQ(repo.rev("refs/heads/quaverlin/config"), mine);
  }
  repo.git({"update-ref", "refs/heads/quaverlin/config", read});
  EXPECT_TRUE(fast_forward_config_branch(opened->get(), read_id, origin_id));
  EXPECT_EQ(repo.rev("refs/heads/quaverlin/config"), origin);
}

}  // namespace
}  // namespace quaverlin::projects
