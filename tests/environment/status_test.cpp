/*
 * Checks the repository status, working-tree diff, changed-file count, ahead/behind counts and
 * unpushed-branch list against real repositories on disk, and the two parsers of git's output
 * against hand-written text. A repository test arranges files and refs through a builder, opens a
 * library handle on the result and compares the returned values with literal ones. Several tests
 * ask the same question twice, first with git on PATH and then with PATH pointing where no git is
 * found, and both answers must agree. Where refs or the merge state change after the handle was
 * opened, the test opens a new one before asking again.
 */
#include "environment/status.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "environment/ahead_behind.hpp"
#include "environment/copied_files.hpp"
#include "environment/diff.hpp"
#include "environment/git_diff_output.hpp"
#include "environment/git_status_output.hpp"
#include "environment/head_index.hpp"
#include "support/scoped_env.hpp"
#include "git_test.hpp"
#include "records/record.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using StatusTest = GitTest;

// The program writes none of the agents' configuration files into a work
// tree: one there is an agent's or the user's work, which a capture takes,
// and so the status, the diff and the count show it, with git or without.
TEST_F(StatusTest, AnAgentConfigurationFileShowsLikeAnyOther) {
  const char* files[] = {".mcp.json", "opencode.json", ".claude/settings.local.json", ".codex/config.toml",
                         ".gemini/settings.json"};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    const std::string file = files[i];
    SCOPED_TRACE(file);
    // A repository per file keeps the expected count at 1; in a shared one, the files of earlier
    // rounds would still be untracked and would be listed too.
    auto builder = make_repo("repo" + std::to_string(i));
    builder.write(file, "{}\n");
    auto repo = open(builder);
    for (bool with_git : {true, false}) {
      // Declared inside the loop so that PATH is restored at the end of the round. The builder
      // needs git, so its work comes before the variable is changed.
      testing::ScopedEnv no_git;
      if (!with_git) no_git.set("PATH", dir("empty-path").string());
      EXPECT_THAT(get_repo_status(repo.get(), std::nullopt).value().files,
                  ElementsAre(FileStatus{file, "untracked", false}));
      const auto diff = get_working_tree_diff(repo.get(), std::nullopt, 3).value();
      // Stops the test here when the list is empty, since diff[0] below would otherwise read past
      // its end.
      ASSERT_EQ(diff.size(), 1u);
      EXPECT_EQ(diff[0].path, file);
      EXPECT_EQ(count_changed_files(repo.get()).value(), 1u);
    }
  }
}

// The index a status reads in place of the user's takes its file times from
// the capture index (here a copy of git's own, which holds HEAD's tree as a
// checkpoint's capture does); with its cache of trees intact, git tells what
// is staged without reading a tree of HEAD, and still sees every change.
TEST_F(StatusTest, TheIndexAtHeadKeepsItsCacheOfTrees) {
  auto builder = make_repo();
  builder.write("src/a/one.c", "one\n").write("src/b/two.c", "two\n");
  builder.commit("files");
  auto repo = open(builder);
  // This copy stands in for a checkpoint's capture. It has to follow the commit, so that its
  // entries and its cache of trees describe HEAD.
  std::filesystem::copy_file(builder.path() / ".git/index", capture_index_path(repo.get()));
  const auto head = head_index(repo.get());
  ASSERT_TRUE(head);
  const std::string bytes = read_text(head->path());
  // An index extension starts with a four-byte signature and a four-byte size, so the data of the
  // cache of trees begins 8 bytes after the match. The paths in this index do not contain the
  // word, so the first match is the extension.
  const auto tree = bytes.find("TREE");
  ASSERT_NE(tree, std::string::npos);
  // The extension's size, then the top folder's record: its path (empty),
  // then how many entries it covers, "-1" once the cache was dropped.
  EXPECT_EQ(bytes.substr(tree + 8, 2), std::string("\0" "3", 2));
  // The literal above is split because "\03" would be read as one octal character. Its 3 counts
  // README.md and the two files under src. With nothing changed since the commit, the status must
  // then be empty.
  EXPECT_THAT(get_repo_status(repo.get(), std::nullopt).value().files, IsEmpty());

  // The edit keeps the length at 4 bytes, so the size alone cannot give it away. The new file lies
  // in a folder that the cached trees do not know.
  builder.write("src/a/one.c", "ONE\n").write("src/c/new.c", "new\n");
  const auto files = get_repo_status(repo.get(), std::nullopt).value().files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "src/a/one.c");
  EXPECT_EQ(files[0].status, "modified");
  EXPECT_EQ(files[1].path, "src/c/new.c");
  EXPECT_EQ(files[1].status, "untracked");
}

