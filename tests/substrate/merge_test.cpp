// Merging one checkpoint of a session into its current line.
#include "substrate/merge/checkpoint_merge.hpp"

#include <gtest/gtest.h>

#include "environment/repository.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/checkpoint/list_checkpoints.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/restore.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using namespace merge;

// Each row gives the base, the workspace's side and the merged side of one file, and the outcome
// that follows from comparing them whole. The two merges after the table need a look at the lines.
TEST(FileMerge, DecidesTheSimpleOutcomesWithoutMerging) {
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    // An empty optional means the file does not exist on that side, which differs from a file with
    // empty text.
    O base, ours, theirs;
    O merged;
    bool clean;
    // Names the rule that decided. The ten rows use the codes 0 to 9 once each, so the right text
    // reached through the wrong rule still fails.
    int code;
  };
  const std::vector<Case> cases = {
      {"converged", O("a"), O("b"), O("b"), O("b"), true, 0},
      {"only theirs changed", O("a"), O("a"), O("c"), O("c"), true, 2},
      {"only ours changed", O("a"), O("b"), O("a"), O("b"), true, 3},
      {"both deleted", O("a"), O(), O(), O(), true, 1},
      {"theirs deleted, ours unchanged", O("a"), O("a"), O(), O(), true, 5},
      {"theirs deleted, ours modified", O("a"), O("b"), O(), O(), false, 7},
      {"only ours added", O(), O("b"), O(), O("b"), true, 8},
      {"only theirs added", O(), O(), O("c"), O("c"), true, 9},
      {"ours deleted, theirs unchanged", O("a"), O(), O("a"), O(), true, 4},
      {"ours deleted, theirs modified", O("a"), O(), O("c"), O(), false, 6},
  };
  for (const auto& c : cases) {
    const auto r = merge_file_three_way("f.txt", c.base, c.ours, c.theirs);
    EXPECT_EQ(r.merged, c.merged) << c.name;
    EXPECT_EQ(r.clean, c.clean) << c.name;
    EXPECT_EQ(r.structural_case, c.code) << c.name;
  }
  const auto combined = merge_file_three_way("f.txt", std::string("1\n2\n3\n"), std::string("one\n2\n3\n"),
                                             std::string("1\n2\nthree\n"));
  EXPECT_TRUE(combined.clean);
  EXPECT_EQ(combined.merged, "one\n2\nthree\n");
  // Both sides rewrite the same line. The result is not clean but still has a text, with conflict
  // markers in it, so there is something to write for the user.
  const auto conflict =
      merge_file_three_way("f.txt", std::string("1\n"), std::string("ours\n"), std::string("theirs\n"));
  EXPECT_FALSE(conflict.clean);
  EXPECT_NE(conflict.merged->find("<<<<<<<"), std::string::npos);
}

// Holds one project with one session. The tests build a fork in it: save a base, save a source on
// top, restore the worktree to the base, then save a target, so that source and target are
// siblings with the base as their parent.
class CheckpointMerge : public ::testing::Test {
 protected:
  CheckpointMerge() : sid_(project_.create_session("abcdef01-0000-0000-0000-000000000000")), wt_(project_.worktree(sid_)) {}

  // Writes one file and checkpoints the worktree, which also takes in whatever else a test changed
  // there beforehand. Tests rely on this to save links, modes and moved files through an unrelated
  // file. A failure is recorded and gives an empty id, so the test runs on to its next assertion.
  std::string save(const std::string& file, const std::string& text, const std::string& title) {
    write_file(wt_ / file, text);
    checkpoint::CheckpointRequest request;
    request.worktree = wt_;
    request.session_id = sid_;
    request.title = title;
    auto row = checkpoint::substrate_create_checkpoint(request);
    EXPECT_TRUE(row) << (row ? "" : row.error().display());
    return row ? row->id : std::string();
  }

  // The declaration order matters: members are initialised in this order, the session id needs the
  // project, and the worktree path needs both.
  SubstrateProject project_;
  std::string sid_;
  fs::path wt_;
};

