// A worktree's Changes pane, its file diffs, a checkpoint's file diffs and
// its file list, each checked against git itself on the same worktree.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "session_workspace/checkpoint_diff.hpp"
#include "session_workspace/workspace_changes.hpp"
#include "session_workspace/workspace_files.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::session_workspace {
namespace {

namespace fs = std::filesystem;

class WorkspaceGitViews : public ::testing::Test {
 protected:
  WorkspaceGitViews() { testing::isolate_git_configuration(); }
  testing::TempEnv env_;
};

// git's --numstat as path to "additions deletions" ("- -" for binary).
std::map<std::string, std::string> numstat(testing::RepoBuilder& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"diff", "--numstat", "--no-renames"});
  std::map<std::string, std::string> out;
  std::istringstream lines(repo.git(args));
  for (std::string line; std::getline(lines, line);) {
    const auto a = line.find('\t'), b = line.find('\t', a + 1);
    out[line.substr(b + 1)] = line.substr(0, a) + " " + line.substr(a + 1, b - a - 1);
  }
  return out;
}

json::Value parsed(const Result<records::JsonText>& reply) {
  if (!reply) throw std::runtime_error(reply.error().display());
  return *json::parse(reply->text);
}

TEST_F(WorkspaceGitViews, ChangesAndCheckpointDiffsCountWhatGitCounts) {
  auto repo = testing::RepoBuilder::init(env_.root() / "repo");
  const fs::path root = repo.path();
  repo.write("target.txt", "t\n").write("other.txt", "o\n").write("sub/x.txt", "x\n");
  fs::create_symlink("target.txt", root / "link");
  fs::create_symlink("target.txt", root / "folder_link");
  repo.write("latin1.txt", "caf\xe9\nline2\n");
  repo.write(".gitattributes", "*.lock -diff\n*.bin binary\n");
  repo.write("deps.lock", "a\n").write("data.bin", "a\n");
  repo.commit("base");

  // A retargeted link (to a file, to a folder), an edit of a file in
  // another encoding, and text files the attributes mark binary.
  fs::remove(root / "link");
  fs::create_symlink("other.txt", root / "link");
  fs::remove(root / "folder_link");
  fs::create_symlink("sub", root / "folder_link");
  repo.write("latin1.txt", "caf\xe9\nline2 changed\n");
  repo.write("deps.lock", "b\n").write("data.bin", "b\n");
  const std::vector<std::string> paths = {"data.bin", "deps.lock", "folder_link", "latin1.txt", "link"};

  substrate::workspace::WorkspaceChangeSummary summary;
  for (const auto& path : paths) summary.changed_files.push_back({path, "modified", std::nullopt});
  summary.change_count = paths.size();
  auto changes = compute_workspace_changes(root, summary);
  ASSERT_TRUE(changes) << changes.error().display();
  const auto git_counts = numstat(repo, {"HEAD"});
  ASSERT_EQ(git_counts.size(), paths.size());
  std::map<std::string, std::string> diffs;
  for (const auto& change : changes->changed_files) {
    SCOPED_TRACE(change.path);
    EXPECT_EQ(change.is_binary ? "- -" : fmt::format("{} {}", change.additions, change.deletions),
              git_counts.at(change.path));
    diffs[change.path] = change.diff.value_or("<none>");
  }
  // A link's side is its target text, as git stores it.
  EXPECT_NE(diffs["link"].find("\n-target.txt"), std::string::npos) << diffs["link"];
  EXPECT_NE(diffs["link"].find("\n+other.txt"), std::string::npos) << diffs["link"];
  EXPECT_NE(diffs["folder_link"].find("\n+sub"), std::string::npos) << diffs["folder_link"];
  for (const char* link : {"link", "folder_link"}) {
    auto own = parsed(compute_workspace_file_diff(root, link, std::string("unified")));
    EXPECT_EQ(own.find("diff")->as_string(), diffs[link]);
    EXPECT_NO_THROW(parsed(compute_workspace_file_diff(root, link, std::nullopt)));
  }

  // The same files as a checkpoint: binary where git says so.
  const auto checkpoint = repo.commit("checkpoint");
  const auto git_committed = numstat(repo, {checkpoint + "^", checkpoint});
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto reply = parsed(compute_checkpoint_file_diff(root, checkpoint, path, std::string("unified")));
    EXPECT_EQ(reply.find("isBinary") != nullptr, git_committed.at(path) == "- -");
  }
}

