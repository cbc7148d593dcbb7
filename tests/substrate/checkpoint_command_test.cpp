// The checkpoint command with a fake terminal: captures go into the
// session-state folder, are put back when the checkpoint fails, and the
// live recording is let go only once its bytes are stored.
#include "substrate/checkpoint/checkpoint_command.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "substrate/fake_terminal.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/merge/checkpoint_merge.hpp"
#include "substrate/worktree/restore.hpp"
#include "substrate/zorv/state_dir.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using checkpoint::CapturedRecording;

// Every test gets a new project, session and fake terminal, along with lists of the announced
// pushes and events, so a test can check what the command did as well as what it returned.
class CheckpointCommand : public ::testing::Test {
 protected:
  CheckpointCommand() : sid_(project_.create_session("feedface-0000-0000-0000-000000000001")) {}

  // The callbacks hold the fixture's address, and the terminal is shared, not copied: tests change
  // terminal_ after this call and the command sees it. The worktree callback ignores the session
  // it is asked for and gives the fixture's own.
  checkpoint::CheckpointCommandServices services() {
    return {terminal_, [this](std::string_view) -> Result<fs::path> { return project_.worktree(sid_); },
            [this](std::string_view, std::string_view reason) { pushes_.emplace_back(reason); },
            [this](std::string_view name, const json::Value& payload) {
              // Name and payload are joined into one string, so the tests compare the exact JSON,
              // key order included.
              events_.push_back(std::string(name) + " " + json::to_string(payload));
            }};
  }

  // Must stay declared before sid_, since members are initialised in declaration order and the
  // session is created from the project.
  SubstrateProject project_;
  std::string sid_;
  FakeTerminal terminal_;
  std::vector<std::string> pushes_;
  std::vector<std::string> events_;
};

TEST_F(CheckpointCommand, CapturesTheTerminalStateAndAnnouncesTheCheckpoint) {
  write_file(project_.worktree(sid_) / "work.txt", "work");
  auto s = services();
  // The padded title comes back trimmed, and a description of nothing but blanks comes back as
  // none.
  auto row = checkpoint::create_session_checkpoint(s, sid_, "  Saved work  ", std::string("   "));
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(row->title, "Saved work");
  EXPECT_EQ(row->description, std::nullopt);
  EXPECT_EQ(terminal_.released, 1);
  EXPECT_EQ(pushes_, std::vector<std::string>{"create_session_checkpoint"});
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], "session:checkpoint_created {\"sessionId\":\"" + sid_ + "\",\"checkpointId\":\"" + row->id + "\"}");
  const fs::path state = zorv::session_state_dir(project_.worktree(sid_));
  EXPECT_EQ(read_file(state / "scrollback"), "$ ls\n");
  EXPECT_TRUE(fs::exists(state / "agent-history" / "0001.jsonl"));
  EXPECT_TRUE(fs::exists(state / "recording" / "0001.cast"));
}

TEST_F(CheckpointCommand, PutsTheTerminalStateBackWhenNothingChanged) {
  auto s = services();
  write_file(project_.worktree(sid_) / "first.txt", "first\n");
  // This checkpoint is the one the refused call is compared with. It also sends a push and an
  // event and releases the recording, so those records are reset before the second call.
  ASSERT_TRUE(checkpoint::create_session_checkpoint(s, sid_, "First", std::nullopt));
  events_.clear();
  pushes_.clear();
  terminal_.released = 0;
  const fs::path state = zorv::session_state_dir(project_.worktree(sid_));
  // With the folder gone beforehand, its absence at the end shows that the refused call left none
  // behind.
  fs::remove_all(state / "terminal-history");
  // A text unlike what the first checkpoint stored shows whether the earlier state survives. The
  // refusal further down also shows that edits in the state folder do not count as changes to the
  // worktree.
  write_file(state / "agent-history" / "0001.jsonl", "old agent history");
  // The live tape gets new bytes, so there is something to lose if the refused call were to take
  // them.
  terminal_.tape += "[0.2, \"o\", \"more\"]\n";
  const std::string tape_before = terminal_.tape;
  // Refused before the recording is read: an unreadable capture makes no
  // difference.
  terminal_.unreadable_capture = true;
  auto refused = checkpoint::create_session_checkpoint(s, sid_, "Nothing new", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "No changes to capture - the working tree is identical to the previous checkpoint.");
  EXPECT_EQ(terminal_.tape, tape_before);
  EXPECT_EQ(terminal_.released, 0);
  EXPECT_EQ(read_file(state / "agent-history" / "0001.jsonl"), "old agent history");
  EXPECT_FALSE(fs::exists(state / "terminal-history"));
  EXPECT_TRUE(fs::exists(state / "recording" / "0001.cast"));
  // The first checkpoint's recording stays, and no second one is left beside it.
  EXPECT_FALSE(fs::exists(state / "recording" / "0002.cast"));
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(pushes_.empty());
}

