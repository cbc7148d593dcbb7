// A capture records what `git add -A` would record under the repository's
// own settings, and a restore gives back the staging git would have.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "environment/repository.hpp"
#include "substrate/stage_worktree.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/restore.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;

// The mode the captured tree holds `path` with.
unsigned captured_mode(const fs::path& worktree, const char* path) {
  auto repo = environment::open_repository(worktree);
  EXPECT_TRUE(repo);
  if (!repo) return 0;
  auto captured = capture_worktree_tree(repo->get());
  EXPECT_TRUE(captured) << captured.error();
  if (!captured) return 0;
  git_tree* raw_tree = nullptr;
  if (git_tree_lookup(&raw_tree, repo->get(), &captured->tree) != 0) return 0;
  environment::GitPtr<git_tree> tree(raw_tree);
  git_tree_entry* raw_entry = nullptr;
  if (git_tree_entry_bypath(&raw_entry, tree.get(), path) != 0) return 0;
  environment::GitPtr<git_tree_entry> entry(raw_entry);
  return static_cast<unsigned>(git_tree_entry_filemode(entry.get()));
}

void add_permission(const fs::path& file, fs::perms perms, bool add) {
  fs::permissions(file, perms, add ? fs::perm_options::add : fs::perm_options::remove);
}

// With core.fileMode false the executable bit on disk says nothing: an
// entry keeps the mode it has, and a new file is recorded 100644.
TEST(CaptureFollowsGitSettings, ModesFollowCoreFileMode) {
  struct Case {
    const char* name;
    const char* file_mode;  // core.fileMode
    const char* path;
    bool executable_in_head;
    bool tracked;  // HEAD holds the file
    bool executable_on_disk;
    bool edited;
    unsigned expected;
  };
  const Case cases[] = {
      {"made executable and edited", "false", "t.sh", false, true, true, true, GIT_FILEMODE_BLOB},
      {"made executable only", "false", "t.sh", false, true, true, false, GIT_FILEMODE_BLOB},
      {"made plain and edited", "false", "t.sh", true, true, false, true, GIT_FILEMODE_BLOB_EXECUTABLE},
      {"a new executable file", "false", "new.sh", false, false, true, true, GIT_FILEMODE_BLOB},
      {"made executable and edited, modes trusted", "true", "t.sh", false, true, true, true,
       GIT_FILEMODE_BLOB_EXECUTABLE},
  };
  for (const auto& c : cases) {
    // Changed before the first capture (which reads every file), and after
    // one (which reads only what changed).
    for (const bool captured_before : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (captured_before ? ", after a capture" : ", first capture"));
      TempDir temp;
      auto builder = RepoBuilder::init(temp.path() / "w");
      builder.write("keep.txt", "keep\n");
      if (c.tracked) {
        builder.write(c.path, "one\n");
        add_permission(builder.path() / c.path, fs::perms::owner_exec, c.executable_in_head);
      }
      builder.commit("files");
      builder.set_config("core.fileMode", c.file_mode);
      if (captured_before) {
        ASSERT_NE(captured_mode(builder.path(), "keep.txt"), 0U);
      }
      if (!c.tracked || c.edited) builder.write(c.path, "two\n");
      add_permission(builder.path() / c.path, fs::perms::owner_exec, c.executable_on_disk);
      EXPECT_EQ(captured_mode(builder.path(), c.path), c.expected);
    }
  }
}

// A file marked intent-to-add (`git add -N`) has nothing staged yet: the
// staging a checkpoint keeps leaves it out, as git's own tree of that index
// does, so a restore stages no empty file in its place.
TEST(CaptureFollowsGitSettings, AnIntentToAddFileIsNotStagedByARestore) {
  SubstrateProject project;
  const std::string sid = project.create_session("00000000-aaaa-bbbb-cccc-00000000000a");
  const fs::path wt = project.worktree(sid);
  write_file(wt / "n.txt", "new\n");
  run_git(wt, {"add", "-N", "--", "n.txt"});
  const std::string saved = project.save_checkpoint(sid, "one\n");
  project.save_checkpoint(sid, "two\n");
  ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project.bare, project.home, sid, saved));
  EXPECT_EQ(run_git(wt, {"ls-files", "--stage", "--", "n.txt"}), "");
  EXPECT_EQ(read_file(wt / "n.txt"), "new\n");
}

}  // namespace
}  // namespace quaverlin::substrate::testing
