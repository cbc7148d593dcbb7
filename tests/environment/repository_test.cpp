/*
 * Exercises the repository functions on real repositories that each test builds on disk. A builder
 * shapes the repository with git commands, a handle is opened on it, and the function under test
 * gets the raw pointer from repo.get(). Where refs or configuration change midway, most tests open
 * a new handle before asking again. Answers of false or nullopt are told apart from errors, whose
 * texts are compared too. Path checks run as a parameterised table, and the origin name filter
 * needs no repository.
 */
#include "environment/repository.hpp"

#include <gmock/gmock.h>

#include "environment/worktree_paths.hpp"
#include "git_test.hpp"
#include "support/param_names.hpp"

namespace quaverlin::environment::test {

// Stands outside the unnamed namespace and so has external linkage: other translation units that
// declare it can link to it, which moving it below would prevent.
std::string hex(const git_oid& oid) { return oid_hex(oid); }

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using RepositoryTest = GitTest;

TEST_F(RepositoryTest, OpensWorkTreesGitFoldersAndBareRepositoriesButNeverSearchesUpwards) {
  auto repo = make_repo();
  auto bare = testing::RepoBuilder::init_bare(dir("bare.git"));
  EXPECT_TRUE(open_repository(repo.path()));
  EXPECT_TRUE(open_repository(repo.path() / ".git"));
  EXPECT_TRUE(open_repository(bare.path()));

  // The folder lies inside a work tree, so a search through the parent folders would find the
  // repository; the expected error pins that none happens.
  std::filesystem::create_directories(repo.path() / "sub");
  auto nested = open_repository(repo.path() / "sub");
  // An assertion, not an expectation, because the next lines read error(), which only makes sense
  // on a failed result.
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().code(), error::ErrorCode::git);
  EXPECT_THAT(nested.error().text(), StartsWith("Failed to open repository: "));
}

TEST_F(RepositoryTest, HeadInfoIsTheBranchNameOrSevenHexDigitsWhenDetached) {
  auto builder = make_repo();
  builder.git({"checkout", "-q", "-b", "feature/x"});
  auto repo = open(builder);
  EXPECT_EQ(get_head_info(repo.get()).value(), "feature/x");

  // Detaching leaves HEAD on the same commit but without a branch, so the name has to come from
  // the commit id instead.
  builder.git({"checkout", "-q", "--detach"});
  repo = open(builder);
  auto info = get_head_info(repo.get());
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, builder.rev("HEAD").substr(0, 7));
  EXPECT_EQ(hex(get_head_oid(repo.get()).value()), builder.rev("HEAD"));
}

TEST_F(RepositoryTest, HeadLookupsFailWithoutAnyCommit) {
  auto builder = testing::RepoBuilder::init(dir("empty"));
  auto repo = open(builder);
  // HEAD of a repository without commits names a branch that doesn't exist yet, so both lookups
  // are errors, each with its own prefix.
  EXPECT_THAT(error_text(get_head_oid(repo.get())), StartsWith("Failed to resolve HEAD OID: "));
  EXPECT_THAT(error_text(get_head_info(repo.get())), StartsWith("Failed to get HEAD: "));
}

TEST_F(RepositoryTest, ReadsFilesAtRevisionsThroughTagsAndAnswersNothingForWhatIsMissing) {
  auto builder = make_repo();
  builder.commit_file("src/app/main.c", "int main;\n", "Add main");
  // Tagged between the two commits, so that v1 and HEAD must give different text. An annotated tag
  // is an object of its own, which has to be followed to its commit before the path can be looked
  // up.
  builder.annotated_tag("v1", "release");
  builder.commit_file("src/app/main.c", "int main(void);\n", "Change main");
  auto repo = open(builder);

  EXPECT_EQ(read_blob_at_revision(repo.get(), "v1", "src/app/main.c").value(), "int main;\n");
  EXPECT_EQ(read_blob_at_revision(repo.get(), "HEAD", "src/app/main.c").value(), "int main(void);\n");
  // An unknown revision and a missing path are successes holding nullopt; a path that names a
  // folder, as src/app below, is an error.
  EXPECT_EQ(read_blob_at_revision(repo.get(), "no-such-rev", "README.md").value(), std::nullopt);
  EXPECT_EQ(read_blob_at_revision(repo.get(), "HEAD", "missing.txt").value(), std::nullopt);
  EXPECT_THAT(error_text(read_blob_at_revision(repo.get(), "HEAD", "src/app")), StartsWith("Failed to find blob: "));
  // A limit is looked at before the file is inflated.
  const std::string main_c = "int main(void);\n";
  // The limit is inclusive: the text has 16 bytes, so a limit of 16 reads it and 15 refuses it.
  EXPECT_EQ(read_blob_at_revision(repo.get(), "HEAD", "src/app/main.c", main_c.size()).value(), main_c);
  EXPECT_EQ(error_text(read_blob_at_revision(repo.get(), "HEAD", "src/app/main.c", main_c.size() - 1)),
            "The file src/app/main.c at HEAD is larger than 15 bytes");
}

