#include "environment/conflicts.hpp"
#include "environment/diff.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "environment/file_info.hpp"
#include "environment/merge_in_progress.hpp"
#include "environment/merge_tool_files.hpp"
#include "environment/merge_tools.hpp"
#include "environment/worktree_merge.hpp"
#include "git_test.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace fs = std::filesystem;

// A merge of "theirs" into main that stops with: both.txt and src/app/main.c
// edited on both sides, ours-deleted.txt deleted on main and edited on
// theirs, and gone.txt renamed differently on each side (which leaves a
// conflict holding only its ancestor).
class ConflictTest : public GitTest {
 protected:
  ConflictTest() {
    repo_.write("both.txt", "base\n").write("gone.txt", "g\n").write("ours-deleted.txt", "o\n");
    repo_.write("src/app/main.c", "base\n");
    repo_.commit("Base");
    repo_.git({"checkout", "-q", "-b", "theirs"});
    repo_.write("both.txt", "their line\n").write("ours-deleted.txt", "their edit\n");
    repo_.write("src/app/main.c", "their main\n");
    repo_.git({"mv", "gone.txt", "gone-theirs.txt"});
    repo_.commit("Theirs");
    repo_.checkout("main");
    repo_.write("both.txt", "our line\n").write("src/app/main.c", "our main\n");
    repo_.remove("ours-deleted.txt");
    repo_.git({"mv", "gone.txt", "gone-ours.txt"});
    repo_.commit("Ours");
    EXPECT_THROW(repo_.git({"merge", "-q", "theirs"}), std::runtime_error);
  }

  testing::RepoBuilder repo_ = make_repo();
};

TEST_F(ConflictTest, ListsEachConflictedPathOnceByItsOursOrTheirsSide) {
  auto repo = open(repo_);
  EXPECT_THAT(list_conflicted_files(repo.get()).value(),
              UnorderedElementsAre("both.txt", "ours-deleted.txt", "src/app/main.c", "gone-ours.txt",
                                   "gone-theirs.txt"));
}

TEST_F(ConflictTest, ResolvesBySideOrAcceptsTheWorkTreeFile) {
  auto repo = open(repo_);
  ASSERT_TRUE(resolve_conflict(repo.get(), "both.txt", "ours"));
  EXPECT_EQ(read_text(repo_.path() / "both.txt"), "our line\n");
  // A file still holding the merge's markers is not taken as settled.
  EXPECT_EQ(error_text(resolve_conflict(repo.get(), "src/app/main.c", "accept")),
            "src/app/main.c still holds conflict markers: settle them in the file, or take one side, then mark it "
            "resolved");
  EXPECT_THAT(list_conflicted_files(repo.get()).value(), Contains("src/app/main.c"));
  repo_.write("src/app/main.c", "our main\n=======\nset by hand\n");
  EXPECT_FALSE(resolve_conflict(repo.get(), "src/app/main.c", "accept")) << "a marker line typed anew still counts";
  repo_.write("src/app/main.c", "settled by hand\n");
  ASSERT_TRUE(resolve_conflict(repo.get(), "src/app/main.c", "accept"));
  EXPECT_EQ(repo_.git({"show", ":src/app/main.c"}), "settled by hand\n");
  ASSERT_TRUE(resolve_conflict(repo.get(), "ours-deleted.txt", "theirs"));
  EXPECT_EQ(read_text(repo_.path() / "ours-deleted.txt"), "their edit\n");
  EXPECT_THAT(list_conflicted_files(repo.get()).value(), UnorderedElementsAre("gone-ours.txt", "gone-theirs.txt"));
}