// A link the agent put where the merged checkpoint changed a file is never
// followed: what it points at is not read into the workspace, and the link
// stays for the user to decide.
TEST_F(CheckpointMerge, ALinkInTheWorkspaceIsNeitherFollowedNorReplaced) {
  const std::string base = save("notes.txt", "1\n2\n3\n", "base");
  const std::string source = save("notes.txt", "one\n2\n3\n", "source");
  // Going back to the base makes the next checkpoint a sibling of the source. Without this step
  // the target would already contain the source and there would be nothing to merge.
  ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project_.bare, project_.home, sid_, base));
  const std::string target = save("other.txt", "x\n", "target");
  const fs::path secret = project_.home / "outside-secret";
  write_file(secret, "SECRET\n");
  // The link replaces the file after the target was saved, so it exists in the workspace alone and
  // the merge has to look at the disk to notice it.
  fs::remove(wt_ / "notes.txt");
  fs::create_symlink(secret, wt_ / "notes.txt");

  auto lca = find_merge_base_checkpoint(project_.bare, sid_, target, source);
  ASSERT_TRUE(lca) << lca.error().message();
  auto prepared = prepare_substrate_merge(project_.bare, wt_, *lca, source);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(prepared->conflict_paths, std::vector<std::string>{"notes.txt"});
  for (const auto& file : prepared->files) {
    // An entry without content, such as a deletion, has no text to search.
    if (file.merged) {
      EXPECT_EQ(file.merged->find("SECRET"), std::string::npos) << file.path;
    }
  }
  // A conflict does not make applying fail. The call succeeds and leaves the link as it was.
  ASSERT_TRUE(apply_merge_to_worktree(wt_, *prepared));
  EXPECT_TRUE(fs::is_symlink(wt_ / "notes.txt"));
  // Writing notes.txt through the link would have changed this file, so its text shows that
  // nothing was written there either.
  EXPECT_EQ(read_file(secret), "SECRET\n");
}

