/*
 * Checks the metadata document that a session keeps as a commit behind a git ref, from its JSON
 * text to the listings built on it. The first test needs no repository; the others share a fixture
 * that creates one session in a bare project and then change or damage its refs. Changes go
 * through the update functions or raw git commands, and the results are read back through the
 * library or compared with git's own output. The last two tests add more sessions and check which
 * ones count as live.
 */
#include "substrate/session_meta.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "environment/repository.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_create.hpp"
#include "substrate/substrate_fixture.hpp"

namespace quaverlin::substrate::testing {
namespace {

constexpr std::string_view kSessionId = "550e8400-e29b-41d4-a716-446655440000";

TEST(SessionMetaDocument, IsWrittenByteExactWithEveryKey) {
  SessionMeta meta;
  meta.session_id = std::string(kSessionId);
  // For this session id, the short form is its first 16 hex digits in base 32, with the top four
  // bits as the first character. From 550e8400e29b41d4 come 0101 as 5, then 01010 as a, 00011 as 3
  // and 10100 as m: 13 characters for 64 bits.
  meta.short_sid = "5a3m403h9pgem";
  meta.title = "Fix \"login\"";
  meta.branch_name = "origin/feature";
  meta.source = "branch:origin/feature";
  meta.created_at = "2026-12-17T10:00:00+00:00";
  // Fields left unset must appear as null, not be dropped, and the text ends at the closing brace
  // without a newline.
  EXPECT_EQ(session_meta_json(meta),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"session_id\": \"550e8400-e29b-41d4-a716-446655440000\",\n"
            "  \"short_sid\": \"5a3m403h9pgem\",\n"
            "  \"title\": \"Fix \\\"login\\\"\",\n"
            "  \"agent_type\": null,\n"
            "  \"branch_name\": \"origin/feature\",\n"
            "  \"base_branch\": null,\n"
            "  \"branch_strategy_name\": null,\n"
            "  \"pr_number\": null,\n"
            "  \"pr_url\": null,\n"
            "  \"issue_id\": null,\n"
            "  \"issue_url\": null,\n"
            "  \"model\": null,\n"
            "  \"cli_session_id\": null,\n"
            "  \"source\": \"branch:origin/feature\",\n"
            "  \"created_at\": \"2026-12-17T10:00:00+00:00\",\n"
            "  \"migrated_at\": null,\n"
            "  \"migrated_by\": null\n"
            "}");
}

class SessionMetaRefs : public ::testing::Test {
 protected:
  void SetUp() override {
    SubstrateCreateRequest request;
    request.session_id = std::string(kSessionId);
    request.base_branch = "main";
    // The source recorded for the session comes from this number as pr:42, while branch_name stays
    // unset.
    request.pr_number = 42;
    request.issue_id = "ISSUE-1";
    request.created_at = "2026-12-17T10:00:00+00:00";
    auto created = create_substrate_session(project_.bare, request);
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with an empty
    // sid_.
    ASSERT_TRUE(created) << created.error().message;
    sid_ = created->short_sid;
  }
  // Counts the commits reachable from the meta ref. Creation gives 1, so a rise shows that an
  // update wrote a commit, and an unchanged count shows that it wrote none.
  std::size_t meta_commits() {
    return std::stoul(project_.git({"rev-list", "--count", meta_ref_name(sid_)}));
  }
  SubstrateProject project_;
  std::string sid_;
};

TEST_F(SessionMetaRefs, CreationCommitIsARootWithItsMessage) {
  const std::string raw = project_.git({"cat-file", "commit", meta_ref_name(sid_)});
  EXPECT_TRUE(raw.ends_with("\n\nsession meta\n\nshort_sid: 5a3m403h9pgem\nsession_id: " + std::string(kSessionId) +
                            "\ncreated_at: 2026-12-17T10:00:00+00:00\n"))
      << raw;
  EXPECT_EQ(raw.find("parent "), std::string::npos);
  EXPECT_NE(raw.find("author Quaverlin <Quaverlin@quaverlin.invalid>"), std::string::npos) << raw;
  // The prefix is 12 characters long: the mode of a regular, non-executable file, then the object
  // type, with a space after each.
  EXPECT_EQ(project_.git({"ls-tree", meta_ref_name(sid_)}).substr(0, 12), "100644 blob ");
  auto meta = read_session_meta(project_.bare, sid_).value();
  EXPECT_EQ(meta.source, "pr:42");
  EXPECT_EQ(meta.branch_name, std::nullopt);
}

TEST_F(SessionMetaRefs, UpdatesWriteOnlyWhatChanged) {
  // The double negative expects true: the returned flag says whether anything was written. The
  // count then goes from 1 to 2, and the repeated title returns false and leaves it at 2.
  EXPECT_FALSE(update_session_meta_title(project_.bare, sid_, "New title").value() == false);
  EXPECT_EQ(meta_commits(), 2u);
  EXPECT_FALSE(update_session_meta_title(project_.bare, sid_, "New title").value());
  EXPECT_EQ(meta_commits(), 2u);
  EXPECT_TRUE(project_.git({"cat-file", "commit", meta_ref_name(sid_)}).ends_with("\n\nsession meta: update title"));
  // Same number, address differing only by spaces: nothing to write.
  EXPECT_TRUE(update_session_meta_pull_request(project_.bare, sid_, 42, std::string("https://x/pr/42")).value());
  EXPECT_FALSE(update_session_meta_pull_request(project_.bare, sid_, 42, std::string("  https://x/pr/42 ")).value());
  // The number is still 42, so dropping the address is by itself a change to write.
  EXPECT_TRUE(update_session_meta_pull_request(project_.bare, sid_, 42, std::nullopt).value());
  EXPECT_EQ(read_session_meta(project_.bare, sid_).value().pr_url, std::nullopt);
  // This checks only that the call succeeded, not the written flag inside the result.
  ASSERT_TRUE(update_session_meta_branch_name(project_.bare, sid_, "feature/meta"));
  EXPECT_EQ(read_session_meta(project_.bare, sid_).value().branch_name, "feature/meta");
  // A new issue replaces both the id and the address; the same link again writes nothing.
  EXPECT_TRUE(update_session_meta_issue(project_.bare, sid_, "34", "https://x/issues/34").value());
  EXPECT_FALSE(update_session_meta_issue(project_.bare, sid_, "34", "https://x/issues/34").value());
  EXPECT_TRUE(update_session_meta_issue(project_.bare, sid_, "34", "").value());
  const auto linked = read_session_meta(project_.bare, sid_).value();
  EXPECT_EQ(linked.issue_id, "34");
  EXPECT_EQ(linked.issue_url, "");
  EXPECT_TRUE(project_.git({"cat-file", "commit", meta_ref_name(sid_)}).ends_with("\n\nsession meta: update issue"));
  project_.expect_fsck_clean();
}

TEST_F(SessionMetaRefs, ReadingRefusesBadIdsVersionsAndDocuments) {
  auto short_id = read_session_meta(project_.bare, "abc");
  ASSERT_FALSE(short_id);
  EXPECT_EQ(short_id.error().message, "substrate meta for abc is malformed: short_sid must be 13 chars (got 3)");
  // Thirteen characters pass the length check, so this id gets as far as the ref lookup and fails
  // with a different message.
  auto missing = read_session_meta(project_.bare, "0000000000000");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "session 0000000000000 has no substrate meta ref");

