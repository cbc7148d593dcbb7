// What a checkpoint's message reads back as: a description is text whatever
// its lines look like (to a listing, a fork and a restore alike), and the
// shapes the rebase and the import leave in repositories keep their trailers.
#include <gtest/gtest.h>

#include "substrate/base_update/base_update.hpp"
#include "substrate/checkpoint/checkpoint_message.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/checkpoint/list_checkpoints.hpp"
#include "substrate/checkpoint/restore_gate.hpp"
#include "substrate/fork.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/restore.hpp"
#include "time/clock.hpp"

namespace quaverlin::substrate::testing {
namespace {

constexpr std::string_view kSessionId = "550e8400-e29b-41d4-a716-446655440000";

TEST(CheckpointMessage, ADescriptionThatLooksLikeTrailersIsKeptAsText) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  const auto wt = project.worktree(sid);
  const std::vector<std::string> descriptions = {
      "note\nQuaverlin-Dvr-Time-Ms: 5",
      "Quaverlin-Merged-From-Checkpoint: 0123abcd",
      "pasted\nQuaverlin-Kind: wip\n\nQuaverlin-Dvr-Time-Ms: 900000",
  };
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    SCOPED_TRACE(descriptions[i]);
    write_file(wt / "a.txt", std::to_string(i));
    checkpoint::CheckpointRequest request;
    request.worktree = wt;
    request.session_id = std::string(kSessionId);
    request.title = "T";
    request.description = descriptions[i];
    auto created = checkpoint::substrate_create_checkpoint(request);
    ASSERT_TRUE(created) << created.error().display();
    auto rows = checkpoint::list_substrate_checkpoints(wt, kSessionId, 1);
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 1u);
    const auto& row = rows->front();
    EXPECT_EQ(row.id, created->id);
    EXPECT_EQ(row.kind, "manual_restore_point");
    EXPECT_EQ(row.description, descriptions[i]);
    EXPECT_EQ(row.dvr_time_ms, std::nullopt);
    EXPECT_EQ(row.merged_from_checkpoint_id, std::nullopt);
  }
}