// What the merged checkpoint brings keeps its kind and mode: a link comes as
// a link, an executable with its bits, and a link the workspace shares with
// the checkpoints is merged as its target, never followed.
TEST_F(CheckpointMerge, LinksAndExecutablesKeepTheirKindAndMode) {
  // The file and the link are made before the first save, so the base checkpoint already holds
  // "shared" pointing at v1.
  write_file(wt_ / "v1", "one\n");
  fs::create_symlink("v1", wt_ / "shared");
  const std::string base = save("a.txt", "1\n", "base");
  write_file(wt_ / "bin/run.sh", "#!/bin/sh\n");
  fs::permissions(wt_ / "bin/run.sh", fs::perms(0755));
  // No file named v2 exists, so these links dangle. Code that follows a link instead of reading
  // its target would find nothing here.
  fs::create_symlink("v2", wt_ / "current");
  fs::remove(wt_ / "shared");
  fs::create_symlink("v2", wt_ / "shared");
  const std::string source = save("a.txt", "one\n", "source");
  ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project_.bare, project_.home, sid_, base));
  const std::string target = save("b.txt", "b\n", "target");
  // Makes sure that the restore brought "shared" back as a link; otherwise the merge below would
  // start from a plain file and test something else.
  ASSERT_TRUE(fs::is_symlink(wt_ / "shared"));

  auto lca = find_merge_base_checkpoint(project_.bare, sid_, target, source);
  ASSERT_TRUE(lca) << lca.error().message();
  auto prepared = prepare_substrate_merge(project_.bare, wt_, *lca, source);
  ASSERT_TRUE(prepared) << prepared.error().display();
  // "shared" points at v1 in the base and the workspace and at v2 in the source, so one side
  // changed it and the source's target is taken without a conflict.
  EXPECT_TRUE(prepared->conflict_paths.empty());
  ASSERT_TRUE(apply_merge_to_worktree(wt_, *prepared));
  EXPECT_TRUE(fs::is_symlink(wt_ / "current"));
  EXPECT_EQ(fs::read_symlink(wt_ / "current"), "v2");
  EXPECT_TRUE(fs::is_symlink(wt_ / "shared"));
  EXPECT_EQ(fs::read_symlink(wt_ / "shared"), "v2");
  EXPECT_NE(fs::status(wt_ / "bin/run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(read_file(wt_ / "bin/run.sh"), "#!/bin/sh\n");
}

// An executable bit the merged checkpoint set or cleared comes along
// whatever the content merge made of the file; one the workspace changed
// itself stays.
TEST_F(CheckpointMerge, AModeChangeComesAlongWithAnyMergedContent) {
  // The executable bit is merged three ways like the text: the side that differs from the base
  // wins. In the second row the base and the workspace have it and the source does not, so it is
  // cleared; in the last row the workspace alone set it, so it stays.
  struct Case {
    const char* name;
    bool base_exec;
    const char* source_text;
    bool source_exec;
    const char* live_text;
    bool live_exec;
    const char* merged;
    bool merged_exec;
  };
  const Case cases[] = {
      {"set with an edit, merged with the workspace's", false, "one\n2\n3\n", true, "1\n2\nthree\n", false,
       "one\n2\nthree\n", true},
      {"cleared with an edit, merged with the workspace's", true, "one\n2\n3\n", false, "1\n2\nthree\n", true,
       "one\n2\nthree\n", false},
      {"set alone, the workspace's content kept", false, "1\n2\n3\n", true, "1\n2\nthree\n", false,
       "1\n2\nthree\n", true},
      {"set by the workspace itself", false, "one\n2\n3\n", false, "1\n2\nthree\n", true, "one\n2\nthree\n",
       true},
  };
  const auto exec_of = [](const fs::path& file) {
    return (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
  };
  // Sets the whole mode, not just one bit: 0755 for an executable and 0644 otherwise.
  const auto set_exec = [](const fs::path& file, bool exec) { fs::permissions(file, fs::perms(exec ? 0755 : 0644)); };
  int n = 0;
  for (const auto& c : cases) {
    // The rows share one session and worktree, so each takes a file of its own and does not
    // inherit the text or mode an earlier row left.
    const std::string file = "tool" + std::to_string(++n) + ".sh";
    write_file(wt_ / file, "1\n2\n3\n");
    set_exec(wt_ / file, c.base_exec);
    // The tool file is saved along with base.txt. The row's name as text gives each checkpoint a
    // change of its own, even where the tool's content stays the same, as in the third row's
    // source.
    const std::string base = save("base.txt", c.name, "base");
    write_file(wt_ / file, c.source_text);
    set_exec(wt_ / file, c.source_exec);
    const std::string source = save("source.txt", c.name, "source");
    ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project_.bare, project_.home, sid_, base)) << c.name;
    // The row means nothing unless the restore also put the base's mode back, so this is checked
    // before the workspace's side is written.
    ASSERT_EQ(exec_of(wt_ / file), c.base_exec) << c.name;
    write_file(wt_ / file, c.live_text);
    set_exec(wt_ / file, c.live_exec);
    const std::string target = save("target.txt", c.name, "target");

    // The base is known here, so it is passed directly instead of being looked up as the common
    // ancestor.
    auto prepared = prepare_substrate_merge(project_.bare, wt_, base, source);
    ASSERT_TRUE(prepared) << prepared.error().display();
    EXPECT_TRUE(prepared->conflict_paths.empty()) << c.name;
    ASSERT_TRUE(apply_merge_to_worktree(wt_, *prepared)) << c.name;
    EXPECT_EQ(read_file(wt_ / file), c.merged) << c.name;
    EXPECT_EQ(exec_of(wt_ / file), c.merged_exec) << c.name;
  }
}

