// Saving a merge of another line's checkpoint refuses a result that still
// holds the conflict markers the merge wrote, unless the user keeps them;
// files that carried marker-like lines on both sides merge as usual. A
// refusal leaves the worktree and the user's index as they were.

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

using project_commands::text;
using web_remote::json_string;

// Runs git in the session's worktree. The output keeps its final newline, which is why expected
// ids below are written with "\n" added.
std::string git(CheckpointRemote& fx, const std::vector<std::string>& args) { return testing::run_git(fx.worktree, args); }

// The worktree's index file as it stands on disk, byte for byte.
std::string index_bytes(CheckpointRemote& fx) {
  // Git is asked for the path because a linked worktree keeps its index outside its own folder.
  // The absolute form makes the read independent of this process's current directory.
  std::string path = git(fx, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return testing::read_file(path);
}

// One merge scenario: two lines grown from a common base, what the user does between preparing and
// saving, and the outcome expected.
struct Case {
  const char* name;
  // The other line's files and this line's, each saved over the same base.
  std::vector<std::pair<std::string, std::string>> theirs, ours;
  // Expected `conflictPaths` of the prepared merge, compared in order.
  std::vector<std::string> conflicts;
  // What the user does in the worktree after the merge was prepared.
  std::vector<std::pair<std::string, std::string>> settled;
  // Staging changes the index before the save, so a refusal that rebuilt the index from the tip
  // would be noticed.
  std::vector<std::string> staged;  // settled files the user adds to the index
  // Raw JSON appended to the save request's parameters, so a non-empty value has to begin with a
  // comma.
  std::string extra_params;
  std::string refusal;  // empty: the merge saves
};

// Every case builds its own history: a base checkpoint, another line on top of it, a restore to
// the base, then this line. The other line is merged into this one, and the save is checked either
// as a refusal that changes nothing or as a commit that matches the worktree.
TEST(MergeMarkers, AMergeStillHoldingItsConflictMarkersIsSavedOnlyWhenKept) {
  const std::string refused =
      "Invalid operation: These files still hold conflict markers: a.txt, b.txt. Settle them in the session's "
      "worktree, then save the merge again.";
  // The refusal lists just the files still unsettled: with a.txt settled and b.txt not, b.txt
  // alone is named. Settling everything back to this line is refused for another reason, as the
  // result equals the tip. The notes.md case has a `=======` line in the base and on both sides,
  // so a bare search for marker-like text would wrongly refuse it.
  const std::vector<Case> cases{
      {"clean", {{"c.txt", "theirs\n"}}, {{"a.txt", "ours\n"}}, {}, {}, {}, "", ""},
      {"unsettled",
       {{"a.txt", "theirs\n"}, {"b.txt", "bee theirs\n"}},
       {{"a.txt", "ours\n"}, {"b.txt", "bee ours\n"}},
       {"a.txt", "b.txt"},
       {},
       {},
       "",
       refused},
      {"half settled",
       {{"a.txt", "theirs\n"}, {"b.txt", "bee theirs\n"}},
       {{"a.txt", "ours\n"}, {"b.txt", "bee ours\n"}},
       {"a.txt", "b.txt"},
       {{"a.txt", "both\n"}},
       {"a.txt"},
       "",
       "Invalid operation: These files still hold conflict markers: b.txt. Settle them in the session's worktree, "
       "then save the merge again."},
      {"settled",
       {{"a.txt", "theirs\n"}, {"b.txt", "bee theirs\n"}},
       {{"a.txt", "ours\n"}, {"b.txt", "bee ours\n"}},
       {"a.txt", "b.txt"},
       {{"a.txt", "both\n"}, {"b.txt", "bee both\n"}},
       {},
       "",
       ""},
      {"settled back to this line",
       {{"a.txt", "theirs\n"}, {"b.txt", "bee theirs\n"}},
       {{"a.txt", "ours\n"}, {"b.txt", "bee ours\n"}},
       {"a.txt", "b.txt"},
       {{"a.txt", "ours\n"}, {"b.txt", "bee ours\n"}},
       {"b.txt"},
       "",
       "Invalid operation: substrate merge: the merge produced no changes relative to the current tip. Either every "
       "source-side change was already present or every conflict was resolved back to ours."},
      {"marker-like lines on both sides",
       {{"notes.md", "Title\n=======\n\nfrom the other line\n"}},
       {{"notes.md", "Title\n=======\n"}, {"a.txt", "ours\n"}},
       {},
       {},
       {},
       "",
       ""},
      {"kept on purpose",
       {{"a.txt", "theirs\n"}, {"b.txt", "bee theirs\n"}},
       {{"a.txt", "ours\n"}, {"b.txt", "bee ours\n"}},
       {"a.txt", "b.txt"},
       {},
       {},
       R"(,"keep_conflict_markers":true)",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case, since a saved or half-settled merge would change what the next case
    // starts from.
    CheckpointRemote fx;
    fx.write("a.txt", "base\n");
    fx.write("b.txt", "bee\n");
    fx.write("notes.md", "Title\n=======\n");
    const std::string base = save_checkpoint(fx, "base");
    for (const auto& [path, content] : c.theirs) fx.write(path, content);
    const std::string other = save_checkpoint(fx, "other line");
    // Going back to the base makes the next checkpoint a sibling of the other line. Without this
    // step this line would already contain the other one and there would be nothing to merge.
    auto restored = fx.steps({CheckpointRemote::request("restore_session_checkpoint",
                                                        R"("checkpoint_id":)" + json_string(base))});
    ASSERT_EQ(result_of(restored[0]).find("status")->as_string(), "restored");
    for (const auto& [path, content] : c.ours) fx.write(path, content);
    const std::string tip = save_checkpoint(fx, "this line");

    // Has no leading comma because it opens the parameters of both the prepare and the save
    // request.
    const std::string source = R"("source_checkpoint_id":)" + json_string(other);
    auto prepared = fx.steps({CheckpointRemote::request("prepare_session_merge", source)});
    std::vector<std::string> conflicts;
    for (const auto& path : result_of(prepared[0]).find("conflictPaths")->as_array()) conflicts.push_back(path.as_string());
    // Stops the test on a mismatch, because the settling steps and the refusal texts below assume
    // exactly these conflicts.
    ASSERT_EQ(conflicts, c.conflicts) << text(prepared[0]);
    // Has to come after the prepare, which writes its markers into the same files.
    for (const auto& [path, content] : c.settled) fx.write(path, content);
    for (const auto& path : c.staged) git(fx, {"add", "--", path});
    // Both snapshots are taken after the user's own staging, so they hold the state that a refusal
    // has to preserve.
    const std::string refs_before = git(fx, {"for-each-ref"});
    const std::string index_before = index_bytes(fx);

    auto saved = fx.steps({CheckpointRemote::request(
        "create_session_merge_checkpoint",
        source + R"(,"expected_target_checkpoint_id":)" + json_string(tip) + R"(,"title":"merge")" + c.extra_params)});
    // An empty refusal means the merge is expected to save. Otherwise the error text, HEAD, every
    // ref, the index and the conflicting files are checked in turn.
    if (!c.refusal.empty()) {
      EXPECT_EQ(error_of(saved[0]), c.refusal);
      EXPECT_EQ(git(fx, {"rev-parse", "HEAD"}), tip + "\n");
      EXPECT_EQ(git(fx, {"for-each-ref"}), refs_before);
      // Compared as a plain truth value so that a failure prints the readable list of staged
      // entries and not two binary files.
      EXPECT_TRUE(index_bytes(fx) == index_before)
          << "the refusal rewrote the user's index, now:\n" << git(fx, {"ls-files", "--stage"});
      // The worktree still holds the prepared merge as the user left it,
      // for them to go on settling.
      for (const auto& path : c.conflicts) {
        // A conflicting file the user rewrote has to hold their text, and one they left alone
        // still has its markers. In the half settled case a.txt reads "both" while b.txt contains
        // `<<<<<<<`.
        const auto settled = std::find_if(c.settled.begin(), c.settled.end(), [&](const auto& s) { return s.first == path; });
        const std::string now = testing::read_file(fx.worktree / path);
        if (settled != c.settled.end()) EXPECT_EQ(now, settled->second) << path;
        else EXPECT_NE(now.find("<<<<<<<"), std::string::npos) << path;
      }
      continue;
    }
    // Needed before the row is read: a reply without a result has no id to look up.
    ASSERT_NE(saved[0].find("result"), nullptr) << text(saved[0]);
    const std::string merge = result_of(saved[0]).find("id")->as_string();
    EXPECT_EQ(git(fx, {"rev-parse", "HEAD"}), merge + "\n");
    // The saved merge is what the index holds.
    EXPECT_EQ(git(fx, {"diff", "--cached", "--name-only", merge}), "");
    // Ties the commit to what the user saw on disk: "ours" in the clean case, "both" in the
    // settled one, and the text with its markers where they were kept on purpose.
    EXPECT_EQ(git(fx, {"show", merge + ":a.txt"}), testing::read_file(fx.worktree / "a.txt"));
  }
}

// Saving a merge takes only what preparing it takes: one of the session's
// own checkpoints, and while a merge is being settled, that merge. Kept
// markers skip no check; a refusal moves no ref.
TEST(MergeMarkers, TheSavedMergesSourceIsCheckedAsItsPreparationChecksIt) {
  // One merge is left open while saves naming other sources are tried against it. After three
  // refusals the open merge is saved, which shows that they did not discard it.
  CheckpointRemote fx;
  const auto other_worktree = add_other_session(fx);
  fx.write("a.txt", "base\n");
  const std::string base = save_checkpoint(fx, "base");
  // Saves one file whose content is the title, then returns to the base, so each call yields a
  // separate line with a single change. The restore is checked with EXPECT because the fatal
  // ASSERT macros cannot be used in a function that returns a value.
  auto line_from_base = [&](const std::string& path, const std::string& title) {
    fx.write(path, title + "\n");
    const std::string saved = save_checkpoint(fx, title);
    auto restored = fx.steps({CheckpointRemote::request("restore_session_checkpoint",
                                                        R"("checkpoint_id":)" + json_string(base))});
    EXPECT_EQ(result_of(restored[0]).find("status")->as_string(), "restored") << text(restored[0]);
    return saved;
  };
  const std::string pending = line_from_base("a.txt", "pending line");
  const std::string third = line_from_base("c.txt", "third line");
  fx.write("b.txt", "ours\n");
  // This line changes b.txt and the pending one a.txt, so the two merge without a conflict and
  // `cleanPaths` holds a.txt.
  const std::string tip = save_checkpoint(fx, "this line");
  std::ofstream(other_worktree / "draft.txt") << "another session's\n";
  auto other_saved = fx.steps({other_request("create_session_checkpoint", R"("title":"theirs")")});
  // A real checkpoint, but saved by the other session, so it has to be refused just like an id
  // that names nothing.
  const std::string foreign = result_of(other_saved[0]).find("id")->as_string();

  // Markers are kept in every request, so no refusal here can come from the marker check. The
  // expected target is the current tip as well, which leaves the source as the one thing that
  // differs.
  auto save_step = [&](const std::string& source) {
    return CheckpointRemote::request("create_session_merge_checkpoint",
                                     R"("source_checkpoint_id":)" + json_string(source) +
                                         R"(,"expected_target_checkpoint_id":)" + json_string(tip) +
                                         R"(,"title":"merge","keep_conflict_markers":true)");
  };
  // From here on a merge is being settled, which the refusal of the third line depends on.
  auto prepared = fx.steps({CheckpointRemote::request("prepare_session_merge",
                                                      R"("source_checkpoint_id":)" + json_string(pending))});
  ASSERT_EQ(text(*result_of(prepared[0]).find("cleanPaths")), R"(["a.txt"])") << text(prepared[0]);
  const std::string refs_before = git(fx, {"for-each-ref"});
  // Forty digits have the shape of a full commit id, so the request gets past any check of the
  // form and fails on reachability.
  const std::string unknown(40, '1');
  // The first two sources fail because this session's lines do not reach them. The third is one of
  // its own checkpoints and fails because another merge is open; that message shortens the pending
  // id to eight characters.
  const std::vector<std::pair<std::string, std::string>> refused{
      {unknown, "Invalid operation: Checkpoint " + unknown + " is not reachable from this session's line refs."},
      {foreign, "Invalid operation: Checkpoint " + foreign + " is not reachable from this session's line refs."},
      {third, "Invalid operation: The merge of checkpoint " + pending.substr(0, 8) +
                  " is still being settled in the worktree: save it or cancel it before merging another checkpoint."},
  };
  for (const auto& [source, refusal] : refused) {
    SCOPED_TRACE(source);
    auto saved = fx.steps({save_step(source)});
    EXPECT_EQ(error_of(saved[0]), refusal);
    EXPECT_EQ(git(fx, {"rev-parse", "HEAD"}), tip + "\n");
    EXPECT_EQ(git(fx, {"for-each-ref"}), refs_before);
  }

  auto saved = fx.steps({save_step(pending)});
  const auto& row = result_of(saved[0]);
  ASSERT_NE(row.find("merged_from_checkpoint_id"), nullptr) << text(row);
  EXPECT_EQ(row.find("merged_from_checkpoint_id")->as_string(), pending);
  const std::string merge = row.find("id")->as_string();
  // Prints the commit followed by its parents. The tip is the sole parent, so the source is not
  // part of the commit's ancestry and has to be read from `merged_from_checkpoint_id`.
  EXPECT_EQ(git(fx, {"rev-list", "--parents", "-1", merge}), merge + " " + tip + "\n");
  EXPECT_EQ(git(fx, {"show", merge + ":a.txt"}), "pending line\n");
}

// Over the web remote: opening a merge captures the unsaved work before
// writing, Cancel (abandon_session_merge) gives it back byte for byte, and a
// binary conflict is saved with the side the user took.
TEST(MergeMarkers, AnOpenedMergeIsCapturedAndCancelledOrSettledBySide) {
  // The same merge is opened twice: first over unsaved work and then cancelled, next over a clean
  // a.txt and settled by choosing a side for the binary file.
  CheckpointRemote fx;
  fx.write("a.txt", "base\n");
  // The length is given because the text starts with a NUL, at which a plain literal would end:
  // one NUL and four letters make 5. The NUL also makes git treat the file as binary, so no
  // markers can be written into it.
  fx.write("logo.png", std::string("\0base", 5));
  const std::string base = save_checkpoint(fx, "base");
  fx.write("a.txt", "theirs\n");
  fx.write("logo.png", std::string("\0theirs", 7));
  const std::string other = save_checkpoint(fx, "other line");
  auto restored = fx.steps({CheckpointRemote::request("restore_session_checkpoint",
                                                      R"("checkpoint_id":)" + json_string(base))});
  ASSERT_EQ(result_of(restored[0]).find("status")->as_string(), "restored");
  fx.write("logo.png", std::string("\0ours", 5));
  const std::string tip = save_checkpoint(fx, "this line");
  // Left out of any checkpoint on purpose. It differs from both the base and the other line, so
  // a.txt conflicts although the tip still holds the base text.
  fx.write("a.txt", "unsaved\n");
  const std::string source = R"("source_checkpoint_id":)" + json_string(other);
  // Taken before the merge is opened, so captures that earlier steps may have left do not count as
  // the merge's own.
  const std::string captures_before = git(fx, {"for-each-ref", "refs/quaverlin/wip/"});

  auto opened = fx.steps({CheckpointRemote::request("prepare_session_merge", source),
                          CheckpointRemote::await_event("session:workspace_changed")});
  const auto& preview = result_of(opened[0]);
  EXPECT_EQ(text(*preview.find("conflictPaths")), R"(["a.txt","logo.png"])");
  // Only logo.png is expected here: a.txt is text and its conflict shows as markers in the file.
  const auto& unmarked = preview.find("unmarkedConflicts")->as_array();
  ASSERT_EQ(unmarked.size(), 1U) << text(preview);
  EXPECT_EQ(unmarked[0].find("path")->as_string(), "logo.png");
  // Null stands for no side taken yet; the same field reads "source" further down, once a side is
  // chosen.
  EXPECT_TRUE(unmarked[0].find("chosen")->is_null());
  // The capture is a commit, so the unsaved text can be read from it while the worktree file holds
  // markers.
  const std::string capture = preview.find("captureCheckpointId")->as_string();
  EXPECT_EQ(git(fx, {"show", capture + ":a.txt"}), "unsaved\n");
  EXPECT_NE(testing::read_file(fx.worktree / "a.txt").find("<<<<<<<"), std::string::npos);
  auto cancelled = fx.steps({CheckpointRemote::request("abandon_session_merge")});
  EXPECT_EQ(text(result_of(cancelled[0])), "true");
  EXPECT_EQ(testing::read_file(fx.worktree / "a.txt"), "unsaved\n");
  EXPECT_EQ(git(fx, {"for-each-ref", "refs/quaverlin/wip/"}), captures_before) << "the merge's capture goes with it";

  // Back to the base text, so that a.txt now merges cleanly to "theirs" and logo.png is the one
  // conflict left.
  fx.write("a.txt", "base\n");
  // The same save is sent before and after the side is chosen. The first has to fail and leave the
  // merge open, or the choice and the second save would have nothing to work on.
  auto settled = fx.steps({
      CheckpointRemote::request("prepare_session_merge", source),
      CheckpointRemote::request("create_session_merge_checkpoint",
                                source + R"(,"expected_target_checkpoint_id":)" + json_string(tip) + R"(,"title":"merge")"),
      CheckpointRemote::request("choose_session_merge_side", R"("file_path":"logo.png","side":"source")"),
      CheckpointRemote::request("create_session_merge_checkpoint",
                                source + R"(,"expected_target_checkpoint_id":)" + json_string(tip) + R"(,"title":"merge")"),
  });
  EXPECT_NE(error_of(settled[1]).find("conflict with no conflict markers to settle: logo.png"), std::string::npos)
      << error_of(settled[1]);
  // The reply to the choice lists the conflict still, now with its side, so a settled file stays
  // visible to the page.
  EXPECT_EQ(text(*result_of(settled[2]).find("unmarkedConflicts")->as_array()[0].find("chosen")), R"("source")");
  const std::string merge = result_of(settled[3]).find("id")->as_string();
  // The bytes of the other line, NUL included, go into the commit, and not the "ours" bytes that
  // this line had saved.
  EXPECT_EQ(git(fx, {"show", merge + ":logo.png"}), std::string("\0theirs", 7));
  EXPECT_EQ(git(fx, {"show", merge + ":a.txt"}), "theirs\n");
}

// While a merge is being settled, its files (conflict markers and all) are
// not set aside as a WIP capture by a restore, to a checkpoint or to the
// base: the restore is refused, naming the merge, before it captures or
// stops anything, the line, the worktree and every ref left as they were,
// and the merge can still be cancelled.
TEST(MergeMarkers, NoRestoreWhileAMergeIsBeingSettled) {
  // Both lines change a.txt from the same base, so the prepared merge is sure to conflict. Each
  // kind of restore is then tried on it, and the cancel at the end has to bring this line's text
  // back.
  CheckpointRemote fx;
  fx.write("a.txt", "base\n");
  const std::string base = save_checkpoint(fx, "base");
  fx.write("a.txt", "theirs\n");
  const std::string other = save_checkpoint(fx, "other line");
  auto restored = fx.steps({CheckpointRemote::request("restore_session_checkpoint",
                                                      R"("checkpoint_id":)" + json_string(base))});
  ASSERT_EQ(result_of(restored[0]).find("status")->as_string(), "restored") << text(restored[0]);
  fx.write("a.txt", "ours\n");
  const std::string tip = save_checkpoint(fx, "this line");
  auto prepared = fx.steps({CheckpointRemote::request("prepare_session_merge",
                                                      R"("source_checkpoint_id":)" + json_string(other))});
  ASSERT_EQ(text(*result_of(prepared[0]).find("conflictPaths")), R"(["a.txt"])") << text(prepared[0]);
  // The full merged text is kept, because a refused restore has to leave the file identical and
  // not merely with some markers in it.
  const std::string merged = testing::read_file(fx.worktree / "a.txt");
  ASSERT_NE(merged.find("<<<<<<<"), std::string::npos);
  // The name of the branch HEAD is on. It is checked besides the commit, since a restore could
  // switch to another branch that points at the same commit.
  const std::string line = git(fx, {"symbolic-ref", "HEAD"});
  const std::string refs_before = git(fx, {"for-each-ref"});
  // The message names the checkpoint being merged, by its first eight characters, and not the
  // target of the restore. The same text therefore fits all three requests.
  const std::string refusal = "Invalid operation: A merge of checkpoint " + other.substr(0, 8) +
                              " is being settled in the worktree: save it as the merge or cancel it first.";

  // The second target is the very checkpoint being merged, which gets no exception. The last
  // request takes no checkpoint id and returns to the base branch.
  const std::vector<std::pair<std::string, std::string>> restores{
      {"to the base checkpoint", CheckpointRemote::request("restore_session_checkpoint",
                                                           R"("checkpoint_id":)" + json_string(base))},
      {"to the merged checkpoint", CheckpointRemote::request("restore_session_checkpoint",
                                                             R"("checkpoint_id":)" + json_string(other))},
      {"to the base branch", CheckpointRemote::request("restore_session_to_base")},
  };
  // The attempts share one worktree and are compared with the same snapshots, so a change left by
  // an earlier refusal would also fail the later rounds.
  for (const auto& [what, step] : restores) {
    SCOPED_TRACE(what);
    auto refused = fx.steps({step});
    EXPECT_EQ(error_of(refused[0]), refusal);
    EXPECT_EQ(git(fx, {"symbolic-ref", "HEAD"}), line);
    EXPECT_EQ(git(fx, {"rev-parse", "HEAD"}), tip + "\n");
    EXPECT_EQ(git(fx, {"for-each-ref"}), refs_before);
    EXPECT_EQ(testing::read_file(fx.worktree / "a.txt"), merged);
  }

  // Cancelling has to work after the refusals too. There was no unsaved work when the merge was
  // opened, so a.txt returns to the text saved at the tip.
  auto cancelled = fx.steps({CheckpointRemote::request("abandon_session_merge")});
  EXPECT_EQ(text(result_of(cancelled[0])), "true") << text(cancelled[0]);
  EXPECT_EQ(testing::read_file(fx.worktree / "a.txt"), "ours\n");
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands
