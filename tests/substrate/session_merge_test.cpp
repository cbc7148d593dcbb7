// A checkpoint merge written into a session's worktree: captured before a
// file is written, put back exactly when abandoned, never written twice over
// itself, and saved only once every conflict the merge could mark nothing
// in has a side chosen.
#include "substrate/merge/session_merge.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/checkpoint/drop_checkpoint.hpp"
#include "substrate/checkpoint/restore_checkpoint.hpp"
#include "substrate/fake_terminal.hpp"
#include "substrate/merge/checkpoint_merge.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/restore.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using namespace merge;

// Every entry of the worktree (`.git` and `.zorv` left out): its kind,
// permission bits and bytes or link target.
std::map<std::string, std::string> snapshot_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (relative == ".git" || relative == ".zorv") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (it->is_symlink()) out[relative] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[relative] = "dir";
    else out[relative] = "file " + std::to_string(st.st_mode & 07777) + " " + read_file(it->path());
  }
  return out;
}

class SessionMerge : public ::testing::Test {
 protected:
  SessionMerge() : sid_(project_.create_session("abcdef02-0000-0000-0000-000000000000")), wt_(project_.worktree(sid_)) {}

  std::string save(const std::string& title) {
    checkpoint::CheckpointRequest request;
    request.worktree = wt_;
    request.session_id = sid_;
    request.title = title;
    auto row = checkpoint::substrate_create_checkpoint(request);
    EXPECT_TRUE(row) << (row ? "" : row.error().display());
    return row ? row->id : std::string();
  }

  // Base, then the source's line, then the target's line from the base.
  struct Lines {
    std::string base, source, target;
  };
  Lines lines(const std::function<void()>& base, const std::function<void()>& source,
              const std::function<void()>& target) {
    Lines out;
    base();
    out.base = save("base");
    source();
    out.source = save("source");
    EXPECT_TRUE(worktree::restore_worktree_to_checkpoint(project_.bare, project_.home, sid_, out.base));
    target();
    out.target = save("target");
    return out;
  }

  SessionMergeRequest request(const Lines& l, const std::string& source) const {
    return {project_.bare, wt_, sid_, l.target, l.base, source, false};
  }

  MergeCheckpointRequest save_request(const Lines& l) const {
    return {project_.home, sid_, l.target, l.source, DotZorvPolicy::ours, "merge", {}, {}, {}, {}, {}};
  }

  std::string index_bytes() const {
    std::string path = run_git(wt_, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
    path.pop_back();
    return read_file(path);
  }

  SubstrateProject project_;
  std::string sid_;
  fs::path wt_;
};

TEST_F(SessionMerge, WritingCapturesTheWorktreeFirstAndAbandoningPutsItBackExactly) {
  const auto l = lines([&] { write_file(wt_ / "a.txt", "1\n"); write_file(wt_ / "tool.sh", "#!/bin/sh\n"); },
                       [&] { write_file(wt_ / "a.txt", "source\n"); write_file(wt_ / "new.txt", "new\n"); },
                       [&] { write_file(wt_ / "a.txt", "target\n"); });
  // Unsaved work: an edit, an executable bit, a link, an untracked file staged.
  write_file(wt_ / "a.txt", "target, edited\n");
  fs::permissions(wt_ / "tool.sh", fs::perms(0755));
  fs::create_symlink("a.txt", wt_ / "current");
  write_file(wt_ / "scratch.txt", "scratch\n");
  run_git(wt_, {"add", "--", "scratch.txt"});
  const auto before = snapshot_of(wt_);
  const std::string index_before = index_bytes();
  const std::string wips = "refs/quaverlin/wip/" + sid_ + "/";

  auto written = write_session_merge(request(l, l.source));
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_TRUE(written->written);
  EXPECT_EQ(written->merge.conflict_paths, std::vector<std::string>{"a.txt"});
  ASSERT_TRUE(written->merge.capture);
  EXPECT_EQ(project_.git({"for-each-ref", "--format=%(objectname)", wips}), *written->merge.capture + "\n");
  EXPECT_EQ(project_.git({"show", *written->merge.capture + ":a.txt"}), "target, edited\n");
  EXPECT_EQ(project_.git({"show", *written->merge.capture + ":scratch.txt"}), "scratch\n");
  const std::string merged = read_file(wt_ / "a.txt");
  EXPECT_NE(merged.find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(read_file(wt_ / "new.txt"), "new\n");

  // Opened again, the merge is answered as written, not merged over itself;
  // another checkpoint's merge waits until this one is saved or abandoned.
  auto again = write_session_merge(request(l, l.source));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->resumed);
  EXPECT_FALSE(again->written);
  EXPECT_EQ(read_file(wt_ / "a.txt"), merged);
  auto other = write_session_merge(request(l, l.base));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().text().find("is still being settled in the worktree"), std::string::npos)
      << other.error().text();