// Walks the whole path: find the common base, prepare the file results, apply them to the
// worktree, then finalise them as a checkpoint. Each step uses what the one before it produced.
TEST_F(CheckpointMerge, MergesAnotherLinesCheckpointAsAMergeCheckpoint) {
  const std::string base = save("a.txt", "1\n2\n3\n", "base");
  const std::string source = save("a.txt", "one\n2\n3\n", "source");
  ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project_.bare, project_.home, sid_, base));
  write_file(wt_ / "new.txt", "new");
  const std::string target = save("a.txt", "1\n2\nthree\n", "target");
  // Written after the target was saved, so no checkpoint holds it and the policy given when
  // finalising decides what becomes of it.
  write_file(wt_ / ".zorv/runtime.json", "{}");

  EXPECT_EQ(find_merge_base_checkpoint(project_.bare, sid_, target, target).error().message(),
            "Cannot merge a checkpoint with itself.");
  // The target comes before the source in the arguments. Here the base is offered as the source to
  // a line that was built on it, so there is nothing left to bring in.
  EXPECT_EQ(find_merge_base_checkpoint(project_.bare, sid_, source, base).error().kind,
            MergeBaseError::Kind::target_contains_source);
  auto lca = find_merge_base_checkpoint(project_.bare, sid_, target, source);
  ASSERT_TRUE(lca) << lca.error().message();
  EXPECT_EQ(*lca, base);
  auto prepared = prepare_substrate_merge(project_.bare, wt_, *lca, source);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_TRUE(prepared->conflict_paths.empty());
  ASSERT_TRUE(apply_merge_to_worktree(wt_, *prepared));
  EXPECT_EQ(read_file(wt_ / "a.txt"), "one\n2\nthree\n");

  MergeCheckpointRequest request;
  request.home = project_.home;
  request.sid = sid_;
  // Names the checkpoint the merge was prepared against. Finalising compares it with the line's
  // tip, so a merge prepared on an older state is not recorded on a newer one.
  request.expected_tip = target;
  request.source = source;
  // With this policy the workspace's .zorv folder is cleared and stays out of the merge
  // checkpoint, as the checks below show for both the disk and the tree.
  request.dot_zorv_policy = DotZorvPolicy::fresh;
  // The spaces around the title are trimmed; the commit message below begins with "Merge source".
  request.title = "  Merge source  ";
  request.scrollback = "merged scrollback";
  auto merged = finalize_substrate_merge(request);
  ASSERT_TRUE(merged) << merged.error().display();
  // The suffix lists every parent. One line with the target means that the merge checkpoint has a
  // single parent, and that the source is recorded in the message trailer instead of as a second
  // parent.
  EXPECT_EQ(project_.git({"rev-parse", *merged + "^@"}), target + "\n");
  const std::string raw = project_.git({"cat-file", "commit", *merged});
  EXPECT_TRUE(raw.ends_with("\n\nMerge source\n\nQuaverlin-Kind: merge\nQuaverlin-Merged-From-Checkpoint: " + source +
                            "\n"))
      << raw;
  EXPECT_FALSE(fs::exists(wt_ / ".zorv"));
  EXPECT_EQ(project_.git({"ls-tree", "-r", "--name-only", *merged}).find(".zorv"), std::string::npos);
  auto rows = checkpoint::list_substrate_checkpoints(wt_, sid_, std::nullopt).value();
  auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == *merged; });
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->kind, "merge");
  EXPECT_EQ(row->merged_from_checkpoint_id, source);

  // The line moved on: finalising the same merge again is refused.
  auto stale = finalize_substrate_merge(request);
  // The request still expects the target as the tip, but the first finalise moved the tip to the
  // merge checkpoint.
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_NE(stale.error().text().find("tip changed since prepare"), std::string::npos);
  project_.expect_fsck_clean();
}

// Both sides moved a file (the workspace in a checkpoint of its line, or
// not saved yet). To one place, it merges there with both edits; to two
// (git's rename/rename), neither move is taken: both places are conflicts
// holding both edits, and the user keeps one.
TEST_F(CheckpointMerge, AFileBothSidesMovedMergesAtOnePlaceAndIsAConflictAtTwo) {
  auto edited = [](std::initializer_list<int> at) {
    std::string text;
    for (int i = 0; i < 20; ++i) {
      const bool edit = std::find(at.begin(), at.end(), i) != at.end();
      text += "line " + std::to_string(i) + (edit ? " edited" : "") + "\n";
    }
    return text;
  };
  struct Move {
    const char* from;
    const char* to;
    int line;
  };
  // Moves and edits in one step. One changed line of twenty leaves the files similar enough to be
  // recognised as the same file at another path.
  auto move = [&](const Move& m) {
    fs::remove(wt_ / m.from);
    write_file(wt_ / m.to, edited({m.line}));
  };
  // Both files start with the same text, so content alone cannot tell which of them moved where;
  // the expected results still pair each new place with its own old name.
  write_file(wt_ / "util.txt", edited({}));
  write_file(wt_ / "helper.txt", edited({}));
  const std::string base = save("notes.txt", "notes\n", "base");
  move({"util.txt", "src/strutil.txt", 3});
  move({"helper.txt", "lib/helper.txt", 2});
  const std::string source = save("notes.txt", "source\n", "source");
  ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project_.bare, project_.home, sid_, base));
  move({"util.txt", "pkg/util.txt", 10});
  const std::string target = save("other.txt", "o\n", "target");
  // Done after the target was saved, so this move exists on disk alone. It must be recognised just
  // like the saved move of util.txt.
  move({"helper.txt", "lib/helper.txt", 15});

  auto prepared = prepare_substrate_merge(project_.bare, wt_, base, source);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(prepared->conflict_paths, (std::vector<std::string>{"pkg/util.txt", "src/strutil.txt"}));
  for (const auto& file : prepared->files) {
    if (file.clean) continue;
    EXPECT_EQ(file.description,
              "util.txt was moved to pkg/util.txt in the workspace and to src/strutil.txt in the merged checkpoint; "
              "keep one")
        << file.path;
  }
  ASSERT_TRUE(apply_merge_to_worktree(wt_, *prepared));
  EXPECT_EQ(read_file(wt_ / "src/strutil.txt"), edited({3, 10}));
  EXPECT_EQ(read_file(wt_ / "pkg/util.txt"), edited({3, 10}));
  EXPECT_EQ(read_file(wt_ / "lib/helper.txt"), edited({2, 15}));
  // The old paths must go as well, or the merge would bring back files that both sides had moved
  // away.
  EXPECT_FALSE(fs::exists(wt_ / "util.txt"));
  EXPECT_FALSE(fs::exists(wt_ / "helper.txt"));
}

