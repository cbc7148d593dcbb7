// Every change of a worktree in one answer over the web remote: the files
// the status lists with their patches, checked against each file's own diff
// and against `git diff HEAD --numstat` with the untracked files added with
// intent to add (in a copy of the index, so the worktree's stays as it was).

#include <gtest/gtest.h>

#include <map>

#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "platform/process.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

using project_commands::text;
using web_remote::json_string;

std::string git(const std::filesystem::path& cwd, std::vector<std::string> args,
                std::map<std::string, std::string> env = {}) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = std::move(args);
  spec.cwd = cwd;
  spec.env = std::move(env);
  auto run = platform::run_process(spec);
  if (!run || !run->success()) throw std::runtime_error("git failed in " + cwd.string());
  return run->stdout_text;
}

// git's numstat of the worktree against HEAD, untracked files intent-to-add:
// path to "additions deletions" ("- -" binary), a moved file under its new
// path, paired as git pairs it.
std::map<std::string, std::string> git_numstat(const std::filesystem::path& worktree) {
  const std::filesystem::path index = worktree.parent_path() / "numstat.index";
  const std::string git_dir = git(worktree, {"rev-parse", "--absolute-git-dir"});
  std::filesystem::copy_file(std::filesystem::path(git_dir.substr(0, git_dir.size() - 1)) / "index", index,
                             std::filesystem::copy_options::overwrite_existing);
  const std::map<std::string, std::string> env{{"GIT_INDEX_FILE", index.string()}};
  git(worktree, {"add", "-N", "--", "."}, env);
  std::map<std::string, std::string> out;
  const std::string numstat = git(worktree, {"diff", "HEAD", "--numstat", "-M", "-z"}, env);
  std::string_view rest = numstat;
  const auto next = [&](char end) {
    const auto at = rest.find(end);
    std::string piece(rest.substr(0, at));
    rest.remove_prefix(at + 1);
    return piece;
  };
  while (!rest.empty()) {
    const std::string additions = next('\t'), deletions = next('\t');
    std::string path = next('\0');
    if (path.empty()) {  // a move: its old path, then its new one
      next('\0');
      path = next('\0');
    }
    out[path] = additions + " " + deletions;
  }
  return out;
}

