/*
 * Checks how a folder on disk is turned into a git tree inside a bare repository. The fixture
 * creates both, the tests fill the folder, and the resulting tree is listed with git itself, so
 * what is compared is what git sees and not what the snapshot code reports. The cases cover names
 * that are left out, file modes, links, submodule entries taken from a base commit, and files that
 * make the whole snapshot fail.
 */
#include "workspace_delta/folder_snapshot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::workspace_delta {
namespace {

namespace fs = std::filesystem;

class FolderSnapshotTest : public ::testing::Test {
 protected:
  // Git's configuration is isolated before the first git command, so that `init` already runs
  // under it. The folder is a sibling of the bare repository, which keeps the repository's own
  // files out of the snapshot.
  FolderSnapshotTest() {
    testing::isolate_git_configuration();
    testing::run_git(tmp_.path(), {"init", "-q", "--bare", bare().string()});
    fs::create_directories(folder());
  }
  [[nodiscard]] fs::path bare() const { return tmp_ / "bare.git"; }
  [[nodiscard]] fs::path folder() const { return tmp_ / "scratch"; }
  // Missing parent directories are created on the way, and binary mode keeps bytes such as "\r\n"
  // as given on every platform.
  void put(std::string_view relative, std::string_view content) const {
    fs::path file = folder() / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  // "mode type path" per entry of the tree, as git lists it.
  std::string snapshot(const std::optional<git_oid>& base = std::nullopt) {
    auto repo = environment::open_repository(bare());
    if (!repo) throw std::runtime_error(repo.error().display());
    auto tree = snapshot_folder_tree(repo->get(), folder(), base);
    if (!tree) throw std::runtime_error(tree.error().display());
    tree_id_ = environment::oid_hex(*tree);
    return testing::run_git(bare(), {"ls-tree", "-r", "--format=%(objectmode) %(objecttype) %(path)", tree_id_});
  }
  std::string blob_text(const std::string& path) {
    return testing::run_git(bare(), {"cat-file", "blob", tree_id_ + ":" + path});
  }

  testing::TempDir tmp_;
  std::string tree_id_;
};

TEST_F(FolderSnapshotTest, AnEmptyFolderIsTheEmptyTree) {
  EXPECT_EQ(snapshot(), "");
  // This is git's well-known SHA-1 id for a tree without entries.
  EXPECT_EQ(tree_id_, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST_F(FolderSnapshotTest, FilesAreBlobsOfTheirBytesWithOneModeAndLinksStayLinks) {
  put("a.txt", "a\r\n");
  put("dir/b.txt", "b");
  put("run.sh", "#!/bin/sh\n");
  // The execute bit is set here, yet the listing below shows 100644, the same mode as for the
  // other regular files.
  fs::permissions(folder() / "run.sh", fs::perms::owner_all);
  put("target", "never read through the link");
  fs::create_symlink("target", folder() / "link");
  fs::create_directory_symlink("/etc", folder() / "etc-link");
  // Entries named .git are left out whether they are directories or files and at whatever depth,
  // along with the spellings .GIT and git~1. The name .zorv is left out deep in the tree too, but
  // it is compared exactly: .zorv2 and .Zorv stay.
  put(".git/config", "x");
  put("sub/.git", "gitdir: elsewhere");
  put("deep/er/.zorv/state", "x");
  put(".GIT/left-out", "git refuses it as an alias of .git");
  put("x/git~1/left-out", "k");
  put(".zorv2", "k");
  put(".Zorv/kept", "k");
  EXPECT_EQ(snapshot(),
            "100644 blob .Zorv/kept\n"
            "100644 blob .zorv2\n"
            "100644 blob a.txt\n"
            "100644 blob dir/b.txt\n"
            "120000 blob etc-link\n"
            "120000 blob link\n"
            "100644 blob run.sh\n"
            "100644 blob target\n");
  EXPECT_EQ(blob_text("a.txt"), "a\r\n");
  EXPECT_EQ(blob_text("link"), "target");
  // A link's blob holds the target path as text, even when the target is a directory, so nothing
  // below /etc enters the tree.
  EXPECT_EQ(blob_text("etc-link"), "/etc");
}

TEST_F(FolderSnapshotTest, GitlinksComeFromTheBaseTreeAndReplaceWhatTheFolderHolds) {
  auto work = testing::RepoBuilder::init(tmp_ / "work");
  work.write("README", "r\n");
  const std::string first = work.commit("first");
  // Mode 160000 writes a commit entry straight into the index, with no real submodule needed; the
  // first commit's id simply serves as the commit it points to.
  work.git({"update-index", "--add", "--cacheinfo", "160000," + first + ",vendor/lib"});
  work.git({"commit", "-q", "-m", "submodule"});
  const std::string base = work.rev("HEAD");
  // The base is looked up in the bare repository, so its objects have to be pushed there before
  // the snapshot is taken.
  testing::run_git(work.path(), {"push", "-q", bare().string(), "HEAD:refs/heads/main"});
  put("README", "r\n");
  put("vendor/lib/file.c", "not taken");
  put("vendor/lib/more/deeper.c", "not taken");
  put("vendor/zzz", "taken");
  put("vendor/other.c", "taken");
  git_oid base_id{};
  ASSERT_EQ(git_oid_fromstr(&base_id, base.c_str()), 0);
  // Both files below vendor/lib give way to the single commit entry, while their neighbours in
  // vendor are still taken from the folder.
  EXPECT_EQ(snapshot(base_id),
            "100644 blob README\n"
            "160000 commit vendor/lib\n"
            "100644 blob vendor/other.c\n"
            "100644 blob vendor/zzz\n");
  EXPECT_EQ(testing::run_git(bare(), {"rev-parse", tree_id_ + ":vendor/lib"}), first + "\n");

  // An id that the repository does not hold is no error: the snapshot goes on as if no base had
  // been given, and the files below vendor/lib appear as ordinary blobs.
  git_oid unknown{};
  ASSERT_EQ(git_oid_fromstr(&unknown, std::string(40, 'b').c_str()), 0);
  EXPECT_EQ(snapshot(unknown),
            "100644 blob README\n"
            "100644 blob vendor/lib/file.c\n"
            "100644 blob vendor/lib/more/deeper.c\n"
            "100644 blob vendor/other.c\n"
            "100644 blob vendor/zzz\n");
}

TEST_F(FolderSnapshotTest, AnUnreadableFileOrASpecialFileFailsTheSnapshot) {
  auto repo = environment::open_repository(bare());
  ASSERT_TRUE(repo);
  put("locked.txt", "x");
  fs::permissions(folder() / "locked.txt", fs::perms::none);
  // Root can read a file whatever its permission bits say, so the check would not hold for that
  // user.
  if (::geteuid() != 0) {
    auto locked = snapshot_folder_tree(repo->get(), folder(), std::nullopt);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code(), error::ErrorCode::io);
  }
  // The locked file has to go first, or it could be the cause of the next failure. Removing it
  // needs write permission on the folder, not on the file.
  fs::remove(folder() / "locked.txt");
  ASSERT_EQ(::mkfifo((folder() / "pipe").c_str(), 0600), 0);
  auto fifo = snapshot_folder_tree(repo->get(), folder(), std::nullopt);
  ASSERT_FALSE(fifo);
  EXPECT_THAT(fifo.error().text(), ::testing::HasSubstr("pipe"));
}

}  // namespace
}  // namespace quaverlin::workspace_delta
