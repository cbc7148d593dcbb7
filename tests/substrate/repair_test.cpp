#include "substrate/worktree/repair.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "environment/repository.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/materialize.hpp"
#include "support/small_stack.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using environment::GitPtr;

// A commit of the session's with one file for each of `names` (which may
// hold backslashes, as a system that separates folders with them writes),
// as a checkpoint on the session's line; answers it.
std::string commit_with_names(const SubstrateProject& project, const std::string& sid,
                              const std::vector<std::string>& names) {
  auto repo = environment::open_repository(project.bare).value();
  git_oid blob{};
  git_blob_create_from_buffer(&blob, repo.get(), "content", 7);
  git_treebuilder* tb = nullptr;
  git_treebuilder_new(&tb, repo.get(), nullptr);
  GitPtr<git_treebuilder> builder(tb);
  for (const auto& name : names) git_treebuilder_insert(nullptr, tb, name.c_str(), &blob, GIT_FILEMODE_BLOB);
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

// On this system a backslash is a byte of a file's name, which the capture
// records as it finds it: building the worktree again, or opening it where
// it stands, keeps the checkpoint and the file's name as they are.
TEST(WorktreeRepair, ABackslashInAFileNameOfTheSessionsIsKept) {
  SubstrateProject project;
  const std::string sid = project.create_session("d0d0d0d0-0000-4000-8000-000000000000");
  const fs::path wt = project.worktree(sid);
  write_file(wt / "dir\\file.txt", "mine\n");
  write_file(wt / "dir" / "other.txt", "other\n");
  checkpoint::CheckpointRequest request;
  request.worktree = wt;
  request.session_id = "d0d0d0d0-0000-4000-8000-000000000000";
  request.title = "backslash";
  const std::string saved = checkpoint::substrate_create_checkpoint(request).value().id;
  const std::string listed =
      std::string("README.md") + '\0' + "dir/other.txt" + '\0' + "dir\\file.txt" + '\0' + "src/main.c" + '\0';
  ASSERT_EQ(project.git({"ls-tree", "-r", "-z", "--name-only", saved}), listed);

  auto reopened = worktree::ensure_session_worktree(project.bare, project.home, sid);
  ASSERT_TRUE(reopened) << reopened.error().message;
  ASSERT_TRUE(worktree::remove_session_worktree(project.bare, project.home, sid));
  auto rebuilt = worktree::ensure_session_worktree(project.bare, project.home, sid);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;

  EXPECT_EQ(project.git({"rev-parse", line_ref_name(sid, sid)}), saved + "\n");
  EXPECT_EQ(project.git({"ls-tree", "-r", "-z", "--name-only", line_ref_name(sid, sid)}), listed);
  EXPECT_EQ(read_file(*rebuilt / "dir\\file.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(*rebuilt / "dir" / "file.txt"));
  for (const auto& entry : fs::directory_iterator(wt.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".stale-"), std::string::npos) << entry.path();
  }
}

// Where the repair runs, a name becomes a nested path only when that path
// is a place of its own: a tree whose split names would land on another
// entry (which the index would drop) or on an unsafe name keeps its names.
TEST(WorktreeRepair, ATreeWhoseNamesDoNotSplitIntoPathsOfTheirOwnIsKept) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string rewritten;  // the rewritten tree's files; empty: kept
  };
  const std::vector<Case> cases = {
      {"nested paths", {"src\\util\\a.txt", "top.txt"}, "src/util/a.txt\ntop.txt\n"},
      {"a file where a folder would be", {"a", "a\\b"}, ""},
      {"a parent folder", {"..\\x"}, ""},
      {"an empty name", {"a\\\\b"}, ""},
      {"a name for git's folder", {".git\\config"}, ""},
  };
  SubstrateProject project;
  const std::string sid = project.create_session("d1d1d1d1-0000-4000-8000-000000000000");
  auto repo = environment::open_repository(project.bare).value();
  const std::string start = project.git({"rev-parse", line_ref_name(sid, sid)}).substr(0, 40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    project.git({"update-ref", line_ref_name(sid, sid), start});
    const std::string id = commit_with_names(project, sid, c.names);
    git_oid oid{};
    ASSERT_EQ(git_oid_fromstr(&oid, id.c_str()), 0);
    worktree::RewriteMemo memo;
    auto rewritten = worktree::rewrite_commit_portable_paths(repo.get(), oid, memo);
    ASSERT_TRUE(rewritten);
    const std::string out = environment::oid_hex(*rewritten);
    if (c.rewritten.empty()) {
      EXPECT_EQ(out, id);
    } else {
      EXPECT_NE(out, id);
      EXPECT_EQ(project.git({"ls-tree", "-r", "--name-only", out}), c.rewritten);
    }
  }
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