// The git folder is within the agent's reach: what the program keeps there
// (the index at HEAD's key, the list of copied files) is never written
// through a link planted at the name it writes first, nor read without end.
TEST_F(StatusTest, TheProgramsFilesInTheGitFolderAreNeverWrittenThroughALink) {
  auto builder = make_repo();
  builder.write("a.txt", "a\n");
  builder.commit("files");
  auto repo = open(builder);
  std::filesystem::copy_file(builder.path() / ".git/index", capture_index_path(repo.get()));
  const auto git_folder = builder.path() / ".git";
  const auto precious = builder.path().parent_path() / "precious.txt";
  std::ofstream(precious) << "keep me\n";
  // The name written first ends in the process id. The functions run in this same process, so the
  // test can work out the names and plant links there beforehand.
  const std::string pid = std::to_string(::getpid());
  for (const char* name : {"quaverlin-head-index.key-", "quaverlin-copied-files."}) {
    std::filesystem::create_symlink(precious, git_folder / (name + pid));
  }
  // Both calls must still succeed with the links in their way: refusing to write would leave
  // precious.txt intact too, but would lose the key and the list.
  ASSERT_TRUE(head_index(repo.get()));
  ASSERT_TRUE(record_copied_file(builder.path(), "local.conf"));
  EXPECT_EQ(read_text(precious), "keep me\n");
  EXPECT_THAT(copied_files(repo.get()), ElementsAre("local.conf"));

  // Endless or never-ending "files" at the names read are read as none.
  for (const char* name : {"quaverlin-head-index.key", "quaverlin-copied-files"}) {
    // The calls above left real files at these names, and create_symlink fails on a name that
    // exists, so they go first. Reading /dev/zero never reaches an end, so a reader without a
    // limit would hang here.
    std::filesystem::remove(git_folder / name);
    std::filesystem::create_symlink("/dev/zero", git_folder / name);
  }
  // Again an edit of equal length, "a\n" to "b\n". The status has to find it even though the
  // stored key of the index at HEAD is unusable.
  builder.write("a.txt", "b\n");
  const auto files = get_repo_status(repo.get(), std::nullopt).value().files;
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].status, "modified");
  // The local.conf recorded earlier is gone with the replaced list: an unreadable list counts as
  // empty and is not an error.
  EXPECT_THAT(copied_files(repo.get()), IsEmpty());
}

// An empty file's entry has a size of 0 as an entry written in the same
// instant as its index is given one, but its content cannot change without
// its size moving: git trusts its times, and so does the index at HEAD.
TEST_F(StatusTest, TheIndexAtHeadTrustsTheTimesOfAnEmptyFile) {
  auto builder = make_repo();
  builder.write("empty.txt", "").write("full.txt", "full\n");
  // Written well before the index, so that neither entry is racy.
  for (const char* name : {"empty.txt", "full.txt"}) {
    const auto file = builder.path() / name;
    // The times move back before the commit, because git add copies them into the index. Moved
    // afterwards, they would differ from the entries and the files would look touched.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::seconds(10));
  }
  builder.commit("files");
  auto repo = open(builder);
  std::filesystem::copy_file(builder.path() / ".git/index", capture_index_path(repo.get()));
  const auto head = head_index(repo.get());
  ASSERT_TRUE(head);
  git_index* raw = nullptr;
  ASSERT_EQ(git_index_open(&raw, head->path().c_str()), 0);
  // Takes ownership as soon as the open has succeeded, so that a failing assertion further down
  // still frees the index.
  GitPtr<git_index> copied(raw);
  for (const char* name : {"empty.txt", "full.txt"}) {
    // The last argument asks for stage 0, the entry of a path without a conflict. The pointer
    // belongs to the index and is valid while copied lives.
    const git_index_entry* entry = git_index_get_bypath(copied.get(), name, 0);
    ASSERT_NE(entry, nullptr) << name;
    // A time of 0 would mean that the entry had lost its times, and the file's content would have
    // to be read to learn whether it changed.
    EXPECT_NE(entry->mtime.seconds, 0) << name << " kept its times";
  }
  EXPECT_THAT(get_repo_status(repo.get(), std::nullopt).value().files, IsEmpty());
  // The size goes from 0 to 16 bytes, so the change shows from the size alone, whatever the times
  // say.
  builder.write("empty.txt", "no longer empty\n");
  EXPECT_THAT(get_repo_status(repo.get(), std::nullopt).value().files,
              ElementsAre(FileStatus{"empty.txt", "modified", false}));
}

