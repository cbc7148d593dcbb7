// Whoever works in a linked worktree (a sandboxed agent) may leave links in
// its git folder where git writes in place: the program's git removes them
// before it runs there, so that nothing it logs or writes lands in the file
// a link names (the user's shell start-up file, say).
#include "environment/git_folder_links.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <utility>

#include <gmock/gmock.h>

#include "environment/commands/git_commands.hpp"
#include "environment/git_cli.hpp"
#include "git_test.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

bool is_link_or_pipe(const fs::path& path) {
  const auto status = fs::symlink_status(path);
  return fs::is_symlink(status) || fs::is_fifo(status);
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A repository on main and a session's worktree of it (a folder under "w"
// of the home folder) on "session", one commit ahead of main's first, with
// main one commit further on its side.
class GitFolderLinksTest : public GitTest {
 protected:
  GitFolderLinksTest() {
    repo_.set_config("user.name", "Tester");
    repo_.set_config("user.email", "tester@example.test");
    repo_.git({"worktree", "add", "-q", "-b", "session", wt_.string()});
    own_ = fs::canonical(repo_.path() / ".git" / "worktrees" / "wt");
    testing::RepoBuilder::open(wt_).commit_file("work.txt", "work\n", "Session work");
    repo_.commit_file("main.txt", "main\n", "Main moves on");
  }

  // A file of the user's, which `name` in the git folder `in` (the
  // worktree's own) links to.
  fs::path plant_link(const std::string& name, const fs::path& in = {}) {
    const fs::path folder = in.empty() ? own_ : in;
    const fs::path target = dir("user") / ("target-of-" + std::to_string(targets_.size()));
    write_text(target, "# the user's own\n");
    targets_.push_back(target);
    fs::create_directories((folder / name).parent_path());
    fs::remove(folder / name);
    fs::create_symlink(target, folder / name);
    return target;
  }

  void expect_targets_unchanged() {
    for (const auto& target : targets_) EXPECT_EQ(read_text(target), "# the user's own\n") << target;
  }

  testing::RepoBuilder repo_ = make_repo();
  fs::path wt_ = env_.home_dir() / "w" / "wt";
  fs::path own_;
  std::vector<fs::path> targets_;
};

TEST_F(GitFolderLinksTest, OpeningTheWorkTreeRemovesWhatGitWouldWriteThroughAndKeepsTheRest) {
  for (const char* name : {"logs/HEAD", "logs/refs/heads/elsewhere", "ORIG_HEAD", "COMMIT_EDITMSG", "MERGE_MSG",
                           "FETCH_HEAD", "AUTO_MERGE", "index", "rebase-merge", "sequencer/todo"}) {
    plant_link(name);
  }
  ASSERT_EQ(::mkfifo((own_ / "SQUASH_MSG").c_str(), 0600), 0);
  // What git wrote there itself, and what it never writes in place.
  write_text(own_ / "MERGE_MODE", "no-ff");
  write_text(own_ / "logs" / "refs" / "kept", "a line\n");
  fs::create_symlink(dir("user"), own_ / "unlisted");

  ASSERT_TRUE(open_work_tree_at(wt_)) << error_text(open_work_tree_at(wt_));
  for (const char* name : {"logs/HEAD", "logs/refs/heads/elsewhere", "ORIG_HEAD", "COMMIT_EDITMSG", "MERGE_MSG",
                           "FETCH_HEAD", "AUTO_MERGE", "index", "rebase-merge", "sequencer/todo", "SQUASH_MSG"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(own_ / name))) << name;
  }
  EXPECT_EQ(read_text(own_ / "MERGE_MODE"), "no-ff");
  EXPECT_EQ(read_text(own_ / "logs" / "refs" / "kept"), "a line\n");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(own_ / "sequencer")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(own_ / "unlisted")));
  expect_targets_unchanged();
}

// The program's rebase (the front end's and the MCP pull's) runs git's
// command line in the worktree, which appends to logs/HEAD in place.
TEST_F(GitFolderLinksTest, AProgramRebaseWritesNothingThroughALinkInTheLogs) {
  plant_link("logs/HEAD");
  plant_link("ORIG_HEAD");
  auto rebased = commands::git_rebase(wt_.string(), "main");
  ASSERT_TRUE(rebased) << error_text(rebased);
  EXPECT_EQ(repo_.git({"rev-parse", "session~1"}), repo_.git({"rev-parse", "main"}));
  expect_targets_unchanged();
  EXPECT_FALSE(is_link_or_pipe(own_ / "logs" / "HEAD"));
  EXPECT_THAT(read_text(own_ / "logs" / "HEAD"), HasSubstr("rebase (finish)"));
}