  auto abandoned = abandon_session_merge(wt_, sid_);
  ASSERT_TRUE(abandoned) << abandoned.error().display();
  EXPECT_TRUE(*abandoned);
  const auto after = snapshot_of(wt_);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(index_bytes() == index_before) << run_git(wt_, {"ls-files", "--stage"});
  EXPECT_EQ(run_git(wt_, {"rev-parse", "HEAD"}), l.target + "\n");
  EXPECT_EQ(project_.git({"for-each-ref", wips}), "") << "the merge's capture is dropped with it";
  EXPECT_FALSE(*abandon_session_merge(wt_, sid_));
  project_.expect_fsck_clean();
}

// A plain checkpoint while a merge is being settled would save its conflict
// markers (and only the workspace's side where no marker shows): refused,
// the line left where it was, until the merge is saved or cancelled.
TEST_F(SessionMerge, APlainCheckpointWaitsUntilTheMergeIsSettled) {
  const auto l = lines([&] { write_file(wt_ / "a.txt", "base\n"); }, [&] { write_file(wt_ / "a.txt", "source\n"); },
                       [&] { write_file(wt_ / "a.txt", "target\n"); });
  auto written = write_session_merge(request(l, l.source));
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_NE(read_file(wt_ / "a.txt").find("<<<<<<<"), std::string::npos);
  const std::string line = run_git(wt_, {"symbolic-ref", "HEAD"});
  const std::string refs = project_.git({"for-each-ref", "--format=%(objectname) %(refname)", "refs/quaverlin/"});

  checkpoint::CheckpointRequest plain;
  plain.worktree = wt_;
  plain.session_id = sid_;
  plain.title = "progress";
  auto refused = checkpoint::substrate_create_checkpoint(plain);
  ASSERT_FALSE(refused) << "saved as " << refused->id;
  EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(refused.error().text(), "A merge of checkpoint " + l.source.substr(0, 8) +
                                           " is being settled in the worktree: save it as the merge or cancel it "
                                           "first.");
  EXPECT_EQ(run_git(wt_, {"symbolic-ref", "HEAD"}), line);
  EXPECT_EQ(run_git(wt_, {"rev-parse", "HEAD"}), l.target + "\n");
  EXPECT_EQ(project_.git({"for-each-ref", "--format=%(objectname) %(refname)", "refs/quaverlin/"}), refs);

  // Cancelled, the merge no longer stands in the way.
  ASSERT_TRUE(abandon_session_merge(wt_, sid_).value());
  write_file(wt_ / "a.txt", "target, edited\n");
  auto saved = checkpoint::substrate_create_checkpoint(plain);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(project_.git({"show", saved->id + ":a.txt"}), "target, edited\n");
}