// A checkpoint that moves files lists them as git pairs them, and the
// moved file's diff reads its old side from the old path.
TEST_F(WorkspaceGitViews, ACheckpointListsAMoveAsGitPairsIt) {
  auto repo = testing::RepoBuilder::init(env_.root() / "repo");
  const std::string old_text = "1\n2\n3\n4\n5\n6\n7\n8\n";
  repo.write("old/name.txt", old_text).write("gone.txt", "a\nb\nc\nd\n").write("kept.txt", "k\nl\nm\nn\n");
  repo.commit("base");
  repo.remove("old/name.txt").remove("gone.txt").remove("kept.txt");
  repo.write("new/name.txt", "1\n2\n3\nfour\n5\n6\n7\n8\n").write("unlike.txt", "a\nx\ny\nz\n");
  // Into the session's own folder: only the user's file going shows.
  repo.write(".zorv/kept.txt", "k\nl\nm\nn\n");
  const auto checkpoint = repo.commit("move");
  ASSERT_EQ(repo.git({"diff", "-M", "--name-status", checkpoint + "^", checkpoint}),
            "R100\tkept.txt\t.zorv/kept.txt\nD\tgone.txt\nR073\told/name.txt\tnew/name.txt\nA\tunlike.txt\n");

  auto summary = compute_checkpoint_diff_summary(repo.path(), checkpoint);
  ASSERT_TRUE(summary) << summary.error().display();
  std::vector<std::string> listed;
  for (const auto& file : summary->changed_files) {
    listed.push_back(file.status + " " + (file.old_path ? *file.old_path + " -> " : "") + file.path);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"deleted gone.txt", "deleted kept.txt",
                                              "renamed old/name.txt -> new/name.txt", "added unlike.txt"}));

  const std::string unified =
      parsed(compute_checkpoint_file_diff(repo.path(), checkpoint, "new/name.txt", std::string("unified")))
          .find("diff")
          ->as_string();
  EXPECT_NE(unified.find("\n-4\n+four\n"), std::string::npos) << unified;
  EXPECT_EQ(unified.find("\n+1\n"), std::string::npos) << unified;
  auto semantic = parsed(compute_checkpoint_file_diff(repo.path(), checkpoint, "new/name.txt", std::string("semantic"),
                                                      semantic_diff::SemanticReply::whole));
  EXPECT_EQ(semantic.find("old_content")->as_string(), old_text);
}

// A file moved from a name that is not UTF-8 is patched against what that
// name held in HEAD, as git pairs it: a pure move changes no line.
TEST_F(WorkspaceGitViews, AMoveFromANameThatIsNotUtf8IsPatchedAgainstItsOldSide) {
  const std::string old_name = "caf\xe9.txt";
  struct Case {
    const char* what;
    std::string after;
    std::uint32_t additions, deletions;
  };
  const std::string lines = "4\n5\n6\n7\n8\n9\n10\n11\n12\n";
  const std::string before = "1\n2\n3\n" + lines;
  for (const Case& c : {Case{"moved", before, 0, 0}, Case{"moved and edited", "1\n2\nthree\n" + lines + "13\n", 2, 1}}) {
    SCOPED_TRACE(c.what);
    auto repo = testing::RepoBuilder::init(env_.root() / c.what);
    repo.write(old_name, before).commit("base");
    repo.git({"mv", "--", old_name, "cafe.txt"});
    repo.write("cafe.txt", c.after);
    ASSERT_EQ(repo.git({"diff", "-M", "--numstat", "-z", "HEAD"}),
              fmt::format("{}\t{}\t", c.additions, c.deletions) + std::string("\0", 1) + old_name +
                  std::string("\0", 1) + "cafe.txt" + std::string("\0", 1));

    auto summary = substrate::workspace::review_worktree_status(repo.path());
    ASSERT_TRUE(summary) << summary.error().display();
    auto changes = compute_workspace_changes(repo.path(), *summary);
    ASSERT_TRUE(changes) << changes.error().display();
    ASSERT_EQ(changes->changed_files.size(), 1u);
    const auto& change = changes->changed_files[0];
    EXPECT_EQ(change.status, "renamed");
    // Shown readable; its bytes kept beside it.
    EXPECT_EQ(change.old_path.value_or("<none>"), "caf\uFFFD.txt");
    EXPECT_EQ(change.exact_old_path.value_or("<none>"), "caf%E9.txt");
    EXPECT_EQ(fmt::format("+{} -{}", change.additions, change.deletions),
              fmt::format("+{} -{}", c.additions, c.deletions));
    const std::string patch = change.diff.value_or("<none>");
    if (c.additions == 0 && c.deletions == 0) EXPECT_EQ(patch, "");
    else EXPECT_NE(patch.find("\n-3\n+three\n"), std::string::npos) << patch;
  }
}

TEST_F(WorkspaceGitViews, TheFileListIsWhatGitLists) {
  auto repo = testing::RepoBuilder::init(env_.root() / "repo");
  const fs::path root = repo.path();
  repo.write(".gitignore", "ignored/\n*.log\n").write("src/a.c", "int a;\n").commit("base");
  // Tracked although ignored.
  repo.write("ignored/kept.txt", "k\n").write("kept.log", "k\n");
  repo.git({"add", "-f", "--", "ignored/kept.txt", "kept.log"});
  repo.git({"commit", "-m", "forced"});
  repo.write("ignored/other.txt", "o\n").write("other.log", "o\n").write("new.txt", "n\n");
  // Another repository inside the worktree.
  auto nested = testing::RepoBuilder::init(root / "nested");
  nested.commit_file("inner.txt", "i\n", "inner");

  std::vector<std::string> git_files;
  std::istringstream listed(repo.git({"ls-files", "-z", "--cached", "--others", "--exclude-standard"}));
  for (std::string path; std::getline(listed, path, '\0');) {
    // git names the other repository's folder ("nested/"): no file to open.
    if (!path.ends_with('/')) git_files.push_back(path);
  }
  std::sort(git_files.begin(), git_files.end());
  EXPECT_EQ(collect_workspace_files(root), git_files);
}

}  // namespace
}  // namespace quaverlin::session_workspace