  auto repo = environment::open_repository(project_.bare).value();
  auto meta = load_session_meta(repo.get(), sid_).value();
  meta.schema_version = 2;
  // Writing accepts version 2; the refusal comes when the document is loaded.
  ASSERT_TRUE(write_session_meta(repo.get(), sid_, meta, "v2"));
  auto v2 = load_session_meta(repo.get(), sid_);
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().message,
            "substrate meta for " + sid_ + " is malformed: schema_version 2 unsupported (this build understands 1)");
}

TEST_F(SessionMetaRefs, ListingIsOrderedAndSkipsTombstonedAndBrokenSessions) {
  SubstrateCreateRequest other;
  other.session_id = "0000000000000001";
  other.base_branch = "main";
  ASSERT_TRUE(create_substrate_session(project_.bare, other));
  SubstrateCreateRequest gone;
  gone.session_id = "ffff000000000000";
  gone.base_branch = "main";
  auto gone_created = create_substrate_session(project_.bare, gone).value();
  // The tombstone may point at any commit, here main's. Taking 40 characters drops the newline
  // that git prints after the id.
  project_.git({"update-ref", tombstone_ref_name(gone_created.short_sid), project_.git({"rev-parse", "main"}).substr(0, 40)});
  // A meta ref whose commit has no meta.json is skipped, the rest listed.
  const std::string broken = "0000000000002";
  project_.git({"update-ref", meta_ref_name(broken), project_.git({"rev-parse", "main"}).substr(0, 40)});
  auto listed = list_session_metas(project_.bare);
  ASSERT_TRUE(listed);
  // Four meta refs exist, but the tombstoned and the broken one drop out.
  ASSERT_EQ(listed->size(), 2u);
  // The order is by short id, not by creation: the fixture's session was created first but starts
  // with 5.
  EXPECT_EQ((*listed)[0].short_sid, "0000000000001");
  EXPECT_EQ((*listed)[1].short_sid, sid_);
}

// Every reader of the session names goes by one rule of what a live session
// is: the listing of every name (loose and packed alike) and the look at
// one session agree, for a meta ref that holds no object id (counted: a
// file of a ref's length, its metadata then unreadable) and for one too
// short to hold one (not counted), as for a packed and a tombstoned one.
TEST_F(SessionMetaRefs, EveryReaderOfTheNamesGoesByOneRule) {
  auto make = [&](const std::string& id) {
    SubstrateCreateRequest request;
    request.session_id = id;
    request.base_branch = "main";
    return create_substrate_session(project_.bare, request).value().short_sid;
  };
  const std::string damaged = make("0000000000000001");
  const std::string too_short = make("0000000000000002");
  const std::string packed = make("0000000000000003");
  const std::string buried = make("0000000000000004");
  // Packing must come first: the loose files written next then shadow the packed entries, which
  // still hold good ids.
  project_.git({"pack-refs", "--all"});  // every ref packed, none loose
  // The 41 characters match a 40-digit id plus its newline, so only the content is wrong; the
  // other file has just two bytes.
  for (const auto& [sid, text] : {std::pair{damaged, std::string(41, 'x')}, std::pair{too_short, std::string("x\n")}}) {
    const auto file = project_.bare / meta_ref_name(sid);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << text;
  }
  project_.git({"update-ref", tombstone_ref_name(buried), project_.git({"rev-parse", "main"}).substr(0, 40)});
  auto repo = environment::open_repository(project_.bare).value();
  auto listed = live_session_sids(repo.get());
  ASSERT_TRUE(listed);
  // The session from SetUp is live too. The one with the short file is left out despite its valid
  // packed entry.
  std::vector<std::string> expected{damaged, packed, sid_};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*listed, expected);
  for (const auto& sid : {damaged, too_short, packed, buried, sid_}) {
    // The binary search relies on the listing being sorted, as compared above. Both sides should
    // be true for damaged, packed and sid_, and false for too_short and buried.
    EXPECT_EQ(is_live_session(repo.get(), sid), std::ranges::binary_search(*listed, sid)) << sid;
  }
}

}  // namespace
}  // namespace quaverlin::substrate::testing