// A path with both a staged and an unstaged change gives a single entry, and the staged word wins.
// Here staged.txt is new in the index and edited again afterwards, so it reads "added" and staged,
// not "modified".
TEST_F(StatusTest, ListsOneEntryPerFileWithItsIndexWordFirst) {
  auto builder = make_repo();
  builder.commit_file("old.txt", "old\n", "Add old");
  builder.write("staged.txt", "one\n");
  builder.git({"add", "staged.txt"});
  builder.write("staged.txt", "one\ntwo\n");
  builder.write("README.md", "changed\n");
  // The whole folder is untracked, yet the file inside it must be listed, not the folder's name.
  builder.write("new-folder/inner/file.txt", "x\n");
  // Removed from the work tree but not from the index, which makes it an unstaged deletion.
  builder.remove("old.txt");
  auto repo = open(builder);

  auto status = get_repo_status(repo.get(), std::nullopt).value();
  EXPECT_THAT(status.files, ::testing::UnorderedElementsAre(FileStatus{"staged.txt", "added", true},
                                                            FileStatus{"README.md", "modified", false},
                                                            FileStatus{"new-folder/inner/file.txt", "untracked", false},
                                                            FileStatus{"old.txt", "deleted", false}));
  EXPECT_EQ(status.branch, "main");
  EXPECT_FALSE(status.has_remote);
  EXPECT_EQ(status.repo_state, "clean");
  // The count follows the entries, not the changes: staged.txt changed twice but adds one to the
  // 4.
  EXPECT_EQ(count_changed_files(repo.get()).value(), 4u);
}

TEST_F(StatusTest, ReportsConflictsAndTheMergeStateButNotABisect) {
  auto builder = make_repo();
  builder.branch("other");
  builder.commit_file("README.md", "ours\n", "Ours");
  builder.checkout("other");
  builder.commit_file("README.md", "theirs\n", "Theirs");
  builder.checkout("main");
  // Git exits with an error when a merge conflicts, and the builder turns that into an exception.
  // The throw is therefore the proof that the conflict exists.
  EXPECT_THROW(builder.git({"merge", "-q", "other"}), std::runtime_error);
  auto repo = open(builder);
  auto status = get_repo_status(repo.get(), std::nullopt).value();
  EXPECT_EQ(status.repo_state, "merge");
  // The index holds several stages of a conflicted path, but the status folds them into one entry,
  // which does not count as staged.
  EXPECT_THAT(status.files, ElementsAre(FileStatus{"README.md", "conflicted", false}));

  // Ends the merge first, so that the bisect is the state left for the second status to judge.
  builder.git({"merge", "--abort"});
  builder.git({"bisect", "start"});
  repo = open(builder);
  EXPECT_EQ(get_repo_status(repo.get(), std::nullopt).value().repo_state, "clean");
}

// Main and topic both grow from base: main by one commit, topic by two. The expected pairs are
// ahead, then behind, and change as a better place to compare with appears.
TEST_F(StatusTest, CountsAgainstTheUpstreamThenOriginsBranchThenTheBase) {
  auto builder = make_repo();
  std::string base = builder.rev("HEAD");
  builder.commit_file("a.txt", "a\n", "Main moves on");
  // Writing the remote-tracking ref directly spares a real remote and a fetch.
  builder.git({"update-ref", "refs/remotes/origin/main", builder.rev("HEAD")});
  builder.git({"checkout", "-q", "-b", "topic", base});
  builder.commit_file("t1.txt", "1\n", "Topic 1");
  builder.commit_file("t2.txt", "2\n", "Topic 2");
  auto repo = open(builder);

  // Neither upstream nor origin/topic: counted against origin's base, behind 0.
  EXPECT_EQ(upstream_ahead_behind(repo.get(), std::string("main")).value(), (AheadBehind{2, 0}));
  // Without a base name there is nothing left to compare with, and the answer is zeros, not an
  // error.
  EXPECT_EQ(upstream_ahead_behind(repo.get(), std::nullopt).value(), (AheadBehind{0, 0}));

  // Puts origin/topic at "Topic 1", so one commit is still ahead. Once this ref exists it is
  // preferred to the base, which would have given 2.
  builder.git({"update-ref", "refs/remotes/origin/topic", builder.rev("HEAD~1")});
  repo = open(builder);
  EXPECT_EQ(upstream_ahead_behind(repo.get(), std::string("main")).value(), (AheadBehind{1, 0}));

  builder.add_remote("origin", "https://example.test/team/app.git");
  builder.set_config("branch.topic.remote", "origin");
  // The upstream is now origin's main, which takes precedence over origin/topic. Topic has two
  // commits that main lacks, and main has one that topic lacks, hence 2 and 1.
  builder.set_config("branch.topic.merge", "refs/heads/main");
  repo = open(builder);
  EXPECT_EQ(upstream_ahead_behind(repo.get(), std::nullopt).value(), (AheadBehind{2, 1}));

  auto status = get_repo_status(repo.get(), std::string("main")).value();
  EXPECT_EQ(status.ahead, 2u);
  EXPECT_EQ(status.behind, 1u);
  EXPECT_EQ(status.ahead_base, 2u);
  EXPECT_EQ(status.behind_base, 1u);
  EXPECT_EQ(revision_ahead_behind(repo.get(), "main"), (AheadBehind{2, 1}));
  // A revision that cannot be resolved gives zeros, so a caller cannot tell it apart from a branch
  // that is level.
  EXPECT_EQ(revision_ahead_behind(repo.get(), "no-such-rev"), (AheadBehind{0, 0}));
}

