// The sides of a change that are not a text file read whole: one that
// cannot be read, binary ones, a submodule and a blob past the largest file
// sent, in the Changes pane's answer, a file's own diff and a checkpoint's
// file diff, each checked against git on the same worktree.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "files/read_regular_file.hpp"
#include "json/parse.hpp"
#include "session_workspace/checkpoint_diff.hpp"
#include "session_workspace/workspace_changes.hpp"
#include "session_workspace/workspace_files.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::session_workspace {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class WorkspaceFileSides : public ::testing::Test {
 protected:
  WorkspaceFileSides() { testing::isolate_git_configuration(); }
  testing::TempEnv env_;
};

substrate::workspace::WorkspaceChangeSummary listing(const std::vector<std::string>& paths) {
  substrate::workspace::WorkspaceChangeSummary summary;
  for (const auto& path : paths) summary.changed_files.push_back({path, "modified", std::nullopt});
  summary.change_count = paths.size();
  return summary;
}

std::map<std::string, WorkspaceFileChange> changes_of(const fs::path& root, const std::vector<std::string>& paths) {
  auto changes = compute_workspace_changes(root, listing(paths));
  if (!changes) throw std::runtime_error(changes.error().display());
  std::map<std::string, WorkspaceFileChange> out;
  for (auto& change : changes->changed_files) out[change.path] = std::move(change);
  return out;
}

json::Value parsed(const Result<records::JsonText>& reply) {
  if (!reply) throw std::runtime_error(reply.error().display());
  return *json::parse(reply->text);
}

std::string error_of(const Result<records::JsonText>& reply) { return reply ? "<no error>" : reply.error().text(); }

// git's patch from its first hunk on.
std::string git_hunks(testing::RepoBuilder& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"diff", "--no-color", "--no-ext-diff"});
  const std::string patch = repo.git(args);
  const auto at = patch.find("\n@@ ");
  return at == std::string::npos ? std::string() : patch.substr(at + 1);
}

std::string hunks_of(const std::string& patch) {
  const auto at = patch.find("\n@@ ");
  return at == std::string::npos ? std::string() : patch.substr(at + 1);
}

TEST_F(WorkspaceFileSides, AFileThatCannotBeReadIsListedWithoutAPatchAndItsOwnDiffFails) {
  auto repo = testing::RepoBuilder::init(env_.root() / "repo");
  const fs::path root = repo.path();
  repo.write("lost.txt", "l\n").commit("base");
  // HEAD's blob gone from the object store (a damaged copy): never an
  // emptied side that shows every line as new.
  std::string id = repo.git({"rev-parse", "HEAD:lost.txt"});
  id.pop_back();
  fs::remove(root / ".git" / "objects" / id.substr(0, 2) / id.substr(2));
  repo.write("lost.txt", "l2\n");
  // A name longer than the file system takes: its entry cannot be looked at.
  std::vector<std::string> unreadable = {"lost.txt", std::string(300, 'n') + ".txt"};
  if (::geteuid() != 0) {
    repo.write("secret.txt", "s\n");
    fs::permissions(root / "secret.txt", fs::perms::none);
    unreadable.push_back("secret.txt");
  }
  const auto changes = changes_of(root, unreadable);
  for (const auto& path : unreadable) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(changes.at(path).diff.has_value()) << *changes.at(path).diff;
    EXPECT_NE(error_of(compute_workspace_file_diff(root, path, std::string("unified"))), "<no error>");
  }
}

TEST_F(WorkspaceFileSides, WhatGitDiffsAsBinaryIsBinaryInEveryView) {
  auto repo = testing::RepoBuilder::init(env_.root() / "repo");
  const fs::path root = repo.path();
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // Past the size the Changes pane patches: its first bytes still tell.
  const std::string large = std::string("\0", 1) + std::string(5 * 1024 * 1024, 'x');
  repo.write(".gitattributes", "*.lock -diff\n");
  repo.write("logo.png", png).write("large.bin", large).write("deps.lock", "a\n").commit("base");
  repo.write("logo.png", png + "more").write("large.bin", large + "more").write("deps.lock", "b\n");
  const std::vector<std::string> paths = {"deps.lock", "large.bin", "logo.png"};

  std::istringstream numstat(repo.git({"diff", "--numstat", "HEAD"}));
  std::vector<std::string> git_binary;
  for (std::string line; std::getline(numstat, line);) {
    if (line.starts_with("-\t-\t")) git_binary.push_back(line.substr(4));
  }
  ASSERT_EQ(git_binary, paths);

  const auto changes = changes_of(root, paths);
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(changes.at(path).is_binary);
    EXPECT_EQ(changes.at(path).diff.value_or("<none>"), "");
    for (const char* mode : {"unified", "semantic"}) {
      SCOPED_TRACE(mode);
      auto reply = parsed(compute_workspace_file_diff(root, path, std::string(mode)));
      EXPECT_NE(reply.find("isBinary"), nullptr);
    }
  }
  const auto checkpoint = repo.commit("checkpoint");
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_NE(parsed(compute_checkpoint_file_diff(root, checkpoint, path, std::string("unified"))).find("isBinary"),
              nullptr);
  }
}

