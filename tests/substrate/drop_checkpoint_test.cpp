#include "substrate/checkpoint/drop_checkpoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "environment/credentials.hpp"
#include "environment/repository.hpp"
#include "substrate/bare_fetch.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/lifecycle/lifecycle_support.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"

namespace quaverlin::substrate::testing {
namespace {

TEST(DropCheckpoint, RewindsEveryLineHoldingItAndRefusesBaseWork) {
  SubstrateProject project;
  const std::string sid = project.create_session("c1c1c1c1-0000-4000-8000-000000000000");
  auto save = [&](const std::string& text) { return project.save_checkpoint(sid, text); };
  const std::string base = project.git({"rev-parse", "main"}).substr(0, 40);
  const std::string one = save("one");
  const std::string two = save("two");
  const std::string three = save("three");
  auto refused = checkpoint::drop_commit_with_cascade(project.bare, sid, base, "origin/main");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, checkpoint::DropCommitError::Kind::on_base_branch);
  EXPECT_NE(refused.error().message.find("(origin/main)"), std::string::npos);

  auto dropped = checkpoint::drop_commit_with_cascade(project.bare, sid, two, "main");
  ASSERT_TRUE(dropped) << dropped.error().message;
  EXPECT_EQ(dropped->rewound_line_refs, std::vector<std::string>{line_ref_name(sid, sid)});
  auto ids = dropped->dropped_checkpoint_ids;
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected{two, three};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(dropped->new_current_checkpoint_id, one);
  EXPECT_EQ(project.git({"rev-parse", line_ref_name(sid, sid)}), one + "\n");
  auto first = checkpoint::drop_commit_with_cascade(project.bare, sid, one, "main").value();
  EXPECT_EQ(first.new_current_checkpoint_id, std::nullopt);
  EXPECT_EQ(checkpoint::drop_commit_with_cascade(project.bare, sid, three, "main").error().kind,
            checkpoint::DropCommitError::Kind::not_reachable);
}

// Dropping a checkpoint that keeps a teammate's commit as its second parent
// drops that checkpoint alone: the line runs along first parents.
TEST(DropCheckpoint, DropsAnImportWithoutTheCommitItKeeps) {
  SubstrateProject project;
  const std::string sid = project.create_session("c2c2c2c2-0000-4000-8000-000000000000");
  const std::string one = project.save_checkpoint(sid, "one");
  const auto [teammate, imported] = project.import_teammate_commit(sid, "teammate.txt", "teammate\n");

  auto dropped = checkpoint::drop_commit_with_cascade(project.bare, sid, imported, "main");
  ASSERT_TRUE(dropped) << dropped.error().message;
  EXPECT_EQ(dropped->dropped_checkpoint_ids, std::vector<std::string>{imported}) << "teammate " << teammate;
  EXPECT_EQ(dropped->new_current_checkpoint_id, one);
}

// Another line of the session that merged the checkpoint in through a
// second parent holds it, but not as its own work: that line is left where
// it is, its own checkpoints kept.
TEST(DropCheckpoint, LeavesALineThatMergedItThroughASecondParent) {
  SubstrateProject project;
  const std::string sid = project.create_session("c3c3c3c3-0000-4000-8000-000000000000");
  const std::string one = project.save_checkpoint(sid, "one");
  const std::string two = project.save_checkpoint(sid, "two");
  auto id = [](const std::string& out) { return out.substr(0, 40); };
  const std::string own = id(project.git({"commit-tree", one + "^{tree}", "-p", one, "-m", "its own work"}));
  const std::string merged =
      id(project.git({"commit-tree", two + "^{tree}", "-p", own, "-p", two, "-m", "merge the other line"}));
  const std::string other = lines_prefix(sid) + "other";
  project.git({"update-ref", other, merged});

  auto dropped = checkpoint::drop_commit_with_cascade(project.bare, sid, two, "main");
  ASSERT_TRUE(dropped) << dropped.error().message;
  EXPECT_EQ(dropped->rewound_line_refs, std::vector<std::string>{line_ref_name(sid, sid)});
  EXPECT_EQ(dropped->dropped_checkpoint_ids, std::vector<std::string>{two});
  EXPECT_EQ(project.git({"rev-parse", other}), merged + "\n") << "a line that only merged it was rewound";
}

// Each rewound line keeps the tip it was rewound from on this device, beside
// the session's refs, until origin gives it up; deleting the session on
// origin and here takes it with the rest, and origin, which never held it,
// is asked to delete only what it has.
TEST(DropCheckpoint, KeepsTheDroppedTipUntilTheSessionGoes) {
  SubstrateProject project;
  const std::string sid = project.create_session("c4c4c4c4-0000-4000-8000-000000000000");
  project.save_checkpoint(sid, "one");
  const std::string two = project.save_checkpoint(sid, "two");
  const std::string three = project.save_checkpoint(sid, "three");
  const auto tokens = environment::account_token(std::nullopt);
  ASSERT_TRUE(publish::push_session_refs(project.bare, sid, tokens));
  const std::string line = line_ref_name(sid, sid);
  ASSERT_TRUE(checkpoint::drop_commit_with_cascade(project.bare, sid, two, "main"));
  const std::string recorded = project.git({"for-each-ref", "--format=%(refname) %(objectname)",
                                            session_ref_prefix(sid) + "dropped/"});
  EXPECT_EQ(recorded, *publish::dropped_tip_ref_name(line, three) + " " + three + "\n");
  const std::string on_origin = run_git(project.origin, {"for-each-ref", "--format=%(refname)", session_ref_prefix(sid)});
  auto repo = environment::open_repository(project.bare);
  ASSERT_TRUE(repo);
  auto deletes = lifecycle::push_session_ref_deletes_in(repo->get(), sid, tokens);
  ASSERT_TRUE(deletes) << deletes.error().message;
  EXPECT_EQ(*deletes, static_cast<std::size_t>(std::count(on_origin.begin(), on_origin.end(), '\n')))
      << "origin was asked to delete a ref it never had";
  ASSERT_TRUE(lifecycle::delete_session_refs(project.bare, sid));
  EXPECT_EQ(project.git({"for-each-ref", session_ref_prefix(sid)}), "");
  EXPECT_EQ(run_git(project.origin, {"for-each-ref", session_ref_prefix(sid)}), "");
}

// The records of a drop are this device's own: an origin that holds one
// (no device pushes them) neither plants one here nor moves this device's.
TEST(DropCheckpoint, AFetchLeavesTheDropsRecordsAsThisDeviceKeepsThem) {
  SubstrateProject project;
  const std::string sid = project.create_session("c5c5c5c5-0000-4000-8000-000000000000");
  const std::string one = project.save_checkpoint(sid, "one");
  const std::string two = project.save_checkpoint(sid, "two");
  const auto tokens = environment::account_token(std::nullopt);
  ASSERT_TRUE(publish::push_session_refs(project.bare, sid, tokens));
  const std::string line = line_ref_name(sid, sid);
  ASSERT_TRUE(checkpoint::drop_commit_with_cascade(project.bare, sid, two, "main"));
  const std::string records = session_ref_prefix(sid) + "dropped/";
  const std::string kept = project.git({"for-each-ref", "--format=%(refname) %(objectname)", records});
  ASSERT_EQ(kept, *publish::dropped_tip_ref_name(line, two) + " " + two + "\n");
  run_git(project.origin, {"update-ref", *publish::dropped_tip_ref_name(line, one), one});
  run_git(project.origin, {"update-ref", *publish::dropped_tip_ref_name(line, two), one});

  ASSERT_TRUE(fetch_substrate_refs(project.bare, project.origin.string(), tokens));
  EXPECT_EQ(project.git({"for-each-ref", "--format=%(refname) %(objectname)", records}), kept);
  EXPECT_EQ(project.git({"rev-parse", line}), one + "\n") << "the fetch brought the dropped checkpoint back";
}

// The worktree's files follow before its line is rewound. A line that
// cannot move then (a stale lock on it) puts the files and the index back;
// a process killed while they are written leaves the line at the dropped
// tip, so the disk reads as the drop's changes on it, never as the drop undone.
TEST(DropCheckpoint, TheWorktreeFollowsBeforeItsLineIsRewound) {
  SubstrateProject project;
  const std::string sid = project.create_session("c6c6c6c6-0000-4000-8000-000000000000");
  const std::filesystem::path wt = project.worktree(sid);
  write_file(wt / "big.txt", std::string(64 * 1024, 'b'));
  project.save_checkpoint(sid, "one");
  std::filesystem::remove(wt / "big.txt");
  const std::string two = project.save_checkpoint(sid, "two");
  const std::string line = line_ref_name(sid, sid);
  const std::string status = run_git(wt, {"status", "--porcelain"});
  const std::filesystem::path lock = project.bare / (line + ".lock");
  write_file(lock, "");
  auto refused = checkpoint::drop_commit_with_cascade(project.bare, sid, two, "main", wt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_file(wt / "a.txt"), "two");
  EXPECT_FALSE(std::filesystem::exists(wt / "big.txt"));
  EXPECT_EQ(run_git(wt, {"status", "--porcelain"}), status);
  std::filesystem::remove(lock);

  ASSERT_TRUE(killed_while_writing(wt / "big.txt", [&] {
    (void)checkpoint::drop_commit_with_cascade(project.bare, sid, two, "main", wt);
  }));
  EXPECT_EQ(project.git({"rev-parse", line}), two + "\n");
}

// A worktree whose git folder an agent pointed at another session's folder
// is not the drop's to write: the drop is refused before anything moves,
// and that folder keeps its files.
TEST(DropCheckpoint, RefusesAWorktreeRegisteredElsewhere) {
  SubstrateProject project;
  const std::string sid = project.create_session("c7c7c7c7-0000-4000-8000-000000000000");
  const std::string other = project.create_session("c8c8c8c8-0000-4000-8000-000000000000");
  project.save_checkpoint(sid, "one");
  const std::string two = project.save_checkpoint(sid, "two");
  // The other folder holds what the session's HEAD holds: nothing there
  // reads as unsaved work the drop would write over.
  write_file(project.worktree(other) / "a.txt", "two");
  project.register_worktree_at(sid, other);

  auto refused = checkpoint::drop_commit_with_cascade(project.bare, sid, two, "main", project.worktree(sid));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, checkpoint::DropCommitError::Kind::open_repo);
  EXPECT_NE(refused.error().message.find("is registered for"), std::string::npos) << refused.error().message;
  EXPECT_EQ(read_file(project.worktree(other) / "a.txt"), "two");
  EXPECT_EQ(project.git({"rev-parse", line_ref_name(sid, sid)}), two + "\n");
}

