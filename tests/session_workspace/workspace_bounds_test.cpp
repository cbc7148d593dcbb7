// The worktree's views where it holds more than they read: the Changes
// pane's answer patches files only within its budget and still lists every
// file, and the file list goes on past the folders it cannot open (nested
// deeper than the descriptors left, or past the longest path).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "session_workspace/workspace_changes.hpp"
#include "session_workspace/workspace_files.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::session_workspace {
namespace {

namespace fs = std::filesystem;

class WorkspaceBounds : public ::testing::Test {
 protected:
  WorkspaceBounds() { testing::isolate_git_configuration(); }
  testing::TempEnv env_;
};

// A chain of folders below `top` whose deepest paths are longer than a path
// may be (each made from its parent's descriptor, as no full path reaches
// them), removed the same way.
class TooDeepFolders {
 public:
  explicit TooDeepFolders(const fs::path& top) {
    fds_.push_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY));
    if (fds_.back() < 0) throw std::runtime_error("open failed");
    for (std::size_t length = top.string().size(); length <= PATH_MAX + name_.size(); length += name_.size() + 1) {
      if (::mkdirat(fds_.back(), name_.c_str(), 0755) != 0) throw std::runtime_error("mkdirat failed");
      fds_.push_back(::openat(fds_.back(), name_.c_str(), O_RDONLY | O_DIRECTORY));
      if (fds_.back() < 0) throw std::runtime_error("openat failed");
    }
  }
  TooDeepFolders(const TooDeepFolders&) = delete;
  TooDeepFolders& operator=(const TooDeepFolders&) = delete;
  ~TooDeepFolders() {
    for (std::size_t i = fds_.size() - 1; i > 0; --i) {
      ::close(fds_[i]);
      ::unlinkat(fds_[i - 1], name_.c_str(), AT_REMOVEDIR);
    }
    ::close(fds_.front());
  }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_ = std::string(200, 'd');
  std::vector<int> fds_;
};

TEST_F(WorkspaceBounds, TheChangesAnswerPatchesWithinItsBudgetAndListsEveryFile) {
  auto repo = testing::RepoBuilder::init(env_.root() / "repo");
  repo.commit_file("base.txt", "base\n", "base");
  // Untracked text files of 1 MiB each, three times the answer's budget in all.
  std::string text;
  for (int line = 0; text.size() < 1024 * 1024; ++line) text += fmt::format("{:063}\n", line);
  constexpr int kFiles = 3 * static_cast<int>(kChangesPatchBudget / (1024 * 1024));
  std::set<std::string> written;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = fmt::format("data/part-{:03}.csv", i);
    repo.write(path, text);
    written.insert(path);
  }

  auto status = substrate::workspace::review_worktree_status(repo.path());
  ASSERT_TRUE(status) << status.error().display();
  auto changes = compute_workspace_changes(repo.path(), std::move(*status));
  ASSERT_TRUE(changes) << changes.error().display();
  std::set<std::string> listed;
  std::uint64_t patch_bytes = 0;
  int patched = 0;
  for (const auto& change : changes->changed_files) {
    SCOPED_TRACE(change.path);
    listed.insert(change.path);
    if (change.diff) {
      patch_bytes += change.diff->size();
      ++patched;
    } else {
      // Listed as it stands: its own diff tells the rest.
      EXPECT_FALSE(change.is_binary);
      EXPECT_EQ(change.additions, 0U);
    }
  }
  EXPECT_EQ(listed, written);
  EXPECT_GT(patched, 0);
  EXPECT_LT(patched, kFiles);
  // Each patch is its file's lines, each marked: within twice what was read.
  EXPECT_LE(patch_bytes, 2 * kChangesPatchBudget);
}

// For its life the process may open only `spare` descriptors more than it
// has open now: a walk that holds every folder it is in open cannot go
// deeper than that.
class FewDescriptors {
 public:
  explicit FewDescriptors(rlim_t spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    std::set<rlim_t> open;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) open.insert(std::stoul(fd.path().filename().string()));
    // A new descriptor takes the lowest free number below the limit.
    rlim_t limit = 0;
    for (rlim_t free = 0; free < spare; ++limit) free += open.contains(limit) ? 0 : 1;
    rlimit few = saved_;
    few.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) throw std::runtime_error("setrlimit failed");
  }
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(WorkspaceBounds, TheFileListGoesOnPastFoldersItCannotOpen) {
  auto repo = testing::RepoBuilder::init(env_.root() / "repo");
  const fs::path root = repo.path();
  repo.commit_file("base.txt", "base\n", "base");
  std::vector<std::string> expected{"base.txt"};
  // Enough sibling folders that some come after the folders that cannot be
  // opened, whichever order the file system lists them in.
  for (int i = 0; i < 50; ++i) {
    const std::string path = fmt::format("f{:02}/new.txt", i);
    repo.write(path, "n\n");
    expected.push_back(path);
  }
  // Folders nested deeper than the descriptors left, a file in each.
  std::string nested = "nested";
  for (int level = 0; level < 40; ++level, nested += "/n") {
    repo.write(nested + "/level.txt", "l\n");
    expected.push_back(nested + "/level.txt");
  }
  // Folders whose paths are longer than a path may be; what the chain holds
  // where its path is still short enough is listed.
  fs::create_directory(root / "long");
  TooDeepFolders chain(root / "long");
  const std::string near = "long/" + chain.name() + "/near.txt";
  repo.write(near, "n\n");
  expected.push_back(near);
  std::sort(expected.begin(), expected.end());

  Result<std::vector<std::string>> files = fail(AppError::internal("not listed"));
  {
    FewDescriptors few(16);
    files = collect_workspace_files(root);
  }
  fs::remove(root / near);  // the chain goes as it came, from its descriptors
  ASSERT_TRUE(files) << files.error().display();
  EXPECT_EQ(*files, expected);

  // A root that cannot be listed is said so, never an empty list.
  auto missing = collect_workspace_files(env_.root() / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), error::ErrorCode::io);
  EXPECT_NE(missing.error().text().find("Failed to list"), std::string::npos) << missing.error().text();
}

}  // namespace
}  // namespace quaverlin::session_workspace