TEST(WorkspaceChanges, EveryChangedFileWithItsPatchInOneAnswer) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  CheckpointRemote fx([&](testing::RepoBuilder& repo) {
    repo.commit_file("keep.txt", "one\ntwo\nthree\n", "keep");
    repo.commit_file("gone.txt", "bye\n", "gone");
    repo.commit_file("old_name.txt", "a\nb\nc\nd\ne\n", "to rename");
    repo.commit_file("logo.png", png, "logo");
    // Enough edited files that several threads share them.
    for (int i = 0; i < 150; ++i) repo.write("many/f" + std::to_string(i) + ".txt", "a\nb\nc\n");
    repo.commit("many");
  });
  for (int i = 0; i < 150; ++i) fx.write("many/f" + std::to_string(i) + ".txt", "a\nB" + std::to_string(i) + "\nc\n");
  fx.write("keep.txt", "one\n2\nthree\nfour\n");
  std::filesystem::remove(fx.worktree / "gone.txt");
  git(fx.worktree, {"mv", "old_name.txt", "new_name.txt"});
  fx.write("staged.txt", "staged\n");
  git(fx.worktree, {"add", "staged.txt"});
  fx.write("docs/fresh.md", "# fresh\n\nnew\n");
  fx.write("logo.png", png + std::string("\0more", 5));
  const std::string index_before = git(fx.worktree, {"ls-files", "--stage"});

  const auto unified = [](const std::string& path) {
    return CheckpointRemote::request("get_workspace_diff",
                                     R"("file_path":)" + json_string(path) + R"(,"mode":"unified")");
  };
  auto r = fx.steps({CheckpointRemote::request("get_workspace_changes"), CheckpointRemote::request("get_workspace_status"),
                     unified("keep.txt"), unified("gone.txt"), unified("staged.txt"), unified("docs/fresh.md"),
                     unified("many/f0.txt"), unified("many/f149.txt")});
  const auto& changes = result_of(r[0]);
  const auto& status = result_of(r[1]);
  EXPECT_EQ(changes.find("changeCount")->as_unsigned(), status.find("changeCount")->as_unsigned());
  const auto& listed = status.find("changedFiles")->as_array();
  const auto& files = changes.find("changedFiles")->as_array();
  ASSERT_EQ(files.size(), listed.size()) << text(changes);

  const auto git_counts = git_numstat(fx.worktree);
  std::map<std::string, std::string> statuses;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    const std::string path = f.find("path")->as_string();
    // The status's order and words.
    EXPECT_EQ(path, listed[i].find("path")->as_string());
    EXPECT_EQ(f.find("status")->as_string(), listed[i].find("status")->as_string());
    if (!path.starts_with("many/")) statuses[path] = f.find("status")->as_string();
    const std::string& git_key = path;
    const bool binary = f.find("isBinary")->as_bool();
    const std::string counts = binary ? "- -"
                                      : std::to_string(f.find("additions")->as_unsigned()) + " " +
                                            std::to_string(f.find("deletions")->as_unsigned());
    ASSERT_TRUE(git_counts.contains(git_key)) << git_key << " in " << text(changes);
    EXPECT_EQ(counts, git_counts.at(git_key)) << git_key;
    if (binary) {
      EXPECT_EQ(f.find("diff")->as_string(), "") << path;
    }
  }
  EXPECT_EQ(git_counts.size(), files.size());
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"keep.txt", "modified"},
                                                            {"gone.txt", "deleted"},
                                                            {"new_name.txt", "renamed"},
                                                            {"staged.txt", "added"},
                                                            {"docs/fresh.md", "untracked"},
                                                            {"logo.png", "modified"}}));
  for (const auto& f : files) {
    const auto* old_path = f.find("oldPath");
    EXPECT_EQ(old_path ? old_path->as_string() : "", f.find("path")->as_string() == "new_name.txt" ? "old_name.txt" : "");
  }
  // Each text file's patch is the one its own diff gives.
  for (std::size_t k = 2; k < r.size(); ++k) {
    const auto& own = result_of(r[k]);
    const std::string path = own.find("path")->as_string();
    bool found = false;
    for (const auto& f : files) {
      if (f.find("path")->as_string() != path) continue;
      found = true;
      EXPECT_EQ(f.find("diff")->as_string(), own.find("diff")->as_string()) << path;
    }
    EXPECT_TRUE(found) << path;
  }
  // Reading changed nothing of the worktree's index.
  EXPECT_EQ(git(fx.worktree, {"ls-files", "--stage"}), index_before);
}

// A file too large to patch in the whole tree's answer is listed without
// its patch (the pane asks for the file's own diff when it is opened); the
// others keep theirs.
TEST(WorkspaceChanges, AFileTooLargeToPatchIsListedWithoutItsPatch) {
  CheckpointRemote fx([](testing::RepoBuilder& repo) { repo.commit_file("keep.txt", "one\n", "keep"); });
  fx.write("keep.txt", "two\n");
  std::string log;
  while (log.size() <= 5 * 1024 * 1024) log += "a line of a log that no one ignored\n";
  fx.write("build.log", log);
  const auto replies = fx.steps({CheckpointRemote::request("get_workspace_changes")});
  const auto& changes = result_of(replies[0]);
  std::map<std::string, bool> patched;
  for (const auto& f : changes.find("changedFiles")->as_array()) {
    patched[f.find("path")->as_string()] = f.find("diff") != nullptr;
  }
  EXPECT_EQ(patched, (std::map<std::string, bool>{{"build.log", false}, {"keep.txt", true}})) << text(changes);
}

TEST(WorkspaceChanges, AnUnknownSessionIsNotFoundAndACleanWorktreeHasNoChanges) {
  CheckpointRemote fx;
  auto r = fx.steps({CheckpointRemote::request("get_workspace_changes"),
                     R"({"op":"request","conn":"a","command":"get_workspace_changes","params":{"session_id":"nope"}})"});
  EXPECT_TRUE(result_of(r[0]).find("changedFiles")->as_array().empty()) << text(result_of(r[0]));
  EXPECT_NE(error_of(r[1]).find("ot found"), std::string::npos) << error_of(r[1]);
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands
