/*
 * Checks how a session worktree's changes are listed, counted and judged publishable. Each test
 * opens a fresh SubstrateProject, creates a session and writes straight into its worktree, then
 * compares the status, as JSON text, with the exact list expected. Entries are expected in byte
 * order of their paths, so a change of order fails a test as surely as a missing entry. Saving a
 * checkpoint is what moves files from untracked to known, and both tests rely on that step.
 */
#include "substrate/workspace/workspace_status.hpp"

#include <gtest/gtest.h>

#include "environment/repository.hpp"
#include "records/record.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/substrate_fixture.hpp"

namespace quaverlin::substrate::testing {
namespace {

TEST(WorkspaceStatus, ListsEveryChangeDotZorvIncludedAndTellsPublishableWork) {
  SubstrateProject project;
  const std::string sid = project.create_session("abababab-0000-4000-8000-000000000000");
  const auto wt = project.worktree(sid);
  EXPECT_TRUE(workspace::is_zorv_path(".zorv"));
  EXPECT_TRUE(workspace::is_zorv_path(".zorv/logs/x"));
  // A shared prefix is not enough: the name must end there or go on with a slash, and it must
  // stand at the root of the worktree.
  EXPECT_FALSE(workspace::is_zorv_path(".zorvrc"));
  EXPECT_FALSE(workspace::is_zorv_path("docs/.zorv/x"));
  auto clean = workspace::substrate_worktree_status(wt, sid).value();
  EXPECT_EQ(clean.change_count, 0u);
  EXPECT_FALSE(clean.has_publishable_work);
  // What is under `.zorv` is the user's: it shows as git shows it.
  write_file(wt / ".zorv/state.json", "{}");
  write_file(wt / ".zorvrc", "x");
  write_file(wt / "README.md", "changed\n");
  auto changed = workspace::substrate_worktree_status(wt, sid).value();
  EXPECT_EQ(records::to_json(changed),
            "{\"changeCount\":3,\"hasPublishableWork\":false,\"changedFiles\":[{\"path\":\".zorv/state.json\",\"status\":\"untracked\"},"
            "{\"path\":\".zorvrc\",\"status\":\"untracked\"},{\"path\":\"README.md\",\"status\":\"modified\"}]}");
  // Three changed files alone left the flag false; once they are saved in a checkpoint it turns
  // true.
  checkpoint::CheckpointRequest request;
  request.worktree = wt;
  request.session_id = sid;
  request.title = "work";
  ASSERT_TRUE(checkpoint::substrate_create_checkpoint(request));
  EXPECT_TRUE(workspace::substrate_worktree_status(wt, sid).value().has_publishable_work);
}

// A file moved (edited a little or not) is one entry that says where it
// came from; a file gone beside an unlike new one, and a move into `.zorv`,
// stay a file gone and a file new.
TEST(WorkspaceStatus, AMovedFileIsListedOnceWithItsOldPath) {
  SubstrateProject project;
  const std::string sid = project.create_session("abababab-0000-4000-8000-000000000000");
  const auto wt = project.worktree(sid);
  const std::string code = "int main() {\n  int a = 1;\n  int b = 2;\n  return a + b;\n}\n";
  write_file(wt / "src/old.cpp", code);
  write_file(wt / "notes.md", "# Notes\n\nsome notes kept here\n");
  write_file(wt / "gone.txt", "nothing like the new file\n");
  write_file(wt / "keep/x.txt", "kept in the session's folder\n");
  // The four files must be in a checkpoint first: removing a file git has not recorded would leave
  // no deletion to list and no old path to pair.
  checkpoint::CheckpointRequest request;
  request.worktree = wt;
  request.session_id = sid;
  request.title = "files";
  ASSERT_TRUE(checkpoint::substrate_create_checkpoint(request));

  std::filesystem::remove(wt / "src/old.cpp");
  // One line added at the end leaves most of the content alike, so this still pairs with
  // src/old.cpp.
  write_file(wt / "src/new.cpp", code + "// moved\n");
  std::filesystem::create_directories(wt / "docs");
  std::filesystem::rename(wt / "notes.md", wt / "docs/notes.md");
  std::filesystem::remove(wt / "gone.txt");
  write_file(wt / "unrelated.txt", "0123456789\n");
  std::filesystem::create_directories(wt / ".zorv");
  // The content is unchanged here, so only the destination keeps the two halves from being paired
  // as a rename.
  std::filesystem::rename(wt / "keep/x.txt", wt / ".zorv/x.txt");

  auto status = workspace::substrate_worktree_status(wt, sid).value();
  EXPECT_EQ(records::to_json(status.changed_files),
            "[{\"path\":\".zorv/x.txt\",\"status\":\"untracked\"},"
            "{\"path\":\"docs/notes.md\",\"status\":\"renamed\",\"oldPath\":\"notes.md\"},"
            "{\"path\":\"gone.txt\",\"status\":\"deleted\"},"
            "{\"path\":\"keep/x.txt\",\"status\":\"deleted\"},"
            "{\"path\":\"src/new.cpp\",\"status\":\"renamed\",\"oldPath\":\"src/old.cpp\"},"
            "{\"path\":\"unrelated.txt\",\"status\":\"untracked\"}]");
  // Four moves or replacements and two renames' worth of files give two renamed, two deleted and
  // two untracked entries.
  EXPECT_EQ(status.change_count, 6u);
  // Every change but `.zorv/x.txt` is outside `.zorv`: each move counts once.
  auto repo = environment::open_repository(wt).value();
  auto repo_status = environment::get_repo_status(repo.get(), std::nullopt).value();
  // keep/x.txt still counts, as its deletion lies outside the folder: 6 - 1 = 5.
  EXPECT_EQ(workspace::count_changes_outside_zorv_dir(repo.get(), repo_status), 5u);
}

}  // namespace
}  // namespace quaverlin::substrate::testing