// Marking resolved settles a conflict and nothing else: a path that is not
// conflicted, or no longer is, is refused as taking a side refuses it, and
// the file and the index stay as they were (in a merge or outside one).
TEST_F(ConflictTest, MarkingResolvedRefusesAPathThatIsNotConflicted) {
  auto repo = open(repo_);
  ASSERT_TRUE(resolve_conflict(repo.get(), "both.txt", "ours"));
  repo_.write("README.md", "edited, not staged\n").write("both.txt", "edited since\n");
  auto clean = make_repo("clean");
  clean.write("README.md", "edited, not staged\n");
  auto clean_repo = open(clean);
  struct Case {
    testing::RepoBuilder* builder;
    git_repository* repo;
    const char* path;
  };
  const Case cases[] = {
      {&repo_, repo.get(), "README.md"},  // tracked, edited
      {&repo_, repo.get(), "both.txt"},   // settled by taking a side, edited since
      {&repo_, repo.get(), "nope.txt"},   // neither in the work tree nor the index
      {&clean, clean_repo.get(), "README.md"},
      {&clean, clean_repo.get(), "nope.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.builder->path().filename().string() + " " + c.path);
    const std::string index = c.builder->git({"ls-files", "--stage"});
    const std::string status = c.builder->git({"status", "--porcelain"});
    EXPECT_EQ(error_text(resolve_conflict(c.repo, c.path, "accept")),
              std::string("'") + c.path + "' is not conflicted");
    EXPECT_EQ(c.builder->git({"ls-files", "--stage"}), index);
    EXPECT_EQ(c.builder->git({"status", "--porcelain"}), status);
  }
  EXPECT_EQ(clean.git({"status", "--porcelain"}), " M README.md\n");
  EXPECT_THAT(list_conflicted_files(repo.get()).value(), Contains("src/app/main.c"));
}

// A file one side deleted and the other edited is resolved as deleted by
// taking the deleting side, or by deleting it and marking it resolved: gone
// from the work tree and the index, its conflict kept for `git checkout -m`.
// A link at the path goes itself, never what it points to, and a linked
// folder on the way out of the work tree is refused.
TEST_F(GitTest, AModifyDeleteConflictResolvesAsTheDeletion) {
  struct Case {
    const char* name;
    bool ours_deletes;  // else theirs deletes
    const char* strategy;
    bool user_deletes_first;
    bool link_at_path;
  };
  const Case cases[] = {
      {"ours deleted, take ours", true, "ours", false, false},
      {"theirs deleted, take theirs", false, "theirs", false, false},
      {"deleted by hand, marked resolved", false, "accept", true, false},
      {"a link at the path, take the deleting side", true, "ours", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = make_repo(std::string("modify-delete-") + c.strategy + (c.link_at_path ? "-link" : ""));
    builder.write("keep.txt", "keep\n").write("f.txt", "base\n").commit("Base");
    builder.git({"checkout", "-q", "-b", "theirs"});
    if (c.ours_deletes) builder.write("f.txt", "their edit\n");
    else builder.remove("f.txt");
    builder.commit("Theirs");
    builder.checkout("main");
    if (c.ours_deletes) builder.remove("f.txt");
    else builder.write("f.txt", "our edit\n");
    builder.commit("Ours");
    EXPECT_THROW(builder.git({"merge", "-q", "theirs"}), std::runtime_error);
    const fs::path file = builder.path() / "f.txt";
    if (c.user_deletes_first) fs::remove(file);
    if (c.link_at_path) {
      fs::remove(file);
      fs::create_symlink("keep.txt", file);
    }
    auto repo = open(builder);
    auto resolved = resolve_conflict(repo.get(), "f.txt", c.strategy);
    ASSERT_TRUE(resolved) << error_text(resolved);
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_EQ(read_text(builder.path() / "keep.txt"), "keep\n");
    EXPECT_EQ(builder.git({"ls-files", "--stage", "--", "f.txt"}), "");
    EXPECT_NE(builder.git({"ls-files", "--resolve-undo", "--", "f.txt"}), "");
    EXPECT_THAT(list_conflicted_files(repo.get()).value(), IsEmpty());
    builder.git({"commit", "-q", "--no-edit"});
    EXPECT_EQ(builder.git({"ls-tree", "--name-only", "HEAD"}), "README.md\nkeep.txt\n");
  }

  auto builder = make_repo("modify-delete-outside");
  builder.write("dir/f.txt", "base\n").commit("Base");
  builder.git({"checkout", "-q", "-b", "theirs"});
  builder.write("dir/f.txt", "their edit\n").commit("Theirs");
  builder.checkout("main");
  builder.remove("dir/f.txt").commit("Ours");
  EXPECT_THROW(builder.git({"merge", "-q", "theirs"}), std::runtime_error);
  fs::path outside = dir("outside-dir");
  fs::create_directories(outside);
  std::ofstream(outside / "f.txt") << "not yours\n";
  fs::rename(builder.path() / "dir", dir("moved-dir"));
  fs::create_symlink(outside, builder.path() / "dir");
  auto repo = open(builder);
  EXPECT_EQ(error_text(resolve_conflict(repo.get(), "dir/f.txt", "ours")), "Access denied: path is outside repository");
  EXPECT_EQ(read_text(outside / "f.txt"), "not yours\n");
  EXPECT_THAT(list_conflicted_files(repo.get()).value(), Contains("dir/f.txt"));
}

// Whatever sits at the conflicted path is replaced, never written through: a
// link planted there (or a linked folder above it) must not carry our side
// into another file.
TEST_F(ConflictTest, ResolvingBySideReplacesALinkAtThePathInsteadOfFollowingIt) {
  auto repo = open(repo_);
  fs::remove(repo_.path() / "both.txt");
  fs::create_symlink("README.md", repo_.path() / "both.txt");
  ASSERT_TRUE(resolve_conflict(repo.get(), "both.txt", "ours"));
  EXPECT_EQ(read_text(repo_.path() / "README.md"), "hello\n");
  EXPECT_FALSE(fs::is_symlink(repo_.path() / "both.txt"));
  EXPECT_EQ(read_text(repo_.path() / "both.txt"), "our line\n");
  EXPECT_EQ(repo_.git({"ls-files", "-s", "both.txt"}).substr(0, 6), "100644");

  fs::path outside = dir("outside");
  fs::create_directories(outside / "app");
  repo_.write("../outside/app/main.c", "not yours\n");
  fs::rename(repo_.path() / "src", dir("moved-src"));
  fs::create_symlink(outside, repo_.path() / "src");
  EXPECT_FALSE(resolve_conflict(repo.get(), "src/app/main.c", "theirs"));
  EXPECT_EQ(read_text(outside / "app/main.c"), "not yours\n");
  EXPECT_THAT(list_conflicted_files(repo.get()).value(), ::testing::Contains("src/app/main.c"));
}

// Sides that are symbolic links are written and staged as links, never
// followed: here each side points the link somewhere else.
TEST_F(GitTest, ResolvingWithASideThatIsALinkStagesALink) {
  auto builder = make_repo("links");
  builder.write("a.txt", "a\n").write("b.txt", "b\n").write("c.txt", "c\n");
  fs::create_symlink("a.txt", builder.path() / "entry");
  builder.commit("Base");
  builder.git({"checkout", "-q", "-b", "theirs"});
  fs::remove(builder.path() / "entry");
  fs::create_symlink("c.txt", builder.path() / "entry");
  builder.commit("Theirs points at c");
  builder.checkout("main");
  fs::remove(builder.path() / "entry");
  fs::create_symlink("b.txt", builder.path() / "entry");
  builder.commit("Ours points at b");
  EXPECT_THROW(builder.git({"merge", "-q", "theirs"}), std::runtime_error);
  auto repo = open(builder);
  ASSERT_TRUE(resolve_conflict(repo.get(), "entry", "theirs"));
  EXPECT_EQ(read_text(builder.path() / "b.txt"), "b\n");
  ASSERT_TRUE(fs::is_symlink(builder.path() / "entry"));
  EXPECT_EQ(fs::read_symlink(builder.path() / "entry"), "c.txt");
  EXPECT_EQ(builder.git({"ls-files", "-s", "entry"}).substr(0, 6), "120000");
  EXPECT_EQ(builder.git({"status", "--porcelain"}), "M  entry\n");
}

// A work tree in the middle of a merge diffs the same from git as from the
// library.
TEST_F(ConflictTest, DiffsTheSameWithOrWithoutGit) {
  auto repo = open(repo_);
  auto with_git = get_working_tree_diff(repo.get(), std::nullopt, 3).value();
  testing::ScopedEnv no_git("PATH", dir("empty-path").string());
  auto without = get_working_tree_diff(repo.get(), std::nullopt, 3).value();
  ASSERT_EQ(with_git.size(), without.size());
  for (std::size_t i = 0; i < without.size(); ++i) {
    EXPECT_EQ(with_git[i].path, without[i].path);
    EXPECT_EQ(with_git[i].diff, without[i].diff) << without[i].path;
  }
}

TEST_F(ConflictTest, RefusesUnknownWordsAndBackslashPaths) {
  auto repo = open(repo_);
  EXPECT_EQ(error_text(resolve_conflict(repo.get(), "both.txt", "Ours")),
            "Unknown conflict resolution strategy: 'Ours'. Use 'ours', 'theirs', or 'accept'.");
  fs::create_directories(repo_.path() / "src\\app");
  repo_.write("src\\app\\main.c", "x");
  EXPECT_EQ(error_text(resolve_conflict(repo.get(), "src\\app\\main.c", "ours")),
            "No 'ours' version found for conflict");
  EXPECT_EQ(error_text(resolve_conflict(repo.get(), "src\\app\\main.c", "theirs")),
            "No 'theirs' version found for conflict");
}

TEST_F(ConflictTest, PreparesTheThreeSidesInAPrivateFolderAndCleansItUp) {
  auto repo = open(repo_);
  auto files = prepare_merge_tool_files(repo.get(), "src/app/main.c").value();
  EXPECT_EQ(fs::path(files.base_path).filename(), "src_app_main.c.BASE");
  EXPECT_EQ(read_text(files.base_path), "base\n");
  EXPECT_EQ(read_text(files.ours_path), "our main\n");
  EXPECT_EQ(read_text(files.theirs_path), "their main\n");
  EXPECT_EQ(files.merged_path, fs::canonical(repo_.path() / "src/app/main.c").string());
  fs::path folder = fs::path(files.base_path).parent_path();
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A second preparation gets a folder of its own.
  auto again = prepare_merge_tool_files(repo.get(), "both.txt").value();
  EXPECT_NE(fs::path(again.base_path).parent_path(), folder);

  // The ancestor-only conflict isn't listed but is found by its path.
  auto gone = prepare_merge_tool_files(repo.get(), "gone-ours.txt").value();
  EXPECT_EQ(read_text(gone.ours_path), "g\n");
  repo_.write("gone.txt", "");
  auto ancestor = prepare_merge_tool_files(repo.get(), "gone.txt").value();
  EXPECT_EQ(read_text(ancestor.base_path), "g\n");
  EXPECT_EQ(read_text(ancestor.theirs_path), "");

  // A path that isn't conflicted gets three empty files.
  auto clean = prepare_merge_tool_files(repo.get(), "README.md").value();
  EXPECT_EQ(read_text(clean.ours_path), "");

  repo_.write("both.txt", "merged\n").write("src/app/main.c", "merged\n");
  for (const char* path :
       {"both.txt", "src/app/main.c", "ours-deleted.txt", "gone-ours.txt", "gone-theirs.txt", "gone.txt"}) {
    ASSERT_TRUE(resolve_conflict(repo.get(), path, "accept")) << path;
  }
  ASSERT_TRUE(complete_merge(repo.get(), std::string("Merged")));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(fs::path(again.base_path).parent_path()));
}

TEST_F(ConflictTest, LaunchesTheToolWithoutWaitingForIt) {
  auto repo = open(repo_);
  fs::path record = dir("tool-args.txt");
  fs::path tool = dir("fake-tool.sh");
  {
    std::ofstream script(tool);
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << ".tmp'\nmv '" << record.string()
           << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(tool, fs::perms::owner_all);
  ASSERT_TRUE(launch_merge_tool_for_file(repo.get(), "both.txt", tool.string()));
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string args = read_text(record);
  EXPECT_THAT(args, HasSubstr("both.txt.BASE\n"));
  EXPECT_THAT(args, HasSubstr("\n-o\n"));
  EXPECT_THAT(error_text(launch_merge_tool_for_file(repo.get(), "both.txt", dir("missing-tool").string())),
              ::testing::StartsWith("Failed to launch merge tool '"));
  // The running tool keeps its copies; the one that never started leaves none.
  std::vector<std::string> scratch;
  for (const auto& entry : fs::directory_iterator(temp_dir())) scratch.push_back(entry.path().filename().string());
  EXPECT_THAT(scratch, ElementsAre(::testing::StartsWith("quaverlin-merge-")));
}

// Vimdiff reads its keys from a terminal: it opens in the user's terminal
// program (the one of Settings, else $TERMINAL, else a usual one on PATH),
// and with none found it is refused and left out of the automatic choice.
// The fake vimdiff fails as the real one does with no terminal; the fake
// terminal says on the pipe `record` when what it ran has ended.
TEST_F(ConflictTest, ATerminalToolOpensInTheUsersTerminalOrIsRefused) {
  auto repo = open(repo_);
  const fs::path record = dir("record.fifo");
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  const auto script = [&](const fs::path& file, const std::string& body) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n" << body;
    fs::permissions(file, fs::perms::owner_all);
  };
  script(dir("bin") / "vimdiff",
         "[ -n \"$IN_TERMINAL\" ] || { printf 'no terminal\\n' > \"$RECORD\"; exit 1; }\n"
         "eval last=\\${$#}\nprintf 'merged in %s\\n' \"$IN_TERMINAL\" > \"$last\"\n");
  const auto terminal = [&](const fs::path& file, const std::string& name) {
    script(file, "[ \"$1\" = -e ] && shift\nIN_TERMINAL=" + name + " \"$@\"\nprintf 'ended %s\\n' $? > \"$RECORD\"\n");
  };
  terminal(dir("terminals") / "xterm", "xterm");
  terminal(dir("mine") / "my-terminal", "my-terminal");
  testing::ScopedEnv env("PATH", dir("bin").string());
  env.set("TERMINAL", std::nullopt);
  env.set("RECORD", record.string());
  const auto scratch_folders = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(temp_dir())) {
      if (entry.path().filename().string().starts_with("quaverlin-merge-")) ++n;
    }
    return n;
  };
  const auto chosen = [](std::string_view configured_terminal) {
    auto tool = first_detected_merge_tool(configured_terminal);
    return tool ? tool->id : std::string("none");
  };
  const auto launched_in = [&](const std::string& configured_terminal) {
    repo_.write("both.txt", "left by the merge\n");
    auto launched = launch_merge_tool_for_file(repo.get(), "both.txt", "vimdiff", configured_terminal);
    if (!launched) return "refused: " + launched.error().text();
    const std::string ended = read_text(record);  // once the terminal has ended
    return ended + read_text(repo_.path() / "both.txt");
  };

  // No terminal anywhere: nothing is chosen, and the choice of it is refused.
  EXPECT_EQ(chosen(""), "none");
  const std::size_t before = scratch_folders();
  EXPECT_EQ(launched_in(""),
            "refused: Vimdiff runs in a terminal, and no terminal program was found to open it in. Choose your "
            "terminal in Settings, or pick another merge tool.");
  EXPECT_EQ(scratch_folders(), before);

  // The terminal of Settings, found by its path.
  const std::string mine = (dir("mine") / "my-terminal").string();
  EXPECT_EQ(chosen(mine), "vimdiff");
  EXPECT_EQ(launched_in(mine), "ended 0\nmerged in my-terminal\n");
  // $TERMINAL.
  env.set("TERMINAL", mine);
  EXPECT_EQ(chosen(""), "vimdiff");
  EXPECT_EQ(launched_in(""), "ended 0\nmerged in my-terminal\n");
  env.set("TERMINAL", std::nullopt);
  // A usual terminal on PATH.
  env.set("PATH", dir("bin").string() + ":" + dir("terminals").string());
  EXPECT_EQ(chosen(""), "vimdiff");
  EXPECT_EQ(launched_in(""), "ended 0\nmerged in xterm\n");
}

