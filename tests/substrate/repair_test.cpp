#include "substrate/worktree/repair.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "environment/repository.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/materialize.hpp"
#include "support/small_stack.hpp"

namespace quaverlin::substrate::testing {
namespace {

using environment::GitPtr;

// A checkpoint written on a system whose paths use backslashes.
std::string commit_with_backslash_name(const SubstrateProject& project, const std::string& sid) {
  auto repo = environment::open_repository(project.bare).value();
  git_oid blob{};
  git_blob_create_from_buffer(&blob, repo.get(), "content", 7);
  git_treebuilder* tb = nullptr;
  git_treebuilder_new(&tb, repo.get(), nullptr);
  GitPtr<git_treebuilder> builder(tb);
  git_treebuilder_insert(nullptr, tb, "src\\util\\a.txt", &blob, GIT_FILEMODE_BLOB);
  git_oid tree_id{};
  git_treebuilder_write(&tree_id, tb);
  git_tree* tree = nullptr;
  git_tree_lookup(&tree, repo.get(), &tree_id);
  GitPtr<git_tree> owned_tree(tree);
  const git_oid tip = *peel_ref_name(repo.get(), line_ref_name(sid, sid));
  git_commit* parent = nullptr;
  git_commit_lookup(&parent, repo.get(), &tip);
  GitPtr<git_commit> owned_parent(parent);
  auto signature = substrate_signature();
  const git_commit* parents[] = {parent};
  git_oid commit{};
  git_commit_create(&commit, repo.get(), nullptr, signature.get(), signature.get(), nullptr,
                    "from elsewhere\n\nQuaverlin-Kind: manual\n", tree, 1, parents);
  git_reference* ref = nullptr;
  git_reference_create(&ref, repo.get(), line_ref_name(sid, sid).c_str(), &commit, 1, "test");
  git_reference_free(ref);
  git_reference_create(&ref, repo.get(), payload_ref_name(sid, environment::oid_hex(commit)).c_str(), &tip, 1, "test");
  git_reference_free(ref);
  return environment::oid_hex(commit);
}

TEST(WorktreeRepair, BackslashNamesBecomeNestedPathsBeforeTheWorktreeIsBuilt) {
  SubstrateProject project;
  const std::string sid = project.create_session("d0d0d0d0-0000-4000-8000-000000000000");
  const std::string old = commit_with_backslash_name(project, sid);
  auto wt = worktree::ensure_session_worktree(project.bare, project.home, sid);
  ASSERT_TRUE(wt) << wt.error().message;
  EXPECT_EQ(read_file(*wt / "src/util/a.txt"), "content");
  const std::string tip = project.git({"rev-parse", line_ref_name(sid, sid)}).substr(0, 40);
  EXPECT_NE(tip, old);
  EXPECT_EQ(project.git({"ls-tree", "-r", "--name-only", tip}), "src/util/a.txt\n");
  EXPECT_EQ(project.git({"rev-parse", payload_ref_name(sid, tip)}), project.git({"rev-parse", payload_ref_name(sid, old)}));
  auto repo = environment::open_repository(project.bare).value();
  EXPECT_EQ(worktree::repair_session_tree_paths(repo.get(), sid).value(), 0u);
}

// The checks walk the whole line, which holds as many checkpoints as the
// session took: run on a thread with a small stack, a line far longer than
// that stack could hold frames for is walked all the same.
TEST(WorktreeRepair, ALineOfThousandsOfCheckpointsIsWalkedWithoutRecursion) {
  SubstrateProject project;
  const std::string sid = project.create_session("e0e0e0e0-0000-4000-8000-000000000000");
  auto repo = environment::open_repository(project.bare).value();
  git_oid tip = *peel_ref_name(repo.get(), line_ref_name(sid, sid));
  auto signature = substrate_signature();
  for (int i = 0; i < 6000; ++i) {
    git_commit* parent = nullptr;
    ASSERT_EQ(git_commit_lookup(&parent, repo.get(), &tip), 0);
    GitPtr<git_commit> owned(parent);
    git_tree* tree = nullptr;
    ASSERT_EQ(git_commit_tree(&tree, parent), 0);
    GitPtr<git_tree> owned_tree(tree);
    const std::string message = "turn " + std::to_string(i) + "\n\nQuaverlin-Kind: auto\n";
    const git_commit* parents[] = {parent};
    ASSERT_EQ(git_commit_create(&tip, repo.get(), nullptr, signature.get(), signature.get(), nullptr, message.c_str(),
                                tree, 1, parents),
              0);
  }
  git_reference* ref = nullptr;
  ASSERT_EQ(git_reference_create(&ref, repo.get(), line_ref_name(sid, sid).c_str(), &tip, 1, "test"), 0);
  git_reference_free(ref);

  std::optional<std::size_t> moved;
  quaverlin::testing::run_with_small_stack([&] {
    if (auto repaired = worktree::repair_session_tree_paths(repo.get(), sid)) moved = *repaired;
  });
  EXPECT_EQ(moved, std::optional<std::size_t>(0));
}

}  // namespace
}  // namespace quaverlin::substrate::testing

namespace quaverlin::substrate::testing {
namespace {

// A creation that stopped after the worktree was added on its temporary
// branch leaves a registration whose HEAD still names that branch; the next
// materialisation sweeps it, and only it.
TEST(WorktreeRepair, StaleTempBranchRegistrationsAreSweptBeforeTheWorktreeIsBuilt) {
  SubstrateProject project;
  const std::string sid = project.create_session("9c1d7e44-0b8f-4f6a-9e31-2a5b6c7d8e9f");
  ASSERT_TRUE(worktree::remove_session_worktree(project.bare, project.home, sid));
  const auto admins = project.bare / "worktrees";
  std::filesystem::create_directories(admins / (sid + "1"));
  write_file(admins / (sid + "1") / "HEAD", "ref: refs/heads/quaverlin-substrate-worktree/" + sid + "\n");
  std::filesystem::create_directories(admins / "other");
  write_file(admins / "other" / "HEAD", "ref: refs/heads/quaverlin-substrate-worktree/someone-else\n");

  auto removed = worktree::remove_stale_temp_worktree_admins(project.bare, "nobody");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0U);
  auto rebuilt = worktree::ensure_session_worktree(project.bare, project.home, sid);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  EXPECT_FALSE(std::filesystem::exists(admins / (sid + "1")));
  EXPECT_TRUE(std::filesystem::exists(admins / "other" / "HEAD"));
  EXPECT_TRUE(std::filesystem::exists(*rebuilt / "README.md"));
  std::filesystem::remove_all(admins / "other");
  project.expect_fsck_clean();
}

}  // namespace
}  // namespace quaverlin::substrate::testing