TEST_F(WorkspaceFileSides, AMovedSubmoduleShowsBothCommitsAsGitDoes) {
  auto lib = testing::RepoBuilder::init(env_.root() / "lib");
  const auto first = lib.commit_file("l.txt", "1\n", "one");
  const auto second = lib.commit_file("l.txt", "2\n", "two");
  auto repo = testing::RepoBuilder::init(env_.root() / "repo");
  const fs::path root = repo.path();
  repo.commit_file("README.md", "r\n", "base");
  repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.path().string(), "sub"});
  repo.commit("add sub");
  // The agent checks out another commit in the submodule.
  testing::RepoBuilder::open(root / "sub").git({"checkout", "-q", first});

  const auto changes = changes_of(root, {"sub"});
  const auto& sub = changes.at("sub");
  ASSERT_TRUE(sub.diff.has_value());
  EXPECT_EQ(hunks_of(*sub.diff), git_hunks(repo, {"HEAD", "--", "sub"}));
  EXPECT_THAT(*sub.diff, HasSubstr("\n-Subproject commit " + second + "\n+Subproject commit " + first + "\n"));
  EXPECT_EQ(std::to_string(sub.additions) + "\t" + std::to_string(sub.deletions) + "\tsub\n",
            repo.git({"diff", "--numstat", "HEAD", "--", "sub"}));
  auto own = parsed(compute_workspace_file_diff(root, "sub", std::string("unified")));
  EXPECT_EQ(own.find("diff")->as_string(), *sub.diff);

  // Another repository made inside the worktree ("nested/", as git status
  // lists it): new, as git shows it once added with intent to add.
  auto nested = testing::RepoBuilder::init(root / "nested");
  const auto inner = nested.commit_file("n.txt", "n\n", "inner");
  const auto untracked = changes_of(root, {"nested/"});
  EXPECT_THAT(untracked.at("nested/").diff.value_or("<none>"),
              HasSubstr("\n@@ -0,0 +1 @@\n+Subproject commit " + inner + "\n"));
  fs::remove_all(root / "nested");

  const auto checkpoint = repo.commit("move sub");
  auto committed = parsed(compute_checkpoint_file_diff(root, checkpoint, "sub", std::string("unified")));
  EXPECT_EQ(hunks_of(committed.find("diff")->as_string()),
            git_hunks(repo, {checkpoint + "^", checkpoint, "--", "sub"}));
  EXPECT_THAT(committed.find("diff")->as_string(), HasSubstr("+Subproject commit " + first + "\n"));
}

// A blob that packs small can inflate to gigabytes: past the largest file
// sent it is refused from its header, as the disk's side is from its size.
TEST_F(WorkspaceFileSides, ACommittedBlobPastTheLargestFileSentIsNeverRead) {
  auto repo = testing::RepoBuilder::init(env_.root() / "repo");
  const fs::path root = repo.path();
  repo.write("huge.dat", "").write("kept.txt", "k\n");
  fs::resize_file(root / "huge.dat", files::kLargestFileSent + 1);  // sparse: quick to make
  repo.commit("base");
  repo.remove("huge.dat");

  EXPECT_THAT(error_of(compute_workspace_file_diff(root, "huge.dat", std::string("unified"))),
              HasSubstr("larger than"));
  const auto changes = changes_of(root, {"huge.dat"});
  EXPECT_FALSE(changes.at("huge.dat").diff.has_value());
  const auto checkpoint = repo.commit("drop huge");
  EXPECT_THAT(error_of(compute_checkpoint_file_diff(root, checkpoint, "huge.dat", std::string("unified"))),
              HasSubstr("larger than"));
}

}  // namespace
}  // namespace quaverlin::session_workspace
