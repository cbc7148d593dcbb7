// While a tool the program runs in a worktree is at work, captures keep its
// reach as the last capture left it; once it has ended they take the
// worktree as it is.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "substrate/checkpoint/tool_run_reach.hpp"
#include "substrate/stage_worktree.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using quaverlin::testing::RepoBuilder;
using quaverlin::testing::run_git;
using quaverlin::testing::TempDir;

// The files of a capture taken now, with their blob ids.
std::string captured_files(const fs::path& worktree) {
  auto repo = environment::open_repository(worktree);
  if (!repo) throw std::runtime_error(repo.error().display());
  auto captured = capture_worktree_tree(repo->get());
  if (!captured) throw std::runtime_error(captured.error());
  return run_git(worktree, {"ls-tree", "-r", "--end-of-options", environment::oid_hex(captured->tree)});
}

bool in_skills_folder(std::string_view path) { return path == "skills-lock.json" || path.starts_with(".agents/"); }

TEST(ToolRunReach, CapturesWhileTheToolRunsKeepItsReachAsItWas) {
  TempDir temp;
  auto repo = RepoBuilder::init(temp / "w");
  repo.write("skills-lock.json", "one\n");
  repo.write(".agents/skills/bar/SKILL.md", "bar\n");
  repo.write("README.md", "hello\n");
  repo.commit("skills");
  const std::string committed = captured_files(temp / "w");
  // The run knows the worktree by another name.
  fs::create_directory_symlink(temp / "w", temp / "link");

  std::optional<checkpoint::ToolRunInWorktree> running;
  running.emplace(temp / "link", in_skills_folder);
  repo.write(".agents/skills/foo/SKILL.md", "foo\n");
  repo.write("skills-lock.json", "two\n");
  EXPECT_EQ(captured_files(temp / "w"), committed);
  // Work outside its reach is captured meanwhile.
  repo.write("work.txt", "work\n");
  const std::string during = captured_files(temp / "w");
  EXPECT_NE(during.find("\twork.txt\n"), std::string::npos);
  EXPECT_EQ(during.find(".agents/skills/foo"), std::string::npos);

  running.reset();
  const std::string after = captured_files(temp / "w");
  EXPECT_NE(after.find("\t.agents/skills/foo/SKILL.md\n"), std::string::npos);
  const std::string lock = run_git(temp / "w", {"hash-object", "--", "skills-lock.json"});
  EXPECT_NE(after.find(lock.substr(0, lock.find('\n')) + "\tskills-lock.json\n"), std::string::npos);
}

}  // namespace
}  // namespace quaverlin::substrate::testing
