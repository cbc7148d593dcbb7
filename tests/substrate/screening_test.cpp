// Names and paths from git trees never reach outside the worktree or the
// session-state folder.
#include <gtest/gtest.h>

#include "environment/repository.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/checkout.hpp"
#include "substrate/worktree/restore.hpp"
#include "substrate/zorv/payload_tree.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using environment::GitPtr;

// Two checks are compared: one for entries checked out into a worktree, one for entries of a
// payload tree. The payload check is the stricter, as the colon and backslash cases at the end
// show.
TEST(TreeScreening, RefusesNamesThatLeaveTheFolder) {
  // Every spelling a file system folds onto ".git", as git refuses them:
  // trailing dots and spaces and streams (NTFS), the short name, ignorable
  // code points and case (HFS+).
  const std::string unsafe[] = {"",
                                ".",
                                "..",
                                ".git",
                                ".GIT",
                                ".git.",
                                ".Git . ",
                                ".git::$INDEX_ALLOCATION",
                                ".git:stream",
                                "git~1",
                                "GIT~2",
                                "git~1.",
                                ".g\xe2\x80\x8cit",
                                "\xef\xbb\xbf.GIT",
                                ".gi\xe2\x81\xaft",
                                "a/b",
                                std::string("a\0b", 3)};
  // Both checks must refuse every spelling. The last name is built with an explicit length, since
  // a plain literal would end at its NUL byte and test only "a".
  for (const auto& name : unsafe) {
    EXPECT_FALSE(worktree::is_safe_tree_entry_name(name)) << name;
    EXPECT_FALSE(zorv::is_plain_entry_name(name)) << name;
  }
  // Near misses that must stay usable, so the check cannot simply refuse a ".git" prefix or any
  // "git~" number. The last one holds U+200B, which HFS+ does not ignore, unlike the U+200C
  // refused above.
  for (const char* name : {".gitignore", ".gitmodules", ".github", "git~5", "git", "...", ".g\xe2\x80\x8bit"}) {
    EXPECT_TRUE(worktree::is_safe_tree_entry_name(name)) << name;
  }
  // A colon inside an ordinary name is accepted for a worktree but refused for a payload.
  EXPECT_TRUE(worktree::is_safe_tree_entry_name("a:b"));
  EXPECT_FALSE(zorv::is_plain_entry_name("a:b"));
  EXPECT_FALSE(zorv::is_plain_entry_name("a\\b"));
  EXPECT_TRUE(zorv::is_plain_entry_name("0001.cast"));
}

TEST(TreeScreening, ARestoreNeverWritesThroughASymbolicLink) {
  SubstrateProject project;
  const std::string sid = project.create_session("9a9a9a9a-0000-4000-8000-000000000000");
  const fs::path wt = project.worktree(sid);
  write_file(wt / "dir/file.txt", "tracked");
  checkpoint::CheckpointRequest request;
  request.worktree = wt;
  request.session_id = sid;
  request.title = "with dir";
  const std::string saved = checkpoint::substrate_create_checkpoint(request).value().id;
  // The folder is replaced by a link to somewhere else.
  fs::remove_all(wt / "dir");
  // The link's target must exist: a restore that followed the link could then write file.txt
  // there, and the check below would see it.
  const fs::path outside = project.temp / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, wt / "dir");
  ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project.bare, project.home, sid, saved));
  EXPECT_FALSE(fs::exists(outside / "file.txt"));
  // symlink_status looks at the link itself. Without this check, the read below could not tell a
  // real folder from a link leading to the same bytes.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(wt / "dir")));
  EXPECT_EQ(read_file(wt / "dir/file.txt"), "tracked");
}

TEST(TreeScreening, PayloadTreesAreWrittenByPlainNamesOnly) {
  SubstrateProject project;
  auto repo = environment::open_repository(project.bare).value();
  git_oid blob{};
  ASSERT_EQ(git_blob_create_from_buffer(&blob, repo.get(), "x", 1), 0);
  git_treebuilder* tb = nullptr;
  ASSERT_EQ(git_treebuilder_new(&tb, repo.get(), nullptr), 0);
  // The builder is owned from here on; the raw pointer stays valid for the calls below.
  GitPtr<git_treebuilder> builder(tb);
  // One blob serves all three entries, as only their names matter.
  git_treebuilder_insert(nullptr, tb, "scrollback", &blob, GIT_FILEMODE_BLOB);
  git_treebuilder_insert(nullptr, tb, "a:b", &blob, GIT_FILEMODE_BLOB);
  git_treebuilder_insert(nullptr, tb, "back\\slash", &blob, GIT_FILEMODE_BLOB);
  git_oid tree_id{};
  ASSERT_EQ(git_treebuilder_write(&tree_id, tb), 0);
  git_tree* tree = nullptr;
  ASSERT_EQ(git_tree_lookup(&tree, repo.get(), &tree_id), 0);
  GitPtr<git_tree> owned(tree);
  const fs::path target = project.temp / "state";
  fs::create_directories(target);
  // The link dangles, so a write that followed it would create "elsewhere", which must still be
  // absent afterwards.
  fs::create_symlink(project.temp / "elsewhere", target / "scrollback");
  // The call succeeds even though two entries are refused: bad names are skipped and the good one
  // is still written.
  ASSERT_TRUE(zorv::materialize_payload_tree(repo.get(), tree, target));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target / "scrollback")));
  EXPECT_EQ(read_file(target / "scrollback"), "x");
  EXPECT_FALSE(fs::exists(project.temp / "elsewhere"));
  EXPECT_FALSE(fs::exists(target / "a:b"));
  EXPECT_FALSE(fs::exists(target / "back\\slash"));
}

}  // namespace
}  // namespace quaverlin::substrate::testing