TEST_F(RepositoryTest, RemoteBranchLookupsConsultOriginOnly) {
  auto builder = make_repo();
  std::string head = builder.rev("HEAD");
  // Writing the refs directly gives remote-tracking branches without a remote or a fetch.
  builder.git({"update-ref", "refs/remotes/upstream/dev", head});
  builder.git({"update-ref", "refs/remotes/origin/main", head});
  builder.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  auto repo = open(builder);

  // A dev branch exists, but only under upstream, so it doesn't count.
  EXPECT_FALSE(remote_branch_exists(repo.get(), "dev"));
  EXPECT_TRUE(remote_branch_exists(repo.get(), "main"));
  auto remotes = list_remote_branches(repo.get()).value();
  EXPECT_THAT(remotes, ::testing::UnorderedElementsAre("upstream/dev", "origin/main", "origin/HEAD"));
  EXPECT_THAT(list_local_branches(repo.get()).value(), ::testing::ElementsAre("main"));
  // The handle stays open here, so the new ref must show up through a handle opened before it was
  // written.
  builder.git({"update-ref", "refs/remotes/origin/feature/a/b", head});
  // The names come back sorted and without their prefix; a branch name keeps its own slashes,
  // while origin/HEAD and upstream/dev drop out.
  EXPECT_THAT(collect_origin_branch_names(list_remote_branches(repo.get()).value()),
              ::testing::ElementsAre("feature/a/b", "main"));
}

TEST(OriginBranchNames, OnlyOriginsBranchesEachOnce) {
  struct Case {
    std::vector<std::string> remote_names;
    std::set<std::string> branches;
  };
  // HEAD is dropped only as a whole name, so origin/HEADS stays. The prefix must match exactly,
  // slash and case included: neither Origin/main nor originx/main yields main.
  const std::vector<Case> cases{
      {{"origin/HEAD", "origin/main"}, {"main"}},
      {{"upstream/dev", "origin/dev", "origin/dev"}, {"dev"}},
      {{"origin/feature/x/y", "origin/HEADS"}, {"feature/x/y", "HEADS"}},
      {{"origin", "origin/", "Origin/main", "originx/main"}, {""}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect_origin_branch_names(c.remote_names), c.branches) << ::testing::PrintToString(c.remote_names);
  }
}

TEST_F(RepositoryTest, BranchContainmentPrefersOriginsCopyOfTheTarget) {
  auto builder = make_repo();
  std::string base = builder.rev("HEAD");
  builder.branch("feature");
  builder.checkout("feature");
  builder.commit_file("f.txt", "f\n", "Feature work");
  builder.checkout("main");
  // A fast-forward moves main to the feature's own commit, so the tip is contained without a merge
  // commit.
  builder.git({"merge", "-q", "--ff-only", "feature"});
  auto repo = open(builder);
  EXPECT_TRUE(branch_tip_contained_in(repo.get(), "feature", "main"));

  // Origin's main hasn't got the feature: the local main doesn't count.
  builder.git({"update-ref", "refs/remotes/origin/main", base});
  repo = open(builder);
  EXPECT_FALSE(branch_tip_contained_in(repo.get(), "feature", "main"));
  EXPECT_FALSE(branch_tip_contained_in(repo.get(), "no-such-branch", "main"));
}

TEST_F(RepositoryTest, OriginLookupsAnswerNothingWithoutOrigin) {
  auto builder = make_repo();
  auto repo = open(builder);
  EXPECT_EQ(get_origin_url(repo.get()), std::nullopt);
  EXPECT_FALSE(has_origin_remote(repo.get()));
  builder.add_remote("origin", "https://example.test/team/app.git");
  repo = open(builder);
  EXPECT_EQ(get_origin_url(repo.get()), "https://example.test/team/app.git");
  EXPECT_TRUE(has_origin_remote(repo.get()));
}

TEST_F(RepositoryTest, CommitIdentityFallsBackToTheLocalDefault) {
  auto builder = make_repo();
  auto repo = open(builder);
  auto fallback = commit_signature(repo.get()).value();
  // Holds only while git's configuration supplies no identity; the second half shows that a
  // configured one wins.
  EXPECT_STREQ(fallback->name, "Quaverlin User");
  // The .invalid top-level domain is reserved, so the address can't belong to a real mailbox.
  EXPECT_THAT(std::string(fallback->email), HasSubstr(".invalid"));

  builder.set_config("user.name", "Jane Dev");
  builder.set_config("user.email", "jane@example.test");
  repo = open(builder);
  auto configured = commit_signature(repo.get()).value();
  EXPECT_STREQ(configured->name, "Jane Dev");
  EXPECT_STREQ(configured->email, "jane@example.test");
}