// Neither a restore nor a drop takes the worktree while a merge is being
// settled there: a restore would set its files aside in a WIP capture,
// conflict markers and all, and a drop would move the line from the tip the
// merge was written on; either way the merge could then be neither saved
// nor cancelled. Both are refused, and the restore's forecast with them,
// before anything is captured, stopped or moved, whichever line the drop
// rewinds; the merge is still there to cancel, and then a restore runs.
TEST_F(SessionMerge, NoRestoreOrDropWhileAMergeIsBeingSettled) {
  auto l = lines([&] { write_file(wt_ / "a.txt", "base\n"); }, [&] { write_file(wt_ / "a.txt", "source\n"); },
                 [&] { write_file(wt_ / "a.txt", "target\n"); });
  // A checkpoint of the target's line the merge writes nothing of: dropping
  // it would write no file the merge wrote.
  write_file(wt_ / "c.txt", "later\n");
  const std::string conflicted = l.target;
  l.target = save("later");
  auto written = write_session_merge(request(l, l.source));
  ASSERT_TRUE(written) << written.error().display();
  const std::string merged = read_file(wt_ / "a.txt");
  ASSERT_NE(merged.find("<<<<<<<"), std::string::npos);
  const std::string line = run_git(wt_, {"symbolic-ref", "HEAD"});
  const std::string refs = project_.git({"for-each-ref", "--format=%(objectname) %(refname)", "refs/quaverlin/"});
  const std::string refusal = "A merge of checkpoint " + l.source.substr(0, 8) +
                              " is being settled in the worktree: save it as the merge or cancel it first.";

  FakeTerminal terminal;
  int stops = 0;
  checkpoint::RestoreServices services{terminal,
                                       [&](std::string_view) { ++stops; },
                                       [](std::string_view, const checkpoint::RestoredTerminalState&) {},
                                       [](std::string_view, const std::optional<std::string>&) {},
                                       [](std::string_view, std::string_view) {},
                                       [](std::string_view, const json::Value&) {}};
  const auto context = [&](const std::string& target) {
    return checkpoint::CheckpointRestoreContext{target, "main", project_.home, project_.bare, wt_, sid_, target};
  };
  // What each answered: its refusal, else what it did.
  const auto refused_with = [](const auto& result) -> std::string {
    if (!result) return std::string(result.error().code_name()) + ": " + result.error().text();
    return "done";
  };
  const auto restore = [&](const std::string& target) {
    return refused_with(checkpoint::substrate_restore_checkpoint(services, sid_, context(target)));
  };
  const auto drop = [&](const std::string& target) -> std::string {
    auto dropped = checkpoint::drop_commit_with_cascade(project_.bare, sid_, target, "main", wt_);
    if (dropped) return "done";
    return std::string(dropped.error().kind == checkpoint::DropCommitError::Kind::settling_merge ? "settling merge: "
                                                                                                 : "other: ") +
           dropped.error().message;
  };
  struct Case {
    std::string what;
    std::function<std::string()> run;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"a restore of the merge base", [&] { return restore(l.base); }, "invalid_operation: " + refusal},
      {"a restore of the merged checkpoint", [&] { return restore(l.source); }, "invalid_operation: " + refusal},
      {"the forecast of a restore",
       [&] { return refused_with(checkpoint::foresee_restore_status(context(l.base))); },
       "invalid_operation: " + refusal},
      {"a drop of the worktree line's tip", [&] { return drop(l.target); }, "settling merge: " + refusal},
      {"a drop on the merged checkpoint's line", [&] { return drop(l.source); }, "settling merge: " + refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.answer);
    EXPECT_EQ(run_git(wt_, {"symbolic-ref", "HEAD"}), line);
    EXPECT_EQ(run_git(wt_, {"rev-parse", "HEAD"}), l.target + "\n");
    EXPECT_EQ(project_.git({"for-each-ref", "--format=%(objectname) %(refname)", "refs/quaverlin/"}), refs);
    EXPECT_EQ(read_file(wt_ / "a.txt"), merged);
    EXPECT_EQ(stops, 0) << "the session's terminals were stopped";
  }

  auto abandoned = abandon_session_merge(wt_, sid_);
  ASSERT_TRUE(abandoned) << abandoned.error().display();
  EXPECT_TRUE(*abandoned);
  EXPECT_EQ(read_file(wt_ / "a.txt"), "target\n");
  EXPECT_EQ(restore(conflicted), "done");
  EXPECT_EQ(run_git(wt_, {"rev-parse", "HEAD"}), conflicted + "\n");
}

