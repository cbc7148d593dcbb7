// What a checkpoint's message reads back as: a description is text whatever
// its lines look like, and the shapes the rebase and the import leave in
// repositories keep their trailers.
#include <gtest/gtest.h>

#include "substrate/checkpoint/checkpoint_message.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/checkpoint/list_checkpoints.hpp"
#include "substrate/substrate_fixture.hpp"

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
  };
  const std::vector<Case> cases = {
      {"T\n\nD\n\nQuaverlin-Kind: manual\nQuaverlin-Dvr-Time-Ms: 5\n\nQuaverlin-Rebased-From-Oid: a1\n\n"
       "Quaverlin-Rebased-From-Oid: a2\n",
       "manual_restore_point", "D", 5, std::nullopt},
      {"T\n\nD\n\nQuaverlin-Kind: merge\nQuaverlin-Merged-From-Checkpoint: m\n\nQuaverlin-Kind: external\n"
       "Quaverlin-Imported-From-Oid: b\n",
       "external", "D", std::nullopt, "m"},
      {"Fix\n\nbody\nSigned-off-by: A <a@example.com>\n\nQuaverlin-Kind: external\nQuaverlin-Imported-From-Oid: b\n\n"
       "Quaverlin-Rebased-From-Oid: c\n",
       "external", "body\nSigned-off-by: A <a@example.com>", std::nullopt, std::nullopt},
      {"T\n\nnote\nQuaverlin-Dvr-Time-Ms: 5\n\nQuaverlin-Kind: manual\n\nQuaverlin-Rebased-From-Oid: a1\n",
       "manual_restore_point", "note\nQuaverlin-Dvr-Time-Ms: 5", std::nullopt, std::nullopt},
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
  }
}

}  // namespace
}  // namespace quaverlin::substrate::testing