TEST(MergeToolCatalogue, RunsATerminalToolInTheFormOfEachTerminal) {
  const MergeToolCommand tool{"vimdiff", {"o", "b", "t", "m"}};
  struct Case {
    const char* terminal;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"xterm", {"-e", "vimdiff", "o", "b", "t", "m"}},
      {"x-terminal-emulator", {"-e", "vimdiff", "o", "b", "t", "m"}},
      {"/usr/bin/gnome-terminal", {"--wait", "--", "vimdiff", "o", "b", "t", "m"}},
      {"konsole", {"--nofork", "-e", "vimdiff", "o", "b", "t", "m"}},
      {"xfce4-terminal", {"--disable-server", "-x", "vimdiff", "o", "b", "t", "m"}},
      {"wezterm", {"start", "--always-new-process", "--", "vimdiff", "o", "b", "t", "m"}},
      {"kitty", {"vimdiff", "o", "b", "t", "m"}},
      {"/opt/my-terminal", {"-e", "vimdiff", "o", "b", "t", "m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terminal);
    EXPECT_EQ(run_in_terminal(tool, c.terminal), (MergeToolCommand{c.terminal, c.args}));
  }
  EXPECT_TRUE(merge_tool_needs_terminal("vimdiff"));
  EXPECT_FALSE(merge_tool_needs_terminal("meld"));
  EXPECT_FALSE(merge_tool_needs_terminal("/usr/local/bin/my-merge"));
}

TEST_F(ConflictTest, CompletingRefusesWhileConflictsRemain) {
  auto repo = open(repo_);
  std::string head = repo_.rev("HEAD");
  EXPECT_EQ(error_text(complete_merge(repo.get(), std::string("x"))),
            "Cannot complete merge: unresolved conflicts remain.");
  EXPECT_EQ(repo_.rev("HEAD"), head);
}

TEST(MergeToolCatalogue, BuildsCommandLines) {
  auto delta = build_merge_tool_command("deltawalker", "b", "o", "t", "m");
  EXPECT_EQ(delta.args, (std::vector<std::string>{"o", "b", "t", "-merged=m"}));
  EXPECT_EQ(delta.program, "deltawalker");
  auto custom = build_merge_tool_command("my-tool", "b", "o", "t", "m");
  EXPECT_EQ(custom, (MergeToolCommand{"my-tool", {"b", "o", "t", "-o", "m"}}));
  // A path that itself looks like a placeholder is never filled again.
  EXPECT_EQ(build_merge_tool_command("kdiff3", "{ours}", "o", "t", "m").args.front(), "{ours}");
}

TEST(MergeToolCatalogue, DetectsToolsOnPathThreeWayFirst) {
  testing::TempDir bin;
  for (const char* name : {"WinMergeU", "meld", "DeltaWalker"}) {
    std::ofstream(bin / name) << "#!/bin/sh\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  testing::ScopedEnv path("PATH", bin.path().string());
  std::vector<std::string> linux_ids, windows_ids;
  for (const auto& t : detect_merge_tools("linux")) linux_ids.push_back(t.id);
  for (const auto& t : detect_merge_tools("windows")) windows_ids.push_back(t.id);
  EXPECT_THAT(linux_ids, ElementsAre("deltawalker", "meld"));
  EXPECT_THAT(windows_ids, ElementsAre("deltawalker", "winmerge"));
  EXPECT_EQ(build_merge_tool_command("deltawalker", "b", "o", "t", "m").program, "DeltaWalker");
}

using FileInfoTest = GitTest;

TEST_F(FileInfoTest, MeasuresFilesAndLooksForNulBytesInTheFirst8192) {
  auto builder = make_repo();
  builder.write("empty", "");
  builder.write("late-nul", std::string(8192, 'a') + std::string(1, '\0'));
  builder.write("early-nul", std::string("ab\0cd", 5));
  fs::create_directories(builder.path() / "folder");
  auto repo = open(builder);
  EXPECT_EQ(get_file_info(repo.get(), "empty").value(), (FileInfo{0, false}));
  EXPECT_EQ(get_file_info(repo.get(), "late-nul").value(), (FileInfo{8193, false}));
  EXPECT_EQ(get_file_info(repo.get(), "early-nul").value(), (FileInfo{5, true}));
  EXPECT_FALSE(get_file_info(repo.get(), "folder").value().is_binary);
  EXPECT_THAT(error_text(get_file_info(repo.get(), "missing")), ::testing::StartsWith("Failed to resolve missing: "));
}

}  // namespace
}  // namespace quaverlin::environment::test