// Cancelling takes back what the merge wrote and nothing else: work done in
// the worktree after the merge was written (a new file, an edit elsewhere,
// a staged change, an edit of a file the merge wrote) stays, and the
// worktree as it was at the cancel is kept as a capture first.
TEST_F(SessionMerge, CancellingKeepsWhatWasWrittenAfterTheMerge) {
  const std::string bin = std::string("\0\1base", 6);
  const auto l = lines(
      [&] {
        for (const char* name : {"a.txt", "b.txt", "keep.txt", "stay.txt"}) write_file(wt_ / name, "base\n");
        write_file(wt_ / "img.bin", bin);
      },
      [&] {
        write_file(wt_ / "a.txt", "source\n");
        write_file(wt_ / "b.txt", "source\n");
        write_file(wt_ / "dir/new.txt", "new\n");
        write_file(wt_ / "img.bin", std::string("\0\1source", 8));
      },
      [&] { write_file(wt_ / "img.bin", std::string("\0\1target", 8)); });
  auto written = write_session_merge(request(l, l.source));
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_TRUE(choose_session_merge_side(wt_, sid_, "img.bin", MergeSide::source));
  EXPECT_EQ(read_file(wt_ / "a.txt"), "source\n");

  // The agent goes on working while the user reads the merge.
  write_file(wt_ / "later.txt", "later\n");
  write_file(wt_ / "keep.txt", "edited\n");
  write_file(wt_ / "stay.txt", "staged\n");
  run_git(wt_, {"add", "--", "stay.txt"});
  write_file(wt_ / "b.txt", "the agent's\n");
  const std::string index_before = index_bytes();
  const std::string wips = "refs/quaverlin/wip/" + sid_ + "/";

  auto abandoned = abandon_session_merge(wt_, sid_);
  ASSERT_TRUE(abandoned) << abandoned.error().display();
  EXPECT_TRUE(*abandoned);
  EXPECT_EQ(read_file(wt_ / "later.txt"), "later\n");
  EXPECT_EQ(read_file(wt_ / "keep.txt"), "edited\n");
  EXPECT_EQ(read_file(wt_ / "stay.txt"), "staged\n");
  EXPECT_TRUE(index_bytes() == index_before) << run_git(wt_, {"ls-files", "--stage"});
  EXPECT_EQ(read_file(wt_ / "b.txt"), "the agent's\n") << "changed since the merge wrote it: kept";
  // The merge's own writes are taken back.
  EXPECT_EQ(read_file(wt_ / "a.txt"), "base\n");
  EXPECT_EQ(read_file(wt_ / "img.bin"), std::string("\0\1target", 8));
  EXPECT_FALSE(fs::exists(wt_ / "dir"));
  EXPECT_EQ(run_git(wt_, {"rev-parse", "HEAD"}), l.target + "\n");
  // The worktree at the cancel, merge and later work in it, is kept.
  const std::string kept = project_.git({"for-each-ref", "--format=%(objectname)", wips});
  ASSERT_EQ(std::count(kept.begin(), kept.end(), '\n'), 1) << kept;
  const std::string capture = kept.substr(0, kept.size() - 1);
  EXPECT_EQ(project_.git({"show", capture + ":later.txt"}), "later\n");
  EXPECT_EQ(project_.git({"show", capture + ":a.txt"}), "source\n");
  EXPECT_FALSE(*abandon_session_merge(wt_, sid_));
  project_.expect_fsck_clean();
}

// A cancel that finds only the merge's own writes keeps no capture of them;
// one that finds other work too (a file the merge never wrote, the merge's
// files untouched) keeps the worktree it found.
TEST_F(SessionMerge, TheCancelsCaptureIsKeptOnlyWhenItHoldsMoreThanTheMerge) {
  const auto l = lines([&] { write_file(wt_ / "a.txt", "base\n"); }, [&] { write_file(wt_ / "a.txt", "source\n"); },
                       [&] { write_file(wt_ / "other.txt", "target\n"); });
  const std::string wips = "refs/quaverlin/wip/" + sid_ + "/";
  for (const bool later_work : {false, true}) {
    auto written = write_session_merge(request(l, l.source));
    ASSERT_TRUE(written) << written.error().display();
    ASSERT_EQ(read_file(wt_ / "a.txt"), "source\n");
    if (later_work) write_file(wt_ / "later.txt", "later\n");
    auto abandoned = abandon_session_merge(wt_, sid_);
    ASSERT_TRUE(abandoned) << abandoned.error().display();
    EXPECT_EQ(read_file(wt_ / "a.txt"), "base\n");
    const std::string kept = project_.git({"for-each-ref", "--format=%(objectname)", wips});
    ASSERT_EQ(std::count(kept.begin(), kept.end(), '\n'), later_work ? 1 : 0) << kept;
    if (later_work) {
      EXPECT_EQ(project_.git({"show", kept.substr(0, kept.size() - 1) + ":later.txt"}), "later\n");
    }
  }
}