// The merged checkpoint put a file where a folder was, and a folder where a
// file was: both come across whole, as git merges them.
TEST_F(CheckpointMerge, AFileTakesAFoldersPlaceAndAFolderAFiles) {
  write_file(wt_ / "lib/a.txt", "a\n");
  write_file(wt_ / "lib/deep/b.txt", "b\n");
  write_file(wt_ / "tool", "tool\n");
  const std::string base = save("x.txt", "x\n", "base");
  // The folder has to be gone before a file can take its name, and the same holds for "tool" in
  // the other direction. Applying the merge faces the same order of steps.
  fs::remove_all(wt_ / "lib");
  write_file(wt_ / "lib", "lib is a file now\n");
  fs::remove(wt_ / "tool");
  write_file(wt_ / "tool/main.sh", "main\n");
  // x.txt is saved with the text it already had, so the source differs from the base in the
  // swapped file and folder alone.
  const std::string source = save("x.txt", "x\n", "source");
  ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project_.bare, project_.home, sid_, base));
  const std::string target = save("other.txt", "o\n", "target");

  auto prepared = prepare_substrate_merge(project_.bare, wt_, base, source);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_TRUE(prepared->conflict_paths.empty());
  auto applied = apply_merge_to_worktree(wt_, *prepared);
  ASSERT_TRUE(applied) << applied.error().display();
  // Reading "lib" as a file also shows that the old folder is gone with both of its files,
  // including the nested one.
  EXPECT_EQ(read_file(wt_ / "lib"), "lib is a file now\n");
  EXPECT_EQ(read_file(wt_ / "tool/main.sh"), "main\n");
  EXPECT_EQ(read_file(wt_ / "other.txt"), "o\n");
}

TEST_F(CheckpointMerge, ConflictsAreWrittenForTheUserAndARefusedMergeKeepsDotZorv) {
  const std::string base = save("a.txt", "1\n", "base");
  const std::string source = save("a.txt", "source\n", "source");
  ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project_.bare, project_.home, sid_, base));
  const std::string target = save("a.txt", "target\n", "target");
  auto prepared = prepare_substrate_merge(project_.bare, wt_, base, source).value();
  EXPECT_EQ(prepared.conflict_paths, std::vector<std::string>{"a.txt"});
  ASSERT_TRUE(apply_merge_to_worktree(wt_, prepared));
  EXPECT_NE(read_file(wt_ / "a.txt").find("<<<<<<<"), std::string::npos);
  // The user settles it back to ours: nothing to record, and nothing lost.
  write_file(wt_ / "a.txt", "target\n");
  // Placed just before finalising with the policy that clears this folder, to show that a refused
  // merge has not cleared it already.
  write_file(wt_ / ".zorv/keep.json", "{}");
  MergeCheckpointRequest request{project_.home, sid_, target, source, DotZorvPolicy::fresh, "merge", {}, {}, {}, {}, {}};
  auto refused = finalize_substrate_merge(request);
  ASSERT_FALSE(refused);
  // With a.txt back at the target's text and .zorv left out by the policy, the tree to record
  // equals the target's, so finalising refuses.
  EXPECT_NE(refused.error().text().find("the merge produced no changes"), std::string::npos);
  EXPECT_TRUE(fs::exists(wt_ / ".zorv/keep.json"));
  // The refusal also leaves the line where it was, with no empty checkpoint on top of the target.
  EXPECT_EQ(run_git(wt_, {"rev-parse", "HEAD"}), target + "\n");
}