TEST_F(StatusTest, DetachedHeadHasNoUpstreamCountsButStillABaseCount) {
  auto builder = make_repo();
  builder.commit_file("a.txt", "a\n", "Second");
  // HEAD sits on the first commit while main is one further, which makes the base count 1 behind.
  // With no branch there is no upstream to look up, so the other pair stays 0.
  builder.git({"checkout", "-q", "--detach", "HEAD~1"});
  auto repo = open(builder);
  auto status = get_repo_status(repo.get(), std::string("main")).value();
  // With HEAD detached, the first seven digits of the commit id take the place of the branch name.
  EXPECT_EQ(status.branch, builder.rev("HEAD").substr(0, 7));
  EXPECT_EQ(status.ahead, 0u);
  EXPECT_EQ(status.behind, 0u);
  EXPECT_EQ(status.behind_base, 1u);
}

// The same answer whether git reports the changes or, without a git to run,
// the library does; and git's refreshed stat data is kept, so files a
// formatter merely touched are not read again by the next status.
TEST_F(StatusTest, ReadsTheSameWithOrWithoutGitAndKeepsRefreshedStatData) {
  auto builder = make_repo();
  builder.write("a file.txt", "a\n").write("gone.txt", "g\n").write("typed", "t\n").commit("More");
  builder.write("staged.txt", "s\n");
  builder.git({"add", "staged.txt"});
  builder.write("staged.txt", "s2\n").write("a file.txt", "changed\n").write("deep/er/new.txt", "n\n");
  builder.remove("gone.txt");
  builder.remove("typed");
  // The tracked path was a regular file and is now a link, which is a change of type and not a
  // plain modification.
  std::filesystem::create_symlink("README.md", builder.path() / "typed");
  auto later = std::filesystem::last_write_time(builder.path() / "README.md") + std::chrono::seconds(30);
  // Moves the time of README.md without touching its content. Git has to read the file once to see
  // that it is the same, and README.md must not appear in the list.
  std::filesystem::last_write_time(builder.path() / "README.md", later);

  auto repo = open(builder);
  auto with_git = get_repo_status(repo.get(), std::nullopt).value().files;
  EXPECT_THAT(with_git, ElementsAre(FileStatus{"a file.txt", "modified", false},
                                    FileStatus{"deep/er/new.txt", "untracked", false},
                                    FileStatus{"gone.txt", "deleted", false}, FileStatus{"staged.txt", "added", true},
                                    FileStatus{"typed", "typechange", false}));
  auto index = open_index(repo.get()).value();
  // The 1 forces a read from disk. Without it the handle could answer from entries it already
  // holds, and the check would not show that git wrote the refreshed time down.
  ASSERT_EQ(git_index_read(index.get(), 1), 0);
  const git_index_entry* readme = git_index_get_bypath(index.get(), "README.md", 0);
  ASSERT_NE(readme, nullptr);
  // The file clock may count from another epoch than the index, which stores seconds of system
  // time, so the time is converted before the two are compared.
  EXPECT_EQ(readme->mtime.seconds,
            std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::file_clock::to_sys(later).time_since_epoch()).count());

  testing::ScopedEnv no_git("PATH", dir("empty-path").string());
  // Compares the whole list, so the order of the entries must match as well as their paths, words
  // and staged flags.
  EXPECT_EQ(get_repo_status(repo.get(), std::nullopt).value().files, with_git);
  EXPECT_EQ(count_changed_files(repo.get()).value(), 5u);
}

