// A capture after an earlier one looks only at the paths a stat of every
// tracked file cannot vouch for. Whatever changed since, it must find the
// tree a capture that reads every file again finds.
#include <filesystem>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "environment/repository.hpp"
#include "substrate/stage_worktree.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using quaverlin::testing::RepoBuilder;
using quaverlin::testing::TempDir;

// Each call opens the repository anew, so two captures share what lies on disk rather than an open
// handle. Failures are thrown because ASSERT macros cannot be used in a function that returns a
// value; googletest reports the exception as a failure of the running test.
std::string captured_tree(const fs::path& worktree) {
  auto repo = environment::open_repository(worktree);
  if (!repo) throw std::runtime_error(repo.error().display());
  auto captured = capture_worktree_tree(repo->get());
  if (!captured) throw std::runtime_error(captured.error());
  return environment::oid_hex(captured->tree);
}

// The tree a first capture finds: every file read as it is.
std::string tree_read_afresh(const fs::path& worktree) {
  auto repo = environment::open_repository(worktree);
  if (!repo) throw std::runtime_error(repo.error().display());
  // Without the capture index there are no recorded stats to go by, so every file is read.
  // Removing a file that is not there is no error, so this works before any capture too. The next
  // capture starts from what this one leaves, so a tree under test must be taken before this
  // function is called.
  fs::remove(capture_index_path(repo->get()));
  return captured_tree(worktree);
}

// One way the worktree may change between two captures. The function gets the builder for writes
// by relative path, and the worktree root for what needs the filesystem directly.
struct Change {
  const char* name;
  std::function<void(RepoBuilder&, const fs::path&)> make;
};

TEST(CaptureScan, ALaterCaptureFindsWhatReadingEveryFileFinds) {
  const Change changes[] = {
      {"nothing", [](RepoBuilder&, const fs::path&) {}},
      {"same size, times set back",
       [](RepoBuilder& r, const fs::path& w) {
         // The old and new text are both nine bytes long, so once the times are put back, neither
         // size nor modification time gives the edit away. The change time still moves, since
         // utimensat cannot set it.
         struct stat before {};
         ::stat((w / "src/a/one.c").c_str(), &before);
         r.write("src/a/one.c", "int two;\n");
         // utimensat takes the access time first and the modification time second.
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, (w / "src/a/one.c").c_str(), times, 0);
       }},
      {"deleted file", [](RepoBuilder& r, const fs::path&) { r.remove("src/b/two.c"); }},
      {"deleted folder", [](RepoBuilder&, const fs::path& w) { fs::remove_all(w / "src/b"); }},
      {"untracked file", [](RepoBuilder& r, const fs::path&) { r.write("src/a/new.c", "new\n"); }},
      {"untracked folder", [](RepoBuilder& r, const fs::path&) { r.write("fresh/deep/x.c", "x\n"); }},
      {"untracked nested repository",
       [](RepoBuilder&, const fs::path& w) {
         // The nested folder gets its own repository with a commit, so git sees a repository
         // inside the worktree and not a plain untracked folder.
         auto nested = RepoBuilder::init(w / "vendor");
         nested.commit_file("lib.c", "lib\n", "vendor");
       }},
      {"ignored folder", [](RepoBuilder& r, const fs::path&) { r.write("build/out.o", "obj\n"); }},
      {"file becomes folder",
       [](RepoBuilder& r, const fs::path& w) {
         // The file has to go first, because no folder can be made under a name a file still
         // holds.
         fs::remove(w / "top.txt");
         r.write("top.txt/inside.txt", "in\n");
       }},
      {"folder becomes file",
       [](RepoBuilder& r, const fs::path& w) {
         fs::remove_all(w / "src/b");
         r.write("src/b", "now a file\n");
       }},
      {"file becomes link",
       [](RepoBuilder&, const fs::path& w) {
         fs::remove(w / "top.txt");
         // The target is relative to the folder the link lies in, so it leads to the tracked file.
         // Creating a link fails where the name is taken, hence the removal before it.
         fs::create_symlink("src/a/one.c", w / "top.txt");
       }},
      {"executable bit",
       [](RepoBuilder&, const fs::path& w) {
         // Contents, size and modification time all stay the same here; the mode differs, and the
         // change time with it.
         fs::permissions(w / "src/a/one.c", fs::perms::owner_exec, fs::perm_options::add);
       }},
      {"empty file filled", [](RepoBuilder& r, const fs::path&) { r.write("src/a/empty.py", "x = 1\n"); }},
      {"file emptied", [](RepoBuilder& r, const fs::path&) { r.write("top.txt", ""); }},
  };
  // Each change gets a repository of its own, so none builds on the one before.
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    TempDir temp;
    auto repo = RepoBuilder::init(temp.path() / "w");
    repo.write(".gitignore", "build/\n")
        .write("top.txt", "top\n")
        .write("src/a/one.c", "int one;\n")
        .write("src/a/empty.py", "")
        .write("src/b/two.c", "int two;\n")
        .write("src/b/c/three.c", "int three;\n");
    repo.commit("files");
    const fs::path w = repo.path();
    (void)captured_tree(w);  // the first capture reads every file
    change.make(repo, w);
    // The later capture comes first, while the index from the first one is still there. Swapped,
    // both trees would come from a fresh reading and the comparison would prove nothing.
    const std::string later = captured_tree(w);
    EXPECT_EQ(later, tree_read_afresh(w));
  }
}