// What the capture took goes back on every way out, an exception too: the
// live tape keeps its bytes and the agent history its earlier state.
TEST_F(CheckpointCommand, PutsTheTerminalStateBackWhenTheCheckpointThrows) {
  auto s = services();
  write_file(project_.worktree(sid_) / "first.txt", "first\n");
  ASSERT_TRUE(checkpoint::create_session_checkpoint(s, sid_, "First", std::nullopt));
  const fs::path state = zorv::session_state_dir(project_.worktree(sid_));
  write_file(state / "agent-history" / "0001.jsonl", "old agent history");
  // A real change in the worktree, so the call is not refused as unchanged and gets as far as the
  // scrollback, which throws.
  write_file(project_.worktree(sid_) / "second.txt", "second\n");
  terminal_.tape += "[0.2, \"o\", \"more\"]\n";
  const std::string tape_before = terminal_.tape;
  terminal_.released = 0;
  terminal_.throwing_scrollback = true;
  EXPECT_THROW((void)checkpoint::create_session_checkpoint(s, sid_, "Second", std::nullopt), std::runtime_error);
  EXPECT_EQ(terminal_.tape, tape_before);
  // The recording was never let go, so the terminal still owns the bytes compared above.
  EXPECT_EQ(terminal_.released, 0);
  EXPECT_EQ(read_file(state / "agent-history" / "0001.jsonl"), "old agent history");
}

TEST_F(CheckpointCommand, RefusesAnEmptyTitleBeforeAnyCapture) {
  auto s = services();
  auto refused = checkpoint::create_session_checkpoint(s, sid_, " \t ", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "create_session_checkpoint: title must not be empty");
  // The tape is still the header and one event line long, so the refusal came before anything was
  // taken from it.
  EXPECT_EQ(terminal_.tape.size(), kFakeTapeHeader.size() + std::string("[0.1, \"o\", \"hello\"]\n").size());
}

// A session without a running terminal can still be checkpointed: the row carries no recording
// time, and there is no recording to release.
TEST_F(CheckpointCommand, WorksWithoutALiveTerminal) {
  terminal_.live = false;
  write_file(project_.worktree(sid_) / "work.txt", "work");
  auto s = services();
  auto row = checkpoint::create_session_checkpoint(s, sid_, "No terminal", std::nullopt);
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(row->dvr_time_ms, std::nullopt);
  EXPECT_EQ(terminal_.released, 0);
}

}  // namespace
}  // namespace quaverlin::substrate::testing

namespace quaverlin::substrate::testing {
namespace {

// Base holds 1, 2, 3; source changes the first line to one, and target changes the third to three.
// The edits do not overlap, so the merge gives one, 2, three, and the merge checkpoint records
// that worktree.
TEST_F(CheckpointCommand, MergeCheckpointCapturesMergesAndAnnounces) {
  auto s = services();
  write_file(project_.worktree(sid_) / "a.txt", "1\n2\n3\n");
  // value() throws if the checkpoint failed, which ends the test here, as the later steps need
  // this id.
  const std::string base = checkpoint::create_session_checkpoint(s, sid_, "base", std::nullopt).value().id;
  write_file(project_.worktree(sid_) / "a.txt", "one\n2\n3\n");
  const std::string source = checkpoint::create_session_checkpoint(s, sid_, "source", std::nullopt).value().id;
  // Going back to base before the next edit keeps the source's change out of target, so the two
  // really diverge.
  ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project_.bare, project_.home, sid_, base));
  write_file(project_.worktree(sid_) / "a.txt", "1\n2\nthree\n");
  const std::string target = checkpoint::create_session_checkpoint(s, sid_, "target", std::nullopt).value().id;
  auto prepared = merge::prepare_substrate_merge(project_.bare, project_.worktree(sid_), base, source).value();
  // The merged text has to be in the worktree before the command runs, since the command captures
  // what it finds there.
  ASSERT_TRUE(merge::apply_merge_to_worktree(project_.worktree(sid_), prepared));
  // The three plain checkpoints announced themselves too. Cleared before the refused call, the
  // list also shows, by its single entry at the end, that the refusal announced nothing.
  events_.clear();
  auto paths = [this](std::string_view) -> Result<checkpoint::SessionSubstratePaths> {
    return checkpoint::SessionSubstratePaths{project_.home, sid_, project_.worktree(sid_)};
  };
  checkpoint::MergeCheckpointArgs args{"not-an-oid", std::nullopt, "merge", std::nullopt, "ours"};
  auto bad = checkpoint::create_session_merge_checkpoint(s, paths, sid_, args);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("source_checkpoint_id not-an-oid is not a valid git oid"));
  args = {source, target, "  Merged  ", std::string("  "), "fresh"};
  auto row = checkpoint::create_session_merge_checkpoint(s, paths, sid_, args);
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(row->kind, "merge");
  EXPECT_EQ(row->title, "Merged");
  // The target is the parent, and the source is recorded separately as what was merged in.
  EXPECT_EQ(row->parent_checkpoint_id, target);
  EXPECT_EQ(row->merged_from_checkpoint_id, source);
  ASSERT_EQ(events_.size(), 1u);
  // A merge event carries the kind and the source id on top of the two ids a plain checkpoint
  // announces.
  EXPECT_EQ(events_[0], "session:checkpoint_created {\"sessionId\":\"" + sid_ + "\",\"checkpointId\":\"" + row->id +
                            "\",\"kind\":\"merge\",\"mergedFromCheckpointId\":\"" + source + "\"}");
  // Taking the merge checkpoint leaves the merged file as it was applied.
  EXPECT_EQ(read_file(project_.worktree(sid_) / "a.txt"), "one\n2\nthree\n");
}

}  // namespace
}  // namespace quaverlin::substrate::testing