// A link put where the merge wrote a file is a change since, even one to a
// file holding the very bytes the merge wrote: it is told apart as the link
// it is, not by what it points at, and the cancel leaves it and keeps the
// worktree it found as a capture.
TEST_F(SessionMerge, ALinkPutWhereTheMergeWroteAFileIsKeptByTheCancel) {
  const auto l = lines([&] { write_file(wt_ / "a.txt", "base\n"); }, [&] { write_file(wt_ / "a.txt", "source\n"); },
                       [&] { write_file(wt_ / "other.txt", "target\n"); });
  auto written = write_session_merge(request(l, l.source));
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_EQ(read_file(wt_ / "a.txt"), "source\n");
  write_file(wt_ / "copy.txt", "source\n");
  fs::remove(wt_ / "a.txt");
  fs::create_symlink("copy.txt", wt_ / "a.txt");

  auto abandoned = abandon_session_merge(wt_, sid_);
  ASSERT_TRUE(abandoned) << abandoned.error().display();
  EXPECT_TRUE(*abandoned);
  ASSERT_TRUE(fs::is_symlink(wt_ / "a.txt"));
  EXPECT_EQ(fs::read_symlink(wt_ / "a.txt"), "copy.txt");
  const std::string kept = project_.git({"for-each-ref", "--format=%(objectname)", "refs/quaverlin/wip/" + sid_ + "/"});
  ASSERT_EQ(std::count(kept.begin(), kept.end(), '\n'), 1) << kept;
  EXPECT_EQ(project_.git({"cat-file", "-p", kept.substr(0, kept.size() - 1) + ":a.txt"}), "copy.txt");
}

// A binary file both sides changed, and a file the source deleted that the
// workspace edited: the merge marks nothing in either, so the save waits for
// a side of each; the side taken is what the merge checkpoint holds.
TEST_F(SessionMerge, AConflictWithNoMarkersIsSavedOnlyWithAChosenSide) {
  const std::string bin = std::string("\0\1base", 6);
  const std::string bin_source = std::string("\0\1source", 8);
  const std::string bin_target = std::string("\0\1target", 8);
  const auto l = lines([&] { write_file(wt_ / "img.bin", bin); write_file(wt_ / "d.txt", "d\n"); },
                       [&] {
                         write_file(wt_ / "img.bin", bin_source);
                         fs::remove(wt_ / "d.txt");
                         write_file(wt_ / "s.txt", "s\n");
                       },
                       [&] { write_file(wt_ / "img.bin", bin_target); write_file(wt_ / "d.txt", "d edited\n"); });

  auto written = write_session_merge(request(l, l.source));
  ASSERT_TRUE(written) << written.error().display();
  std::vector<std::string> unmarked;
  for (const auto& c : written->merge.unmarked) unmarked.push_back(c.path);
  EXPECT_EQ(unmarked, (std::vector<std::string>{"d.txt", "img.bin"}));
  EXPECT_EQ(read_file(wt_ / "img.bin"), bin_target);

  auto refused = finalize_substrate_merge(save_request(l));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "These files conflict with no conflict markers to settle: d.txt, img.bin. Take the "
            "workspace's or the merged checkpoint's version of each, then save the merge again.");
  auto kept = save_request(l);
  kept.keep_conflict_markers = true;
  EXPECT_FALSE(finalize_substrate_merge(kept)) << "keeping markers chooses no side";

  ASSERT_TRUE(choose_session_merge_side(wt_, sid_, "img.bin", MergeSide::source));
  EXPECT_EQ(read_file(wt_ / "img.bin"), bin_source);
  ASSERT_TRUE(choose_session_merge_side(wt_, sid_, "d.txt", MergeSide::source));
  EXPECT_FALSE(fs::exists(wt_ / "d.txt"));
  // Changing one's mind gives the workspace's back.
  auto chosen = choose_session_merge_side(wt_, sid_, "d.txt", MergeSide::workspace);
  ASSERT_TRUE(chosen) << chosen.error().display();
  EXPECT_EQ(read_file(wt_ / "d.txt"), "d edited\n");
  EXPECT_TRUE(unchosen_paths(*chosen).empty());
  EXPECT_FALSE(choose_session_merge_side(wt_, sid_, "s.txt", MergeSide::source)) << "a clean file waits for no side";

  auto merged = finalize_substrate_merge(save_request(l));
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(project_.git({"show", *merged + ":img.bin"}), bin_source);
  EXPECT_EQ(project_.git({"show", *merged + ":d.txt"}), "d edited\n");
  EXPECT_EQ(project_.git({"show", *merged + ":s.txt"}), "s\n");
  EXPECT_FALSE(*abandon_session_merge(wt_, sid_)) << "a saved merge is no longer pending";
}

}  // namespace
}  // namespace quaverlin::substrate::testing
