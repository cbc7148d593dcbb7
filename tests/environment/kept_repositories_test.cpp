#include "environment/kept_repositories.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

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

  // Marks a repository before it goes back, so that the next take can tell
  // the one kept from one opened anew (a freed handle's memory may come back
  // at the same address, so pointers tell nothing).
  static void mark(git_repository* repo, const std::string& name) {
    ASSERT_EQ(git_repository_set_ident(repo, name.c_str(), "kept@example.com"), 0);
  }
  static std::string mark_of(git_repository* repo) {
    const char* name = nullptr;
    const char* email = nullptr;
    if (git_repository_ident(&name, &email, repo) != 0 || name == nullptr) return "<unmarked>";
    return name;
  }
  static std::string mark_of_next_take(const std::filesystem::path& path) { return mark_of(take(path).get()); }

  // What this process still holds of packs deleted from `pack_folder`: open
  // descriptors and mapped regions.
  static std::size_t deleted_packs_held(const std::filesystem::path& pack_folder) {
    const std::string folder = std::filesystem::canonical(pack_folder).string() + "/";
    const std::string deleted = " (deleted)";
    auto of_deleted_pack = [&](const std::string& target) {
      return target.starts_with(folder) && target.ends_with(deleted);
    };
    std::size_t held = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      if (of_deleted_pack(std::filesystem::read_symlink(it->path(), link_ec).string())) ++held;
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
      const auto at = line.find('/');
      if (at != std::string::npos && of_deleted_pack(line.substr(at))) ++held;
    }
    return held;
  }
};