// A merge, a rebase or a bisect stopped in the worktree ends against the
// HEAD and the line it stopped on: a drop is refused before any line moves,
// with the words a restore and a checkpoint use, whether HEAD names the line
// (a merge) or git has detached it (a rebase).
TEST(DropCheckpoint, IsRefusedWhileGitIsStoppedInTheWorktree) {
  struct Case {
    std::string what;
    std::vector<std::string> stop;  // the git command that leaves the operation stopped
  };
  const std::vector<Case> cases{
      {"A merge", {"merge", "--no-ff", "--no-commit", "side"}},
      {"A rebase", {"-c", "sequence.editor=sed -i s/^pick/edit/", "rebase", "-i", "HEAD~1"}},
      {"A git operation", {"bisect", "start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SubstrateProject project;
    const std::string sid = project.create_session("c9c9c9c9-0000-4000-8000-000000000000");
    const std::filesystem::path wt = project.worktree(sid);
    const std::string one = project.save_checkpoint(sid, "one");
    const std::string two = project.save_checkpoint(sid, "two");
    const std::string side = project.git({"commit-tree", one + "^{tree}", "-p", one, "-m", "side"}).substr(0, 40);
    project.git({"update-ref", "refs/heads/side", side});
    // A checkpoint leaves the user's index as it was: git starts from HEAD.
    run_git(wt, {"read-tree", "HEAD"});
    run_git(wt, c.stop);
    const std::string refs = project.git({"for-each-ref"});
    const std::string status = run_git(wt, {"status", "--porcelain"});

    auto refused = checkpoint::drop_commit_with_cascade(project.bare, sid, two, "main", wt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, checkpoint::DropCommitError::Kind::git_operation);
    EXPECT_EQ(refused.error().message,
              c.what + " is in progress in the session's worktree: complete or abort it before dropping a checkpoint.");
    EXPECT_EQ(project.git({"for-each-ref"}), refs) << "a line moved, or a dropped tip was recorded";
    EXPECT_EQ(run_git(wt, {"status", "--porcelain"}), status);
    EXPECT_EQ(read_file(wt / "a.txt"), "two");
  }
}

// The files a drop puts back hold the bytes they were captured with, as a
// restore writes them: no line-ending conversion, no keyword expansion.
TEST(DropCheckpoint, PutsTheFilesBackWithTheBytesTheCheckpointHolds) {
  struct Case {
    std::string what;
    std::string attributes;
    std::string file;
    std::string kept;     // in the checkpoint the drop goes back to
    std::string dropped;  // in the checkpoint dropped
  };
  const std::vector<Case> cases{
      {"line endings", "*.txt text eol=crlf\n", "notes.txt", "x\n", "y\n"},
      {"keywords", "*.c ident\n", "main.c", "/* $Id$ */\nint one;\n", "/* $Id$ */\nint two;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SubstrateProject project;
    const std::string sid = project.create_session("cacacaca-0000-4000-8000-000000000000");
    const std::filesystem::path wt = project.worktree(sid);
    write_file(wt / ".gitattributes", c.attributes);
    write_file(wt / c.file, c.kept);
    const std::string one = project.save_checkpoint(sid, "one");
    ASSERT_EQ(project.git({"show", one + ":" + c.file}), c.kept);
    write_file(wt / c.file, c.dropped);
    const std::string two = project.save_checkpoint(sid, "two");

    auto dropped = checkpoint::drop_commit_with_cascade(project.bare, sid, two, "main", wt);
    ASSERT_TRUE(dropped) << dropped.error().message;
    EXPECT_EQ(dropped->worktree_error, std::nullopt);
    EXPECT_EQ(read_file(wt / c.file), c.kept);
    EXPECT_EQ(read_file(wt / "a.txt"), "one");
  }
}

}  // namespace
}  // namespace quaverlin::substrate::testing
