// A capture holds what the status lists: no file the status shows is left
// out of a checkpoint, and no file it hides goes in.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "environment/repository.hpp"
#include "environment/status.hpp"
#include "substrate/stage_worktree.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using quaverlin::testing::RepoBuilder;
using quaverlin::testing::TempDir;

struct Case {
  const char* name;
  const char* gitignore;
  std::function<void(RepoBuilder&)> make;
  const char* path;
  // The mode the capture holds the path with; 0: neither listed nor held.
  unsigned mode;
};

TEST(CaptureMatchesStatus, WhatTheStatusListsTheCaptureHolds) {
  const auto link_to_folder = [](RepoBuilder& r) { fs::create_symlink("real", r.path() / "linkdir"); };
  const Case cases[] = {
      // Written by an agent (the program writes none of these into a worktree).
      {"agent configuration", "", [](RepoBuilder& r) { r.write("opencode.json", "{}\n"); }, "opencode.json",
       GIT_FILEMODE_BLOB},
      // git takes the link for a file, which a folder-only rule does not cover.
      {"link under a folder-only rule", "linkdir/\n", link_to_folder, "linkdir", GIT_FILEMODE_LINK},
      {"link under a rule for any kind", "linkdir\n", link_to_folder, "linkdir", 0},
      {"folder under a folder-only rule", "build/\n", [](RepoBuilder& r) { r.write("build/out.o", "o\n"); },
       "build/out.o", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    auto builder = RepoBuilder::init(temp.path() / "w");
    builder.write(".gitignore", c.gitignore).write("real/file.txt", "real\n");
    builder.commit("files");
    c.make(builder);
    auto repo = environment::open_repository(builder.path());
    ASSERT_TRUE(repo);

    const auto status = environment::get_repo_status(repo->get(), std::nullopt);
    ASSERT_TRUE(status);
    const bool listed = std::ranges::any_of(status->files, [&](const auto& f) { return f.path == c.path; });
    EXPECT_EQ(listed, c.mode != 0);

    auto captured = capture_worktree_tree(repo->get());
    ASSERT_TRUE(captured) << captured.error();
    git_tree* raw_tree = nullptr;
    ASSERT_EQ(git_tree_lookup(&raw_tree, repo->get(), &captured->tree), 0);
    environment::GitPtr<git_tree> tree(raw_tree);
    git_tree_entry* raw_entry = nullptr;
    const bool held = git_tree_entry_bypath(&raw_entry, tree.get(), c.path) == 0;
    environment::GitPtr<git_tree_entry> entry(raw_entry);
    EXPECT_EQ(held ? static_cast<unsigned>(git_tree_entry_filemode(entry.get())) : 0U, c.mode);
  }
}

}  // namespace
}  // namespace quaverlin::substrate::testing
