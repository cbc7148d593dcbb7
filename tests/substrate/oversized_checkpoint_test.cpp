// The hosting size limit of a checkpoint: a file of exactly 100 MiB goes in,
// a larger one is refused, and the refusal holds on every later checkpoint
// until the file shrinks or goes, though only the files staged anew are
// looked at.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "environment/copied_files.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/guard_hook.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/wip.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSessionId = "6b1c2d3e-4f50-4a61-8b72-9c8d7e6f5a4b";

// A file of `size` bytes that takes no room on disk.
void sparse_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

Result<checkpoint::SessionCheckpointRow> save(const fs::path& worktree, const std::string& title) {
  checkpoint::CheckpointRequest request;
  request.worktree = worktree;
  request.session_id = std::string(kSessionId);
  request.title = title;
  return checkpoint::substrate_create_checkpoint(request);
}

TEST(OversizedCheckpoint, RefusedUntilTheFileShrinksAndTheLimitItselfPasses) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  const fs::path worktree = project.worktree(sid);
  sparse_file(worktree / "data/exact.bin", kProviderBlobLimit);
  sparse_file(worktree / "data/big.bin", kProviderBlobLimit + 1);
  sparse_file(worktree / "bigger.bin", kProviderBlobLimit + 3 * 1048576);
  const std::string refusal =
      "Invalid operation: Cannot save checkpoint because it contains file(s) larger than the 100 MiB Git provider limit: "
      "bigger.bin (103 MiB), data/big.bin (100 MiB)";
  auto first = save(worktree, "first");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), refusal);
  // Nothing changed on disk: the files the last capture kept are refused again.
  write_file(worktree / "small.txt", "a small change\n");
  auto again = save(worktree, "again");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), refusal);
  // One shrinks to the limit, one goes: the checkpoint is made with both.
  sparse_file(worktree / "bigger.bin", kProviderBlobLimit);
  fs::remove(worktree / "data/big.bin");
  auto made = save(worktree, "made");
  ASSERT_TRUE(made) << made.error().display();
  const std::string tree = project.git({"ls-tree", "-r", "--name-only", made->id});
  EXPECT_NE(tree.find("data/exact.bin"), std::string::npos) << tree;
  EXPECT_NE(tree.find("bigger.bin"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("data/big.bin"), std::string::npos) << tree;
  // Growing past the limit after a checkpoint is refused too.
  sparse_file(worktree / "data/exact.bin", kProviderBlobLimit + 1);
  auto grown = save(worktree, "grown");
  ASSERT_FALSE(grown);
  EXPECT_NE(grown.error().display().find("data/exact.bin (100 MiB)"), std::string::npos) << grown.error().display();
}

// A copy the program placed (a local database grown past the limit) is in
// no checkpoint, so it refuses none.
TEST(OversizedCheckpoint, ACopyPastTheLimitRefusesNothing) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  const fs::path worktree = project.worktree(sid);
  sparse_file(worktree / "data/dev.db", kProviderBlobLimit + 1);
  ASSERT_TRUE(environment::record_copied_file(worktree, "data/dev.db"));
  write_file(worktree / "notes.txt", "work\n");
  auto made = save(worktree, "made");
  ASSERT_TRUE(made) << made.error().display();
  const std::string tree = project.git({"ls-tree", "-r", "--name-only", made->id});
  EXPECT_NE(tree.find("notes.txt"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("dev.db"), std::string::npos) << tree;
}

// A file past the limit is refused from its size: the checkpoint neither
// reads it nor stores it. A WIP capture, which keeps every byte for its
// restore, stores it.
TEST(OversizedCheckpoint, ARefusedFileIsNotStoredAndAWipCaptureKeepsIt) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  const fs::path worktree = project.worktree(sid);
  sparse_file(worktree / "big.bin", kProviderBlobLimit + 1);
  const std::string blob = project.git({"hash-object", "--", (worktree / "big.bin").string()}).substr(0, 40);
  auto refused = save(worktree, "refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Invalid operation: Cannot save checkpoint because it contains file(s) larger than the 100 MiB Git "
            "provider limit: big.bin (100 MiB)");
  EXPECT_ANY_THROW(project.git({"cat-file", "-e", blob})) << "the refused file was stored";

  auto wip = worktree::capture_session_wip(project.home, sid, std::nullopt, std::nullopt);
  ASSERT_TRUE(wip && *wip);
  EXPECT_EQ(project.git({"rev-parse", (*wip)->commit_hex + ":big.bin"}), blob + "\n");
  EXPECT_EQ(project.git({"cat-file", "-s", blob}), std::to_string(kProviderBlobLimit + 1) + "\n");
  project.expect_fsck_clean();
}

}  // namespace
}  // namespace quaverlin::substrate::testing