// Every path git reports is reported: a name that is not UTF-8 (its bad
// bytes shown as replacement characters, its exact bytes kept), and the
// agent configuration files, tracked or not.
TEST_F(StatusTest, ReportsWhatGitReports) {
  auto builder = make_repo();
  builder.write(".mcp.json", "{}\n").write("opencode.json", "{}\n").commit("Agent files the project keeps");
  builder.write(".mcp.json", "{\"servers\":{}}\n").write(".codex/config.toml", "x = 1\n");
  // The byte E9 is é in Latin-1, but followed by a dot it is not valid UTF-8.
  builder.write(std::string("caf\xe9.txt"), "latin-1 name\n");
  auto repo = open(builder);
  const auto with_git = get_repo_status(repo.get(), std::nullopt).value().files;
  // The bad byte turns into U+FFFD, the bytes EF BF BD, in the shown path. The fourth field keeps
  // the exact name with that byte percent-encoded as %E9. opencode.json is tracked and unchanged,
  // so it is absent.
  EXPECT_THAT(with_git, ElementsAre(FileStatus{".codex/config.toml", "untracked", false},
                                    FileStatus{".mcp.json", "modified", false},
                                    FileStatus{"caf\xef\xbf\xbd.txt", "untracked", false, "caf%E9.txt"}));
  // The diff lists what the status lists.
  const auto diff_paths = [&] {
    std::vector<std::string> paths;
    const auto files = get_working_tree_diff(repo.get(), std::nullopt, 3).value();
    for (const auto& file : files) paths.push_back(file.path);
    return paths;
  };
  EXPECT_THAT(diff_paths(), ElementsAre(".codex/config.toml", ".mcp.json", "caf\xef\xbf\xbd.txt"));
  testing::ScopedEnv no_git("PATH", dir("empty-path").string());
  EXPECT_EQ(get_repo_status(repo.get(), std::nullopt).value().files, with_git);
  EXPECT_THAT(diff_paths(), ElementsAre(".codex/config.toml", ".mcp.json", "caf\xef\xbf\xbd.txt"));
}

TEST(PorcelainStatus, ReadsEachKindOfRecord) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes that end the records; a plain literal would be cut at the
  // first. A rename takes two such fields, new name then old name, and the old one must be
  // consumed with its record.
  std::string output =
      "1 .M N... 100644 100644 100644 aaaa bbbb with space.txt\0"s
      "2 R. N... 100644 100644 100644 aaaa bbbb R100 new name\0old name\0"s
      "u UU N... 100644 100644 100644 100644 aaaa bbbb cccc both.txt\0"s
      "? dir/untracked file\0"s
      "! ignored.o\0"s
      "1 A. N... 000000 100644 100644 0000 bbbb added\0"s;
  auto entries = parse_porcelain_v2_status(output);
  ASSERT_TRUE(entries);
  // The result is sorted by path, which puts "added" first although it came last. The ignored file
  // is dropped, and spaces in paths survive because a path runs to the end of its field.
  EXPECT_THAT(*entries, ElementsAre(StatusEntry{"added", GIT_STATUS_INDEX_NEW},
                                    StatusEntry{"both.txt", GIT_STATUS_CONFLICTED},
                                    StatusEntry{"dir/untracked file", GIT_STATUS_WT_NEW},
                                    StatusEntry{"new name", GIT_STATUS_INDEX_RENAMED},
                                    StatusEntry{"with space.txt", GIT_STATUS_WT_MODIFIED}));
  // A last record without its zero byte may be cut short, so the whole output is refused, as it is
  // for an unknown kind of line. Empty output is valid and means that nothing changed.
  EXPECT_EQ(parse_porcelain_v2_status("? unterminated"), std::nullopt);
  EXPECT_EQ(parse_porcelain_v2_status("fatal: not a git repository\0"s), std::nullopt);
  EXPECT_THAT(parse_porcelain_v2_status(""), ::testing::Optional(IsEmpty()));
}

TEST_F(StatusTest, SerialisesWithTheKeysInOrder) {
  // The counts are four different numbers, so two fields swapped on the way to JSON would show. A
  // missing branch is written as null, while the unset exact path adds no key.
  RepoStatus status{std::nullopt, {FileStatus{"a", "added", true}}, 1, 2, 3, 4, true, "clean"};
  EXPECT_EQ(records::to_json(status),
            R"({"branch":null,"files":[{"path":"a","status":"added","staged":true}],"ahead":1,"behind":2,)"
            R"("ahead_base":3,"behind_base":4,"has_remote":true,"repo_state":"clean"})");
}

