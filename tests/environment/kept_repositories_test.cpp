#include "environment/kept_repositories.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "git_test.hpp"

namespace quaverlin::environment::test {
namespace {

using testing::RepoBuilder;

class KeptRepositoryTest : public GitTest {
 protected:
  static KeptRepository take(const std::filesystem::path& path) {
    auto taken = take_kept_repository(path);
    if (!taken) throw std::runtime_error(taken.error().display());
    return std::move(*taken);
  }

  // The text of `file` at HEAD as the repository reads it, or a marker.
  static std::string head_text(git_repository* repo, const std::string& file) {
    auto id = rev_parse_oid(repo, "HEAD:" + file);
    if (!id) return "<not found>";
    return read_blob(repo, *id).value_or("<unreadable>");
  }
};

TEST_F(KeptRepositoryTest, TheNextCallerOfAPathGetsTheOneKeptAndAConcurrentOneItsOwn) {
  auto repo = make_repo();
  git_repository* first = nullptr;
  {
    auto a = take(repo.path());
    first = a.get();
    // Taken, it serves this caller alone.
    auto b = take(repo.path());
    EXPECT_NE(b.get(), first);
    EXPECT_EQ(head_text(a.get(), "README.md"), "hello\n");
    EXPECT_EQ(head_text(b.get(), "README.md"), "hello\n");
  }
  EXPECT_EQ(take(repo.path()).get(), first);
}

// What a kept repository reads is what the folder holds now: refs moved,
// objects written loose and packs made since it was opened.
TEST_F(KeptRepositoryTest, AKeptRepositoryReadsWhatWasCommittedAndPackedSince) {
  auto repo = make_repo();
  EXPECT_EQ(head_text(take(repo.path()).get(), "README.md"), "hello\n");
  repo.commit_file("README.md", "packed\n", "Second");
  repo.git({"repack", "-a", "-d", "-q"});
  repo.git({"prune-packed"});
  EXPECT_EQ(head_text(take(repo.path()).get(), "README.md"), "packed\n");
  repo.commit_file("README.md", "loose\n", "Third");
  EXPECT_EQ(head_text(take(repo.path()).get(), "README.md"), "loose\n");
}

// A linked worktree removed and made again at the same folder, from another
// repository: the one kept still points into the first repository's folders.
TEST_F(KeptRepositoryTest, AWorktreeMadeAnewAtTheSameFolderIsOpenedAnew) {
  auto first = make_repo("first");
  auto second = testing::RepoBuilder::init(dir("second"));
  second.commit_file("README.md", "from the second\n", "Initial commit");
  const auto folder = dir("worktree");
  first.git({"worktree", "add", "-q", "-b", "one", folder.string()});
  EXPECT_EQ(head_text(take(folder).get(), "README.md"), "hello\n");
  first.git({"worktree", "remove", "--force", folder.string()});
  second.git({"worktree", "add", "-q", "-b", "two", folder.string()});
  EXPECT_EQ(head_text(take(folder).get(), "README.md"), "from the second\n");
}

TEST_F(KeptRepositoryTest, AFolderThatIsNoRepositoryFailsAsOpeningItFailsAndNothingIsKept) {
  const auto folder = dir("plain");
  std::filesystem::create_directories(folder);
  const auto before = kept_repository_count();
  auto taken = take_kept_repository(folder);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), open_repository(folder).error().text());
  EXPECT_EQ(kept_repository_count(), before);
}

TEST_F(KeptRepositoryTest, AtMostTheBoundWaitsOnceManyAreGivenBack) {
  std::deque<RepoBuilder> repos;
  for (std::size_t i = 0; i < kMostKeptRepositories + 2; ++i) repos.push_back(make_repo("repo" + std::to_string(i)));
  {
    std::deque<KeptRepository> taken;
    for (const auto& repo : repos) taken.push_back(take(repo.path()));
  }
  EXPECT_EQ(kept_repository_count(), kMostKeptRepositories);
  // The last given back are the ones kept.
  git_repository* last = nullptr;
  {
    auto again = take(repos.back().path());
    last = again.get();
  }
  EXPECT_EQ(take(repos.back().path()).get(), last);
}

}  // namespace
}  // namespace quaverlin::environment::test