// A commit of the program's, through the library and through git's command
// line run in the worktree.
TEST_F(GitFolderLinksTest, AProgramCommitWritesNothingThroughALink) {
  plant_link("logs/HEAD");
  testing::RepoBuilder::open(wt_).write("more.txt", "more\n");
  repo_.git({"-C", wt_.string(), "add", "more.txt"});
  auto committed = commands::git_commit(wt_.string(), "t; touch pwned", std::nullopt);
  ASSERT_TRUE(committed) << error_text(committed);
  expect_targets_unchanged();

  plant_link("logs/HEAD");
  plant_link("COMMIT_EDITMSG");
  auto run = run_git({.cwd = wt_, .args = {"commit", "-q", "--allow-empty", "-m", "t; touch pwned"}});
  ASSERT_TRUE(run) << error_text(run);
  EXPECT_TRUE(run->success()) << run->stderr_text;
  expect_targets_unchanged();
  EXPECT_EQ(read_text(own_ / "COMMIT_EDITMSG"), "t; touch pwned\n");
}

// The agent may rewrite the worktree's `.git` file and the `commondir` of
// its git folder. A git folder the repository does not keep for the
// worktree is told from the paths alone and refused before anything opens
// it (the refusal is the path check's, not the library's "it is not
// opened"): the program's git does not run, and nothing there is touched.
TEST_F(GitFolderLinksTest, AGitFolderTheRepositoryDoesNotKeepIsRefusedBeforeItIsOpened) {
  struct Case {
    const char* name;
    // Points the worktree elsewhere; gives the git folder where git would
    // write and the link planted there.
    std::function<std::pair<fs::path, std::string>()> repoint;
  };
  const auto copy_of = [](const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy(from, to, fs::copy_options::recursive);
  };
  const auto point_dot_git = [&](const fs::path& git_dir) {
    write_text(wt_ / ".git", "gitdir: " + git_dir.string() + "\n");
  };
  const std::vector<Case> cases{
      {"outside any worktrees folder",
       [&] {
         const fs::path elsewhere = dir("elsewhere") / "wt";
         copy_of(own_, elsewhere);
         write_text(elsewhere / "commondir", (repo_.path() / ".git").string() + "\n");
         point_dot_git(elsewhere);
         return std::pair{elsewhere, std::string("logs/HEAD")};
       }},
      {"commondir naming another repository",
       [&] {
         const auto other = testing::RepoBuilder::init(dir("other"));
         write_text(own_ / "commondir", (other.path() / ".git").string() + "\n");
         return std::pair{own_, std::string("logs/HEAD")};
       }},
      {"a repository made in the session's worktree",
       [&] {
         const fs::path made = wt_ / "made.git";
         copy_of(repo_.path() / ".git", made);
         point_dot_git(made / "worktrees" / "wt");
         return std::pair{made, std::string("logs/refs/heads/session")};
       }},
  };
  const std::string tip = repo_.git({"rev-parse", "session"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dot_git = wt_ / ".git";
    const std::string pointer = read_text(dot_git);
    const std::string commondir = read_text(own_ / "commondir");
    const auto [git_dir, name] = c.repoint();
    plant_link(name, git_dir);

    auto run = run_git({.cwd = wt_, .args = {"commit", "-q", "--allow-empty", "-m", "through the link"}});
    EXPECT_THAT(error_text(run), HasSubstr("Git was not run: the session's work tree"));
    auto opened = open_work_tree_at(wt_);
    EXPECT_THAT(error_text(opened), HasSubstr("which its repository does not keep for it"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(git_dir / name)));
    expect_targets_unchanged();
    EXPECT_EQ(repo_.git({"rev-parse", "session"}), tip);

    write_text(dot_git, pointer);
    write_text(own_ / "commondir", commondir);
  }
}

// Keeps the folder's entries from being removed or added, even for root.
class UnchangeableFolder {
 public:
  explicit UnchangeableFolder(const fs::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (::geteuid() != 0) {
      fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
      folder_ = folder;
      held_ = true;
      return;
    }
    int flags = 0;
    if (!fd_ || ::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    held_ = ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~UnchangeableFolder() {
    if (!held_) return;
    if (!folder_.empty()) {
      fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
      return;
    }
    int flags = 0;
    if (::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0) return;
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags);
  }
  UnchangeableFolder(const UnchangeableFolder&) = delete;
  UnchangeableFolder& operator=(const UnchangeableFolder&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  platform::UniqueFd fd_;
  fs::path folder_;
  bool held_ = false;
};

TEST_F(GitFolderLinksTest, ALinkThatCannotBeRemovedRefusesTheOperation) {
  plant_link("logs/HEAD");
  auto rebased = [&] {
    const UnchangeableFolder logs(own_ / "logs");
    if (!logs.held()) return Result<std::string>(fail(AppError::internal("unheld")));
    return commands::git_rebase(wt_.string(), "main");
  }();
  if (error_text(rebased) == "unheld") GTEST_SKIP() << "the folder's entries cannot be kept from removal here";
  EXPECT_THAT(error_text(rebased),
              HasSubstr((own_ / "logs" / "HEAD").string() +
                        " in the work tree's git folder is a link, which git would write through, and it could not "
                        "be removed"));
  EXPECT_NE(repo_.git({"rev-parse", "session~1"}), repo_.git({"rev-parse", "main"}));
  expect_targets_unchanged();
}

}  // namespace
}  // namespace quaverlin::environment::test