TEST_F(StatusTest, DiffShowsStagedUnstagedAndUntrackedChangesAgainstHead) {
  auto builder = make_repo();
  builder.write("README.md", "hello\nworld\n");
  builder.write("new/file.txt", "a\nb\n");
  // The second line has two bytes that cannot occur in UTF-8.
  builder.write("bad.txt", std::string("ok\n\xff\xfe\n"));
  auto repo = open(builder);
  auto diffs = get_working_tree_diff(repo.get(), std::nullopt, 3).value();
  ASSERT_EQ(diffs.size(), 3u);
  std::map<std::string, WorkingFileDiff> by_path;
  for (auto& d : diffs) by_path[d.path] = d;

  const auto& readme = by_path.at("README.md");
  EXPECT_EQ(readme.additions, 1u);
  EXPECT_EQ(readme.deletions, 0u);
  EXPECT_THAT(readme.diff, ::testing::StartsWith("diff --git a/README.md b/README.md\n"));
  // The old side has one line, and a range of one is written without its length: "-1" against
  // "+1,2".
  EXPECT_THAT(readme.diff, ::testing::HasSubstr("\n@@ -1 +1,2 @@\n hello\n+world\n"));
  EXPECT_EQ(by_path.at("new/file.txt").additions, 2u);
  // The line that isn't UTF-8 counts but isn't shown.
  EXPECT_EQ(by_path.at("bad.txt").additions, 2u);
  EXPECT_THAT(by_path.at("bad.txt").diff, ::testing::HasSubstr("+ok\n"));
  EXPECT_THAT(by_path.at("bad.txt").diff, ::testing::Not(::testing::HasSubstr("\xff")));

  auto filtered = get_working_tree_diff(repo.get(), std::string("README.md"), 3).value();
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].path, "README.md");
  // The first 19 characters are the opening brace and the whole path member, which pins path as
  // the first key.
  EXPECT_EQ(records::to_json(filtered[0]).substr(0, 19), R"({"path":"README.md")");
}

// An untracked file above core.bigFileThreshold is binary to git's diff,
// which never holds its bytes: the diff says so with the file's blob id, as
// git prints it, however large the file (an agent's data set).
TEST_F(StatusTest, AnUntrackedFileAboveTheBigFileThresholdIsShownAsGitShowsIt) {
  auto builder = make_repo();
  // Lowers the threshold to 1024 bytes, so that a small file can play the large one. The numbers 1
  // to 1000, one to a line, take 3893 bytes; small.txt stays below with 4.
  builder.git({"config", "core.bigFileThreshold", "1k"});
  std::string lines;
  for (int i = 1; i <= 1000; ++i) lines += std::to_string(i) + "\n";
  builder.write("data.txt", lines).write("small.txt", "one\n");
  auto repo = open(builder);
  auto diffs = get_working_tree_diff(repo.get(), std::nullopt, 3).value();
  std::map<std::string, WorkingFileDiff> by_path;
  for (auto& d : diffs) by_path[d.path] = d;
  // The patch names the blob by a shortened id, so the first seven digits of git's own hash are
  // what must appear.
  const std::string blob = builder.git({"hash-object", "data.txt"}).substr(0, 7);
  EXPECT_EQ(by_path.at("data.txt").diff, "diff --git a/data.txt b/data.txt\nnew file mode 100644\nindex 0000000.." + blob +
                                             "\nBinary files /dev/null and b/data.txt differ\n");
  // A binary file has no lines to count, although this one holds a thousand.
  EXPECT_EQ(by_path.at("data.txt").additions, 0u);
  EXPECT_EQ(by_path.at("small.txt").additions, 1u);
}

// The filter names a path, not a pattern: brackets and stars are characters.
TEST_F(StatusTest, TheDiffFilterIsALiteralPathOrFolder) {
  auto builder = make_repo();
  // Read as a pattern, a[1].txt would match a1.txt and miss itself, so this pair of names tells a
  // literal filter from a glob.
  builder.write("a1.txt", "one\n").write("a[1].txt", "bracket\n").write("ab.txt", "b\n");
  builder.write("docs/guide.md", "g\n").write("docs-old/x.md", "x\n");
  auto repo = open(builder);
  auto paths = [&](const std::string& filter) {
    std::vector<std::string> out;
    auto diffs = get_working_tree_diff(repo.get(), filter, 3).value();
    for (auto& d : diffs) out.push_back(d.path);
    return out;
  };
  EXPECT_THAT(paths("a[1].txt"), ElementsAre("a[1].txt"));
  EXPECT_THAT(paths("a?.txt"), IsEmpty());
  EXPECT_THAT(paths("*.txt"), IsEmpty());
  // A folder matches by whole path components: docs takes docs/guide.md but not docs-old/x.md,
  // which merely starts with the same letters.
  EXPECT_THAT(paths("docs"), ElementsAre("docs/guide.md"));
  EXPECT_THAT(paths("a1.txt"), ElementsAre("a1.txt"));
}