TEST_F(KeptRepositoryTest, TheNextCallerOfAPathGetsTheOneKeptAndAConcurrentOneItsOwn) {
  auto repo = make_repo();
  {
    auto first = take(repo.path());
    mark(first.get(), "first");
    // Taken, it serves this caller alone.
    auto second = take(repo.path());
    EXPECT_EQ(mark_of(second.get()), "<unmarked>");
    mark(second.get(), "second");
    EXPECT_EQ(head_text(first.get(), "README.md"), "hello\n");
    EXPECT_EQ(head_text(second.get(), "README.md"), "hello\n");
    // `second` goes back first, then `first`: the one given back last stays.
  }
  EXPECT_EQ(mark_of_next_take(repo.path()), "first");
  EXPECT_EQ(mark_of_next_take(repo.path()), "first");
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

// A ".git" file rewritten in place to point at another repository, its
// times put back as they were: the inode is the same, and within one clock
// tick so would be its change time. Its text tells it apart.
TEST_F(KeptRepositoryTest, AGitFileRewrittenInPlaceToPointElsewhereIsOpenedAnew) {
  auto first = make_repo("first");
  auto second = testing::RepoBuilder::init(dir("second"));
  second.commit_file("README.md", "from the second\n", "Initial commit");
  const auto folder = dir("worktree");
  const auto other = dir("other");
  first.git({"worktree", "add", "-q", "-b", "one", folder.string()});
  second.git({"worktree", "add", "-q", "-b", "two", other.string()});
  {
    auto kept = take(folder);
    EXPECT_EQ(head_text(kept.get(), "README.md"), "hello\n");
    mark(kept.get(), "first");
  }
  const auto entry = folder / ".git";
  struct stat was {};
  ASSERT_EQ(::stat(entry.c_str(), &was), 0);
  {
    std::fstream out(entry, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    out << read_text(other / ".git");
  }
  const timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, 0), 0);
  struct stat now {};
  ASSERT_EQ(::stat(entry.c_str(), &now), 0);
  ASSERT_EQ(now.st_ino, was.st_ino);
  auto next = take(folder);
  EXPECT_EQ(mark_of(next.get()), "<unmarked>");
  EXPECT_EQ(head_text(next.get(), "README.md"), "from the second\n");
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

TEST_F(KeptRepositoryTest, AtMostTheBoundWaitsOnceManyAreGivenBackAndTheOldestGo) {
  constexpr std::size_t kDropped = 2;
  std::vector<RepoBuilder> repos;
  for (std::size_t i = 0; i < kMostKeptRepositories + kDropped; ++i) {
    repos.push_back(make_repo("repo" + std::to_string(i)));
  }
  {
    std::vector<std::optional<KeptRepository>> taken;
    for (std::size_t i = 0; i < repos.size(); ++i) {
      taken.emplace_back(take(repos[i].path()));
      mark(taken.back()->get(), "repo" + std::to_string(i));
    }
    // Given back in the order taken: repo0 first, so it is the oldest.
    for (auto& one : taken) one.reset();
  }
  EXPECT_EQ(kept_repository_count(), kMostKeptRepositories);
  // The last given back are the ones kept (looked at first: taking a dropped
  // one back keeps it in turn and pushes another out).
  for (std::size_t i = kDropped; i < repos.size(); ++i) {
    EXPECT_EQ(mark_of_next_take(repos[i].path()), "repo" + std::to_string(i));
  }
  for (std::size_t i = 0; i < kDropped; ++i) {
    EXPECT_EQ(mark_of_next_take(repos[i].path()), "<unmarked>") << "repo" << i;
  }
}

// Packs a repack or gc deleted are not held on by the one kept: the packs
// folder changed, so the next take opens the path anew and the one kept is
// closed, with every pack it held. A linked worktree shows it: its ".git"
// file stays as it was through all that happens in the main repository.
TEST_F(KeptRepositoryTest, ARepackOrGcClosesTheOneKeptWithThePacksItDeleted) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
  };
  const std::vector<Case> cases = {
      {"repack", {"repack", "-a", "-d", "-q"}},
      {"gc", {"gc", "-q", "--prune=now"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    auto repo = make_repo(name);
    const auto worktree = dir(name + "-worktree");
    repo.git({"worktree", "add", "-q", "-b", "one", worktree.string()});
    repo.git({"repack", "-a", "-d", "-q"});
    const auto packs = repo.path() / ".git" / "objects" / "pack";
    {
      auto kept = take(worktree);
      // Read from the pack, so that the repository holds it open.
      EXPECT_EQ(head_text(kept.get(), "README.md"), "hello\n");
      mark(kept.get(), "before");
    }
    ASSERT_EQ(mark_of_next_take(worktree), "before");
    repo.commit_file("README.md", "repacked\n", "Second");
    repo.git(c.command);
    {
      auto next = take(worktree);
      EXPECT_EQ(mark_of(next.get()), "<unmarked>");
      EXPECT_EQ(head_text(next.get(), "README.md"), "hello\n");
      EXPECT_EQ(rev_parse_oid(next.get(), "main").has_value(), true);
      EXPECT_EQ(deleted_packs_held(packs), 0U);
    }
    EXPECT_EQ(deleted_packs_held(packs), 0U);
  }
}

// A deleted project lets go of the one kept for it at its next take, which
// fails as opening it fails.
TEST_F(KeptRepositoryTest, ADeletedFolderDropsTheOneKeptForIt) {
  auto repo = make_repo();
  { auto kept = take(repo.path()); }
  const auto before = kept_repository_count();
  std::filesystem::remove_all(repo.path());
  auto taken = take_kept_repository(repo.path());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), open_repository(repo.path()).error().text());
  EXPECT_EQ(kept_repository_count(), before - 1);
}

// Two callers taking and giving back the same path over and over: each
// repository serves one of them at a time, and both read what is there.
TEST_F(KeptRepositoryTest, TwoThreadsTakingOnePathNeverShareARepository) {
  auto repo = make_repo();
  constexpr int kRounds = 300;
  std::mutex in_use_mutex;
  std::set<git_repository*> in_use;
  std::atomic<int> shared{0}, misread{0}, failed{0};
  auto loop = [&] {
    for (int i = 0; i < kRounds; ++i) {
      auto taken = take_kept_repository(repo.path());
      if (!taken) {
        ++failed;
        continue;
      }
      {
        std::lock_guard lock(in_use_mutex);
        if (!in_use.insert(taken->get()).second) ++shared;
      }
      if (head_text(taken->get(), "README.md") != "hello\n") ++misread;
      std::lock_guard lock(in_use_mutex);
      in_use.erase(taken->get());
    }
  };
  std::thread other(loop);
  loop();
  other.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(misread.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(kept_repository_count(), kMostKeptRepositories);
}

}  // namespace
}  // namespace quaverlin::environment::test