// A nested repository the merged checkpoint added is a link to a commit of
// another repository, never a file to read: the merge takes the workspace's
// repository where it stands on that commit, and leaves one standing
// elsewhere to the user, naming both commits.
TEST_F(CheckpointMerge, ANestedRepositoryComesAcrossAsItsCommit) {
  const std::string base = save("a.txt", "a\n", "base");
  // Saved before the nested repository exists, so the target knows nothing of vendor/x and the
  // source alone adds it.
  const std::string target = save("b.txt", "b\n", "target");
  ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project_.bare, project_.home, sid_, base));
  auto nested = RepoBuilder::init(wt_ / "vendor/x");
  const std::string first = nested.commit_file("lib.c", "lib\n", "lib");
  const std::string source = save("c.txt", "c\n", "source");
  // For a nested repository the tree holds a commit id in place of file content. This checks that
  // the source recorded the repository's first commit.
  ASSERT_EQ(project_.git({"rev-parse", source + ":vendor/x"}), first + "\n");
  ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project_.bare, project_.home, sid_, target));
  // Restoring to a checkpoint without vendor/x leaves the nested repository on disk, so the
  // workspace has one for the merge to compare with.
  ASSERT_TRUE(fs::exists(wt_ / "vendor/x/lib.c"));

  // Moves the nested repository past the commit the source recorded, which makes the two sides
  // disagree.
  const std::string second = nested.commit_file("lib.c", "lib 2\n", "lib 2");
  auto moved = prepare_substrate_merge(project_.bare, wt_, base, source);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(moved->conflict_paths, std::vector<std::string>{"vendor/x"});
  const auto entry = std::find_if(moved->files.begin(), moved->files.end(),
                                  [](const MergedFile& file) { return file.path == "vendor/x"; });
  ASSERT_NE(entry, moved->files.end());
  EXPECT_NE(entry->description.find(first), std::string::npos) << entry->description;
  EXPECT_NE(entry->description.find(second), std::string::npos) << entry->description;
  ASSERT_TRUE(apply_merge_to_worktree(wt_, *moved));
  // Applying does not check out the recorded commit: the repository keeps its second commit and
  // its files.
  EXPECT_EQ(read_file(wt_ / "vendor/x/lib.c"), "lib 2\n");

  // Puts the repository on the very commit the source recorded. Nothing else changes, so the
  // conflict must vanish for that reason.
  nested.git({"reset", "--hard", first});
  auto prepared = prepare_substrate_merge(project_.bare, wt_, base, source);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_TRUE(prepared->conflict_paths.empty());
  ASSERT_TRUE(apply_merge_to_worktree(wt_, *prepared));
  MergeCheckpointRequest request{project_.home, sid_, target, source, DotZorvPolicy::ours, "merge", {}, {}, {}, {}, {}};
  auto merged = finalize_substrate_merge(request);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(project_.git({"rev-parse", *merged + ":vendor/x"}), first + "\n");
  // The ordinary file of the same source comes across too: equal blob ids mean equal content.
  EXPECT_EQ(project_.git({"rev-parse", *merged + ":c.txt"}), project_.git({"rev-parse", source + ":c.txt"}));
}