// The patches read the same whether git produces them or, without a git to
// run, the library does, across the kinds of change a work tree can hold.
TEST_F(StatusTest, DiffIsTheSameWithOrWithoutGit) {
  auto builder = make_repo();
  builder.write("edited.txt", "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\n");
  builder.write("no-newline.txt", "first\nlast").write("gets-newline.txt", "a\nb");
  builder.write("context-no-newline.txt", "a\nb\nc").write("emptied.txt", "gone\n").write("empty.txt", "");
  builder.write("loses-newline.txt", "a\nb\n").write("deleted.txt", "bye\n").write("staged-deleted.txt", "s\n");
  // The length is passed because the content holds zero bytes, at which a plain literal would end.
  // Those bytes also make the file binary to a diff.
  builder.write("image.bin", std::string("\x89PNG\0\0binary", 12)).write("script.sh", "#!/bin/sh\necho\n");
  builder.write("dir with space/file one.txt", "x\n").write("both.txt", "base\n");
  builder.write("func.c", "int main(void)\n{\n  int a;\n  int b;\n  int c;\n  int d;\n  return 0;\n}\n");
  std::filesystem::create_symlink("edited.txt", builder.path() / "link");
  builder.commit("Everything");

  builder.write("edited.txt", "one\ntwo\nTHREE\nfour\nfive\nsix\nseven\neight\nnine\nTEN\n");
  builder.write("no-newline.txt", "first\nlast changed").write("gets-newline.txt", "a\nb\n");
  builder.write("loses-newline.txt", "a\nb").remove("deleted.txt");
  builder.write("context-no-newline.txt", "A\nb\nc").write("emptied.txt", "").remove("empty.txt");
  builder.write("staged-empty.txt", "");
  builder.git({"add", "staged-empty.txt"});
  builder.git({"rm", "-q", "staged-deleted.txt"});
  builder.write("image.bin", std::string("\x89PNG\0\0other", 11));
  // Changes the mode and not the content, so the patch has no hunks.
  std::filesystem::permissions(builder.path() / "script.sh", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  builder.write("dir with space/file one.txt", "y\n").write("staged-new.txt", "new\n");
  builder.git({"add", "staged-new.txt", "both.txt"});
  builder.write("both.txt", "base\nunstaged\n");
  builder.git({"add", "both.txt"});
  // HEAD, the index and the work tree now hold three different versions. The diff goes from HEAD
  // to the work tree, so both added lines belong in one patch.
  builder.write("both.txt", "base\nunstaged\nmore\n");
  builder.write("func.c", "int main(void)\n{\n  int a;\n  int b;\n  int c;\n  int d;\n  return 1;\n}\n");
  builder.remove("link");
  std::filesystem::create_symlink("func.c", builder.path() / "link");
  builder.write("untracked/deep/new.txt", "u1\nu2\n").write("untracked-empty.txt", "");
  builder.write("untracked.bin", std::string("\0\1\2", 3)).write("untracked-no-newline.txt", "tail");
  // The rule makes .svg files binary to the diff. Kept inside .git, it is not itself a changed
  // file and does not add to the count below.
  builder.write(".git/info/attributes", "*.svg -diff\n").write("untracked.svg", "<svg/>\n");
  builder.write("untracked-run.sh", "#!/bin/sh\n");
  std::filesystem::permissions(builder.path() / "untracked-run.sh", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  std::filesystem::create_symlink("func.c", builder.path() / "untracked-link");

  auto repo = open(builder);
  // What git produces has to be gathered before PATH changes, because the variable stays changed
  // until the test ends.
  auto with_git = get_working_tree_diff(repo.get(), std::nullopt, 3).value();
  auto filtered = get_working_tree_diff(repo.get(), std::string("dir with space"), 1).value();
  auto unfiltered_one = get_working_tree_diff(repo.get(), std::nullopt, 1).value();
  testing::ScopedEnv no_git("PATH", dir("empty-path").string());
  auto without = get_working_tree_diff(repo.get(), std::nullopt, 3).value();
  ASSERT_EQ(with_git.size(), without.size());
  // 17 paths were tracked or staged and 7 are untracked. README.md is unchanged and missing from
  // both lists. The fixed number also catches a path that both ways would drop.
  EXPECT_EQ(with_git.size(), 24u);
  for (std::size_t i = 0; i < without.size(); ++i) {
    EXPECT_EQ(with_git[i].path, without[i].path);
    EXPECT_EQ(with_git[i].diff, without[i].diff) << without[i].path;
    EXPECT_EQ(with_git[i].additions, without[i].additions) << without[i].path;
    EXPECT_EQ(with_git[i].deletions, without[i].deletions) << without[i].path;
  }
  auto filtered_without = get_working_tree_diff(repo.get(), std::string("dir with space"), 1).value();
  ASSERT_EQ(filtered.size(), 1u);
  ASSERT_EQ(filtered_without.size(), 1u);
  EXPECT_EQ(filtered[0].diff, filtered_without[0].diff);
  auto one_without = get_working_tree_diff(repo.get(), std::nullopt, 1).value();
  ASSERT_EQ(unfiltered_one.size(), one_without.size());
  for (std::size_t i = 0; i < one_without.size(); ++i) EXPECT_EQ(unfiltered_one[i].diff, one_without[i].diff);
}

// What git's patch reader takes, and what it leaves to the library's diff.
TEST(GitPatchText, ReadsGitsPatchAndRefusesWhatItDoesNotKnow) {
  std::string id_a(40, 'a'), id_b(40, 'b');
  // Git ends a file name containing a space with a tab on the --- and +++ lines. The reader
  // removes that tab and shortens the 40-digit ids to seven; the missing-newline marker stays but
  // counts as neither added nor deleted.
  auto read = parse_git_patch("diff --git a/x y b/x y\nindex " + id_a + ".." + id_b + " 100644\n--- a/x y\t\n" +
                              "+++ b/x y\t\n@@ -1 +1 @@ f()\n-old\n\\ No newline at end of file\n+new\n");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().path, "x y");
  EXPECT_EQ(read->front().diff, "diff --git a/x y b/x y\nindex aaaaaaa..bbbbbbb 100644\n--- a/x y\n+++ b/x y\n"
                                "@@ -1 +1 @@ f()\n-old\n\\ No newline at end of file\n+new\n");
  EXPECT_EQ(read->front().additions, 1u);
  EXPECT_EQ(read->front().deletions, 1u);
  // One unknown line refuses the whole text, never returning part of it: a rename, an unmerged
  // path, ids that are too short, an odd character in a hunk, a submodule, or a line without its
  // end.
  for (const char* unknown : {"diff --git a/a b/b\nsimilarity index 90%\n", "* Unmerged path x\n",
                              "diff --git a/x b/x\nindex 1..2\n", "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n?odd\n",
                              "diff --git a/x b/x\nSubmodule x 1..2:\n", "diff --git a/x b/x",
                              // Shorter than a header holding one path twice.
                              "diff --git a/x\n", "diff --git a/\n", "diff --git a/xy\n"}) {
    EXPECT_EQ(parse_git_patch(unknown), std::nullopt) << unknown;
  }
  EXPECT_THAT(parse_git_patch(""), ::testing::Optional(IsEmpty()));
}

TEST_F(StatusTest, WithoutAnyCommitEveryFileIsAdded) {
  // A fresh repository has no HEAD commit to compare with, so the comparison starts from nothing.
  // The staged a.txt gives two added lines and the untracked b.txt one, 3 together.
  auto builder = testing::RepoBuilder::init(dir("fresh"));
  builder.write("a.txt", "1\n2\n");
  builder.write("b.txt", "x\n");
  builder.git({"add", "a.txt"});
  auto repo = open(builder);
  auto diffs = get_working_tree_diff(repo.get(), std::nullopt, 3).value();
  ASSERT_EQ(diffs.size(), 2u);
  EXPECT_EQ(diffs[0].additions + diffs[1].additions, 3u);
  EXPECT_EQ(diffs[0].deletions + diffs[1].deletions, 0u);
}

TEST_F(StatusTest, UnpushedBranchesAreThoseAheadOfTheirUpstreamOrWithoutOne) {
  auto builder = make_repo();
  std::string first = builder.rev("HEAD");
  builder.add_remote("origin", "https://example.test/team/app.git");
  builder.git({"update-ref", "refs/remotes/origin/main", first});
  builder.set_config("branch.main.remote", "origin");
  builder.set_config("branch.main.merge", "refs/heads/main");
  // Level starts at the same commit as its upstream and stays there, so it must be missing from
  // both lists.
  builder.branch("level");
  builder.git({"update-ref", "refs/remotes/origin/level", first});
  builder.set_config("branch.level.remote", "origin");
  builder.set_config("branch.level.merge", "refs/heads/level");
  builder.branch("loose");  // no upstream, though origin holds its commit as main
  auto repo = open(builder);
  EXPECT_THAT(list_unpushed_branches(repo.get()).value(), ElementsAre("loose"));

  builder.commit_file("x.txt", "x\n", "Unpushed");
  repo = open(builder);
  // Main is now one commit ahead of origin/main and joins the list, which is ordered by name.
  EXPECT_THAT(list_unpushed_branches(repo.get()).value(), ElementsAre("loose", "main"));
}

}  // namespace
}  // namespace quaverlin::environment::test