// One path is put to both functions because they judge differently: resolving follows links and
// needs an existing file, joining goes by the path's text. So link-out/secret.txt is refused by
// the first and accepted by the second.
struct PathCase {
  const char* relative;
  const char* resolved;  // expected resolve_repository_path error prefix, or "" for success
  const char* joined;    // expected join_worktree_relative_path error, or "" for success
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// PathCase; failures then show the path instead of raw bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.relative; }

class WorktreePathTest : public GitTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(WorktreePathTest, ConfinesPathsToTheWorkTree) {
  auto builder = make_repo();
  builder.write("docs/guide.md", "guide\n");
  std::filesystem::create_directories(dir("outside"));
  builder.write("../outside/secret.txt", "secret\n");
  // By its text a path through this link stays inside the work tree, though its target is outside.
  std::filesystem::create_symlink(dir("outside"), builder.path() / "link-out");
  auto repo = open(builder);
  const auto& c = GetParam();

  auto resolved = resolve_repository_path(repo.get(), c.relative);
  if (*c.resolved == '\0') {
    EXPECT_TRUE(resolved) << error_text(resolved);
  } else {
    EXPECT_THAT(error_text(resolved), StartsWith(c.resolved));
  }
  auto joined = join_worktree_relative_path(repo.get(), c.relative);
  if (*c.joined == '\0') {
    ASSERT_TRUE(joined) << error_text(joined);
    // Paths compare element by element: doubled slashes make no difference but a leading "." does,
    // so the join must keep the "." of ./docs//guide.md.
    EXPECT_EQ(*joined, std::filesystem::path(builder.path()) / c.relative);
  } else {
    EXPECT_EQ(error_text(joined), c.joined);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorktreePathTest,
    ::testing::Values(
        PathCase{"docs/guide.md", "", ""}, PathCase{"./docs//guide.md", "", ""},
        PathCase{"not-yet.txt", "Failed to resolve not-yet.txt: ", ""},
        PathCase{"../outside/secret.txt", "Access denied: path is outside repository",
                 "Access denied: '..' segments are not allowed"},
        // Outside, a missing file is refused like an existing one.
        PathCase{"../outside/missing.txt", "Access denied: path is outside repository",
                 "Access denied: '..' segments are not allowed"},
        PathCase{"link-out/missing.txt", "Access denied: path is outside repository", ""},
        PathCase{"link-out/secret.txt", "Access denied: path is outside repository", ""},
        PathCase{"/etc/passwd", "Access denied: path is outside repository",
                 "Access denied: absolute paths are not allowed"}),
    [](const ::testing::TestParamInfo<PathCase>& info) {
      // GoogleTest wants unique names without slashes or dots, which the paths themselves don't
      // satisfy.
      const PathCase& c = info.param;
      return quaverlin::testing::case_name(info.index, c.relative);
    });

TEST_F(RepositoryTest, AbsolutePathsInsideTheWorkTreeResolve) {
  auto builder = make_repo();
  auto repo = open(builder);
  // An absolute path isn't refused as such when resolving: only where it leads counts, unlike
  // /etc/passwd in the table above.
  auto inside = (builder.path() / "README.md").string();
  EXPECT_TRUE(resolve_repository_path(repo.get(), inside));
}

TEST_F(RepositoryTest, BareRepositoriesHaveNoWorkTreePaths) {
  auto bare = testing::RepoBuilder::init_bare(dir("bare.git"));
  auto repo = open(bare);
  EXPECT_EQ(error_text(resolve_repository_path(repo.get(), "x")), "No working directory");
  EXPECT_EQ(error_text(join_worktree_relative_path(repo.get(), "x")), "No working directory");
}

TEST_F(RepositoryTest, ReadsWorkTreeFilesAsPaddedBase64) {
  auto builder = make_repo();
  builder.write("empty.bin", "");
  // One byte 0xff splits into the six-bit values 63 and 48, "/" and "w", plus two padding signs.
  // The slash pins the standard alphabet, not the URL one; the five bytes of hello need one sign.
  builder.write("one.bin", std::string("\xff", 1));
  builder.write("hello.txt", "hello");
  auto repo = open(builder);
  EXPECT_EQ(read_worktree_file_base64(repo.get(), "empty.bin").value(), "");
  EXPECT_EQ(read_worktree_file_base64(repo.get(), "one.bin").value(), "/w==");
  EXPECT_EQ(read_worktree_file_base64(repo.get(), "hello.txt").value(), "aGVsbG8=");
}

}  // namespace
}  // namespace quaverlin::environment::test