// Two captures with nothing changed between them must give the same tree and leave the index file
// untouched. The final edit makes sure the equal trees do not come from a capture that misses
// changes.
TEST(CaptureScan, ACaptureOfAnUnchangedTreeLeavesItsIndexAsItIs) {
  TempDir temp;
  auto repo = RepoBuilder::init(temp.path() / "w");
  repo.write("src/a/one.c", "int one;\n").write("top.txt", "top\n");
  repo.commit("files");
  const std::string first = captured_tree(repo.path());
  auto opened = environment::open_repository(repo.path());
  ASSERT_TRUE(opened);
  const fs::path index = capture_index_path(opened->get());
  struct stat before {};
  ASSERT_EQ(::stat(index.c_str(), &before), 0);
  EXPECT_EQ(captured_tree(repo.path()), first);
  struct stat after {};
  ASSERT_EQ(::stat(index.c_str(), &after), 0);
  // Replacing the index through a temporary file and a rename would show as another inode, while a
  // rewrite in place would show in the modification time, so both are compared.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  repo.write("top.txt", "changed\n");
  EXPECT_NE(captured_tree(repo.path()), first);
}

// A process that writes one file and then another while a capture reads:
// the capture's tree is one the worktree held at one moment (here what it
// holds once the writes are over), or it names the file still moving.
TEST(CaptureScan, FilesWrittenWhileACaptureReadsAreTakenAsTheyStoodTogether) {
  // A process writing during the capture: one function prepares the worktree before the first
  // capture, the other runs inside the second one, just before a.txt is read.
  struct Writer {
    const char* name;
    std::function<void(RepoBuilder&, const fs::path&)> before_first_capture;
    std::function<void(RepoBuilder&)> during_read;  // then a.txt is written again
  };
  const auto none = [](RepoBuilder&, const fs::path&) {};
  const auto nested_repository = [](RepoBuilder&, const fs::path& w) {
    auto nested = RepoBuilder::init(w / "vendor");
    nested.commit_file("lib.c", "lib\n", "vendor");
  };
  const Writer writers[] = {
      {"a file the quick scan vouched for", none,
       [](RepoBuilder& r) { r.write("b.txt", "b written during the capture\n"); }},
      {"a file created after the scan", none,
       [](RepoBuilder& r) { r.write("src/c.txt", "c written during the capture\n"); }},
      {"a folder created after the scan", none,
       [](RepoBuilder& r) { r.write("gen/deep/d.txt", "d written during the capture\n"); }},
      {"a file deleted after the scan", none, [](RepoBuilder& r) { r.remove("b.txt"); }},
      {"an ignored file created after the scan", none,
       [](RepoBuilder& r) { r.write("src/out.o", "ignored\n"); }},
      {"a file the scan cannot vouch for (a nested repository)", nested_repository,
       [](RepoBuilder& r) { r.write("b.txt", "b written during the capture\n"); }},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    TempDir temp;
    auto repo = RepoBuilder::init(temp.path() / "w");
    repo.write(".gitignore", "*.o\n").write("a.txt", "a\n").write("b.txt", "b\n").write("src/keep.txt", "keep\n");
    repo.commit("files");
    const fs::path w = repo.path();
    writer.before_first_capture(repo, w);
    (void)captured_tree(w);  // the capture index now holds every file's times
    // The size goes from two bytes to ten, so the stat cannot vouch for a.txt and the next capture
    // has to read it, which is what sets off the hook.
    repo.write("a.txt", "a changed\n");
    int reads_of_a = 0;
    set_before_read_hook([&](std::string_view path) {
      // Other paths return before the counter is touched, so it counts reads of a.txt alone. The
      // first read finds 0 and goes on to write; a later one would be counted but write nothing,
      // so the worktree settles.
      if (path != "a.txt" || reads_of_a++ != 0) return;
      writer.during_read(repo);
      // This write comes after the other one. A tree with this text but without the other change
      // would show a state the worktree never held.
      repo.write("a.txt", "a changed again during the capture\n");
    });
    // The hook refers to locals of this loop, and a failed ASSERT leaves the function early.
    // Declared after those locals, the guard is destroyed before them and clears the hook in time.
    struct ClearHook {
      ~ClearHook() { set_before_read_hook({}); }
    } clear_hook;
    auto opened = environment::open_repository(w);
    ASSERT_TRUE(opened);
    auto captured = capture_worktree_tree(opened->get());
    // Cleared here already, so that the fresh reading at the end runs without the hook.
    set_before_read_hook({});
    ASSERT_TRUE(captured) << captured.error();
    // A count of 0 would mean the writes never happened and the comparison below tested nothing.
    ASSERT_EQ(reads_of_a, 1);
    // The message is evaluated when the check fails, and then the list has a first element to
    // show.
    EXPECT_TRUE(captured->still_changing.empty()) << captured->still_changing.front();
    const std::string tree = environment::oid_hex(captured->tree);
    EXPECT_EQ(tree, tree_read_afresh(w));
  }
}

}  // namespace
}  // namespace quaverlin::substrate::testing