// The user's index after a merge is the merge's tree, with what they
// marked in it: an entry added with intent to add stays so where the merge
// gave its path nothing (an ignored file added by force, a file since
// deleted); one the merge took content for (the file was on disk), or whose
// path is now a folder, is the merge's entry. A path kept out of the
// worktree stays so.
TEST_F(CheckpointMerge, TheUsersIntentToAddAndSkipWorktreeMarksOutliveTheMerge) {
  const std::string base = save("a.txt", "1\n2\n3\n", "base");
  const std::string source = save("a.txt", "one\n2\n3\n", "source");
  ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project_.bare, project_.home, sid_, base));
  const std::string target = save(".gitignore", "*.log\n", "target");
  // Created after the target was saved, so these files are untracked and can be added with intent
  // to add.
  for (const char* path : {"debug.log", "gone.txt", "n.txt", "x"}) write_file(wt_ / path, "new\n");
  // The force flag is needed for debug.log, which the .gitignore just saved would otherwise keep
  // out of the index.
  run_git(wt_, {"add", "-N", "-f", "--", "debug.log", "gone.txt", "n.txt", "x"});
  fs::remove(wt_ / "gone.txt");
  // x turns from a file into a folder while its index entry still names a file. Both cannot stay
  // in one index, so the merge's x/y has to replace the mark.
  fs::remove(wt_ / "x");
  write_file(wt_ / "x/y", "y\n");
  // Marks a tracked file as kept out of the worktree; git then stops comparing it with the disk,
  // and the local text written next does not show in the status.
  run_git(wt_, {"update-index", "--skip-worktree", "--", "src/main.c"});
  write_file(wt_ / "src/main.c", "local\n");
  const std::vector<std::string> status = {"status", "--porcelain=v2", "--untracked-files=all"};
  auto kept = status;
  // Limited to the two paths whose marks should survive; n.txt and x are expected to become
  // ordinary entries.
  kept.insert(kept.end(), {"--", "debug.log", "gone.txt"});
  const std::string intended = run_git(wt_, kept);
  // In this status format ".A" is an intended add whose file is on disk, and ".D" one whose file
  // has been deleted. Both must be there before the merge for the later comparison to mean
  // anything.
  ASSERT_NE(intended.find(" .A N... "), std::string::npos) << intended;
  ASSERT_NE(intended.find(" .D N... "), std::string::npos) << intended;

  auto prepared = prepare_substrate_merge(project_.bare, wt_, base, source);
  ASSERT_TRUE(prepared) << prepared.error().display();
  ASSERT_TRUE(apply_merge_to_worktree(wt_, *prepared));
  MergeCheckpointRequest request{project_.home, sid_, target, source, DotZorvPolicy::ours, "merge", {}, {}, {}, {}, {}};
  auto merged = finalize_substrate_merge(request);
  ASSERT_TRUE(merged) << merged.error().display();
  // The status of the whole worktree now equals the earlier status of two paths, so those marks
  // survived unchanged and no other path shows a difference from the merge checkpoint.
  EXPECT_EQ(run_git(wt_, status), intended);
  // H is an ordinary index entry and S one marked skip-worktree. x is listed as x/y, so the old
  // file entry is gone.
  EXPECT_EQ(run_git(wt_, {"ls-files", "-v", "--", "debug.log", "gone.txt", "n.txt", "src/main.c", "x"}),
            "H debug.log\nH gone.txt\nH n.txt\nS src/main.c\nH x/y\n");
  EXPECT_EQ(read_file(wt_ / "src/main.c"), "local\n");
}

// The prepared merge is filled in by hand, because these paths test what applying refuses by
// itself, whatever the preparing step would have produced.
TEST_F(CheckpointMerge, NamesFromTreesCannotEscapeTheWorktree) {
  PreparedSubstrateMerge hostile;
  // A clean added file, the same outcome as code 9 in the table of simple cases, so the path is
  // the one thing to refuse.
  hostile.files.push_back({"../outside.txt", "x", std::string("x"), true, 9});
  EXPECT_FALSE(apply_merge_to_worktree(wt_, hostile));
  hostile.files = {{".git/config", "x", std::string("x"), true, 9}};
  EXPECT_FALSE(apply_merge_to_worktree(wt_, hostile));
  fs::create_directories(project_.temp / "elsewhere");
  // The path link/file.txt looks harmless as text; it leaves the worktree only through the link
  // that stands where its folder should be.
  fs::create_symlink(project_.temp / "elsewhere", wt_ / "link");
  hostile.files = {{"link/file.txt", "x", std::string("x"), true, 9}};
  EXPECT_FALSE(apply_merge_to_worktree(wt_, hostile));
  // The returned error alone would not rule out a file written before the refusal, so the folder
  // behind the link is checked too.
  EXPECT_FALSE(fs::exists(project_.temp / "elsewhere/file.txt"));
  EXPECT_FALSE(fs::exists(project_.temp / "home/w/outside.txt"));
}

}  // namespace
}  // namespace quaverlin::substrate::testing