// A rebase appends its block after a blank line to the copied message, an
// import likewise to the teammate's: the trailers before it still count.
TEST(CheckpointMessage, TrailersBeforeARebaseOrImportBlockStillCount) {
  struct Case {
    std::string message;
    std::string kind;
    std::string description;
    std::optional<std::int64_t> dvr_time_ms;
    std::optional<std::string> merged_from;
    std::vector<std::string> rebased_from;
  };
  const std::vector<Case> cases = {
      {"T\n\nD\n\nQuaverlin-Kind: manual\nQuaverlin-Dvr-Time-Ms: 5\n\nQuaverlin-Rebased-From-Oid: a1\n\n"
       "Quaverlin-Rebased-From-Oid: a2\n",
       "manual_restore_point", "D", 5, std::nullopt, {"a1", "a2"}},
      {"T\n\nD\n\nQuaverlin-Kind: merge\nQuaverlin-Merged-From-Checkpoint: m\n\nQuaverlin-Kind: external\n"
       "Quaverlin-Imported-From-Oid: b\n",
       "external", "D", std::nullopt, "m", {}},
      {"Fix\n\nbody\nSigned-off-by: A <a@example.com>\n\nQuaverlin-Kind: external\nQuaverlin-Imported-From-Oid: b\n\n"
       "Quaverlin-Rebased-From-Oid: c\n",
       "external", "body\nSigned-off-by: A <a@example.com>", std::nullopt, std::nullopt, {"c"}},
      {"T\n\nnote\nQuaverlin-Dvr-Time-Ms: 5\n\nQuaverlin-Kind: manual\n\nQuaverlin-Rebased-From-Oid: a1\n",
       "manual_restore_point", "note\nQuaverlin-Dvr-Time-Ms: 5", std::nullopt, std::nullopt, {"a1"}},
      {"T\n\nQuaverlin-Rebased-From-Oid: a0\n\nQuaverlin-Kind: manual\n\nQuaverlin-Rebased-From-Oid: a1\n",
       "manual_restore_point", "Quaverlin-Rebased-From-Oid: a0", std::nullopt, std::nullopt, {"a1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto parsed = checkpoint::parse_checkpoint_message(c.message);
    EXPECT_TRUE(parsed.has_kind_trailer);
    EXPECT_EQ(parsed.title, c.message.substr(0, c.message.find('\n')));
    EXPECT_EQ(parsed.kind, c.kind);
    EXPECT_EQ(parsed.description, c.description);
    EXPECT_EQ(parsed.dvr_time_ms, c.dvr_time_ms);
    EXPECT_EQ(parsed.merged_from_checkpoint_id, c.merged_from);
    EXPECT_EQ(parsed.rebased_from, c.rebased_from);
  }
}

struct FixedClock {
  explicit FixedClock(std::int64_t ms) { time::set_now_for_testing(time::from_unix_millis(ms)); }
  ~FixedClock() { time::set_now_for_testing(std::nullopt); }
};

// A fork by time places a checkpoint at its recording offset only where its
// own trailer gives one, else at the time it was made (the clock's, not the
// one the recording was captured against).
TEST(CheckpointMessage, AForkTakesNoRecordingOffsetFromADescription) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  const auto wt = project.worktree(sid);
  constexpr std::int64_t kStartMs = 1600000000000;
  auto save = [&](const std::string& text, std::int64_t now_ms, std::optional<std::int64_t> started_ms) {
    FixedClock clock(now_ms);
    write_file(wt / "a.txt", text);
    checkpoint::CheckpointRequest request;
    request.worktree = wt;
    request.session_id = std::string(kSessionId);
    request.title = text;
    request.description = "pasted\nQuaverlin-Dvr-Time-Ms: 900000";
    request.recording_started_at_ms = started_ms;
    request.recording =
        recording_file(wt.parent_path(), "{\"version\": 2, \"timestamp\": 1600000000}\n[1.0, \"o\", \"" + text + "\"]\n");
    return checkpoint::substrate_create_checkpoint(request).value().id;
  };
  const std::string first = save("first", kStartMs + 10000, kStartMs);
  const std::string second = save("second", kStartMs + 20000, std::nullopt);
  const std::string line = line_ref_name(sid, sid);
  const std::int64_t second_made_ms = std::stoll(project.git({"log", "-1", "--format=%at", second})) * 1000;
  EXPECT_EQ(find_fork_target(project.bare, sid, line, kStartMs + 15000).value(), first);
  EXPECT_EQ(find_fork_target(project.bare, sid, line, kStartMs + 901000).value(), first);
  EXPECT_EQ(find_fork_target(project.bare, sid, line, second_made_ms).value(), second);
}

// A description naming a checkpoint as the one it was rewritten from neither
// takes that checkpoint's place when a restore looks for where a base update
// moved it, nor brings its kept staging back.
TEST(CheckpointMessage, ARestoreTakesNoRewriteSourceFromADescription) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  const auto wt = project.worktree(sid);
  auto save = [&](const std::string& text, const std::optional<std::string>& description) {
    write_file(wt / "a.txt", text);
    checkpoint::CheckpointRequest request;
    request.worktree = wt;
    request.session_id = std::string(kSessionId);
    request.title = text;
    request.description = description;
    return checkpoint::substrate_create_checkpoint(request).value().id;
  };
  save("one", std::nullopt);
  // Saved with part of f.txt staged: its staging is kept beside it.
  run_git(wt, {"read-tree", "HEAD"});
  write_file(wt / "f.txt", "staged\n");
  run_git(wt, {"add", "f.txt"});
  write_file(wt / "f.txt", "staged\nand more\n");
  const std::string staged = save("two", std::nullopt);
  ASSERT_TRUE(ref_tip(project.bare, checkpoint_staging_ref_name(sid, staged)));

  push_onto_main(project.origin.string(), project.temp / "upstream", {{"c.txt", "from the base\n"}}, "base work");
  project.git({"fetch", "-q", "origin"});
  project.git({"update-ref", "refs/heads/main", project.git({"rev-parse", "refs/remotes/origin/main"}).substr(0, 40)});
  auto plan = base_update::plan_base_update_replay(project.bare, sid, "main").value().value();
  std::string tip = plan.new_base;
  for (const auto& source : plan.replay_commits) {
    auto outcome = base_update::rewrite_line_commit(project.bare, plan, {tip, source, 0, {}, 0, "d"}).value();
    tip = std::get<base_update::Rewritten>(outcome).rewritten_commit;
  }
  ASSERT_TRUE(base_update::finalize_base_update(project.bare, wt, plan, tip));

  // Saved with the index as its files: nothing is kept beside it.
  run_git(wt, {"read-tree", "HEAD"});
  write_file(wt / "a.txt", "three");
  run_git(wt, {"add", "a.txt"});
  const std::string pasted = save("three", "pasted\nQuaverlin-Rebased-From-Oid: " + staged);
  ASSERT_FALSE(ref_tip(project.bare, checkpoint_staging_ref_name(sid, pasted)));
  save("four", std::nullopt);

  auto gate = checkpoint::check_restore_gate(project.bare, sid, "main", staged);
  ASSERT_TRUE(gate) << gate.error().display();
  ASSERT_TRUE(std::holds_alternative<checkpoint::Proceed>(*gate));
  EXPECT_EQ(std::get<checkpoint::Proceed>(*gate).commit, tip);

  auto restored = worktree::restore_worktree_to_checkpoint(project.bare, project.home, sid, pasted);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(read_file(wt / "a.txt"), "three");
  EXPECT_EQ(run_git(wt, {"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(run_git(wt, {"show", ":f.txt"}), "staged\nand more\n");
}

}  // namespace
}  // namespace quaverlin::substrate::testing
