// What a base update and a drop say and refuse around the checkpoint they
// work on: decisions made for one blocked checkpoint never land on the
// next, ignored files a drop moved aside are named, the base-merge diff of
// a file too large to send is refused before it is read, one too large to
// diff is answered with its sizes, and the session's side is read as git
// stores it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base_update/base_update_fixture.hpp"
#include "base_update/one_device_fixture.hpp"
#include "db/session_state.hpp"
#include "db/sessions.hpp"
#include "files/read_regular_file.hpp"
#include "json/write.hpp"
#include "semantic_diff/too_large_diff.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"

namespace quaverlin::base_update::testing {
namespace {

using quaverlin::testing::RepoBuilder;
using ::testing::HasSubstr;

class CheckpointGuards : public OneDeviceOrigin {
 protected:
  std::string blocked_on() {
    return get_session_base_update_state(a_->state, kSessionId).phase.find("blockedCheckpointId")->as_string();
  }
  commands::RemoteAnswer resume(const std::string& checkpoint_id, const std::string& text) {
    commands::CommandTable table;
    base_update_commands::register_base_update_commands(table);
    json::Value payload = json::Object{
        {"sessionId", json::Value(kSessionId)},
        {"checkpointId", json::Value(checkpoint_id)},
        {"resolutions", json::Array{json::Object{{"path", json::Value("f.txt")},
                                                 {"choice", json::Value("merged")},
                                                 {"customMergedText", json::Value(text)}}}}};
    return table.dispatch_web_remote(a_->state, "resume_session_base_update", json::Object{{"payload", payload}});
  }
  // Gives the session its stored row, stamped with `base` as the base it
  // was started from: what its base-merge diffs compare with.
  void stamp_session_base(const std::string& base) {
    auto db = a_->state.db().get().value();
    ASSERT_TRUE(db::execute_write(db, "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                      "updated_at) VALUES ('agent', 'Agent', 'claude-code', 'claude', 'now', 'now')",
                                  {}));
    auto record = *a_->sessions->get_session_state(kSessionId);
    record.agent_config_id = "agent";
    auto row = db::insert_session_row(db, record);
    ASSERT_TRUE(row) << row.error().display();
    auto stamped = db::write_session_upstream_base_tip(db, kSessionId, base);
    ASSERT_TRUE(stamped) << stamped.error().display();
  }
  [[nodiscard]] std::string main_tip() const { return git_in(a_->bare, {"rev-parse", "refs/heads/main"}); }
};

// The run moved from A on to B, which conflicts in the same file: the text
// typed for A is refused, never committed as B's; B's own resume goes on.
TEST_F(CheckpointGuards, DecisionsMadeForOneBlockedCheckpointAreNotCommittedIntoTheNext) {
  const std::string a = save("f.txt", "f from A\n", "A");
  const std::string b = save("f.txt", "f from B\n", "B");
  advance_base({{"f.txt", "f from the base\n"}});
  ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
  ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("blocked"), "blocked");
  ASSERT_EQ(blocked_on(), a);
  // Another client settles A meanwhile; the run stops again, on B.
  ASSERT_TRUE(apply_base_update_resolutions(a_->state, kSessionId, {{"f.txt", ResolutionChoice::theirs, {}}}));
  ASSERT_EQ(a_->wait_for_phase("blocked"), "blocked");
  ASSERT_EQ(blocked_on(), b);

  auto stale = resume(a, "typed for A\n");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Invalid operation: The update is no longer blocked on " + short_commit_label(a) +
                               "; its decisions were not used.");
  EXPECT_EQ(a_->wait_for_phase("blocked"), "blocked");
  EXPECT_EQ(blocked_on(), b);

  auto current = resume(b, "typed for B\n");
  ASSERT_TRUE(current) << current.error();
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  const std::string tip = git_in(a_->bare, {"rev-parse", substrate::line_ref_name(a_->sid, a_->sid)});
  EXPECT_EQ(git_in(a_->bare, {"show", tip + ":f.txt"}), "typed for B");
}

// The checkpoint dropped had stopped tracking config.yml and ignored it; the
// user's own config.yml stands where the drop puts the tracked one back. It
// is moved aside, and the drop's warnings say where.
TEST_F(CheckpointGuards, ADropNamesTheFolderItMovedIgnoredFilesTo) {
  save("config.yml", "shared\n", "config");
  fs::remove(a_->worktree() / "config.yml");
  const std::string c1 = save(".gitignore", "config.yml\n", "ignore config");
  write_file(a_->worktree() / "config.yml", "local secrets\n");

  auto dropped = drop_checkpoint_with_cascade(a_->state, kSessionId, c1);
  ASSERT_TRUE(dropped) << dropped.error().display();
  EXPECT_EQ(read_file(a_->worktree() / "config.yml"), "shared\n");
  ASSERT_EQ(dropped->warnings.size(), 1u) << ::testing::PrintToString(dropped->warnings);
  const std::string prefix = "Ignored files in the way of the files the drop put back were moved to ";
  ASSERT_TRUE(dropped->warnings[0].starts_with(prefix)) << dropped->warnings[0];
  const fs::path folder = dropped->warnings[0].substr(prefix.size());
  EXPECT_EQ(read_file(folder / "config.yml"), "local secrets\n");
}

// A rebase the user stopped in the session's worktree ends against the
// line's old tip: the drop is refused as a restore is, and the line stays.
TEST_F(CheckpointGuards, ADropIsRefusedWhileARebaseIsStoppedInTheWorktree) {
  save("f.txt", "one\n", "one");
  const std::string c2 = save("f.txt", "two\n", "two");
  const std::string line = substrate::line_ref_name(a_->sid, a_->sid);
  // A checkpoint leaves the user's index as it was: git starts from HEAD.
  run_git(a_->worktree(), {"read-tree", "HEAD"});
  run_git(a_->worktree(), {"-c", "sequence.editor=sed -i s/^pick/edit/", "rebase", "-i", "HEAD~1"});

  auto refused = drop_checkpoint_with_cascade(a_->state, kSessionId, c2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(refused.error().text(),
            "A rebase is in progress in the session's worktree: complete or abort it before dropping a checkpoint.");
  EXPECT_EQ(git_in(a_->bare, {"rev-parse", line}), c2);
}

// A side past the largest file sent, on disk or in either commit (a blob
// that packs small), refuses the diff; a small file beside it is diffed.
TEST_F(CheckpointGuards, TheBaseMergeDiffOfAFileTooLargeToSendIsRefused) {
  auto db = a_->state.db().get().value();
  // The session's stored row, which its base stamp belongs to.
  ASSERT_TRUE(db::execute_write(db, "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                    "updated_at) VALUES ('agent', 'Agent', 'claude-code', 'claude', 'now', 'now')",
                                {}));
  auto record = *a_->sessions->get_session_state(kSessionId);
  record.agent_config_id = "agent";
  auto row = db::insert_session_row(db, record);
  ASSERT_TRUE(row) << row.error().display();
  auto stamped = db::write_session_upstream_base_tip(db, kSessionId, git_in(a_->bare, {"rev-parse", "refs/heads/main"}));
  ASSERT_TRUE(stamped) << stamped.error().display();
  // The base's new tip holds huge.dat; the worktree holds big.dat.
  auto upstream = RepoBuilder::clone(a_->bare.string(), env_.root() / "huge-upstream");
  upstream.write("huge.dat", "").write("f.txt", "f from the base\n");
  fs::resize_file(upstream.path() / "huge.dat", files::kLargestFileSent + 1);  // sparse: quick to make
  upstream.commit("huge");
  upstream.git({"push", "--quiet", "origin", "HEAD:refs/heads/main"});
  write_file(a_->worktree() / "big.dat", "");
  fs::resize_file(a_->worktree() / "big.dat", files::kLargestFileSent + 1);

  for (const std::string path : {"huge.dat", "big.dat"}) {
    auto refused = get_session_base_merge_file_diffs(a_->state, kSessionId, path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().code(), error::ErrorCode::io) << path;
    EXPECT_THAT(refused.error().text(), HasSubstr(path));
    EXPECT_THAT(refused.error().text(), HasSubstr(fmt::format(" is larger than {} bytes", files::kLargestFileSent)));
  }
  auto small = get_session_base_merge_file_diffs(a_->state, kSessionId, "f.txt");
  ASSERT_TRUE(small) << small.error().display();
  ASSERT_TRUE(*small);
  EXPECT_FALSE((*small)->base_theirs_diff.is_null());
}

// A side too large to diff for the window, in either commit (measured from
// its blob's header) or in the worktree, answers that diff with its two
// sides' sizes, as the Changes pane answers such a file; the other diff is
// built.
TEST_F(CheckpointGuards, TheBaseMergeDiffsOfAFileTooLargeToDiffAnswerItsSizes) {
  std::string rows;
  for (std::size_t n = 0; rows.size() <= semantic_diff::kLargestDiffedSide; ++n) rows += fmt::format("row {}\n", n);
  const std::string in_session = "session row\n" + rows;
  const std::string on_base = rows + "upstream row\n";
  advance_base({{"big.txt", rows}, {"grown.txt", "g\n"}, {"upstream.txt", "u\n"}});
  stamp_session_base(main_tip());
  write_file(a_->worktree() / "big.txt", in_session);
  write_file(a_->worktree() / "grown.txt", in_session);
  write_file(a_->worktree() / "upstream.txt", "u from the session\n");
  advance_base({{"big.txt", on_base}, {"grown.txt", "g from the base\n"}, {"upstream.txt", on_base}});

  using Sizes = std::optional<std::pair<std::uint64_t, std::uint64_t>>;  // none: a diff is built
  struct Case {
    std::string path;
    Sizes ours, theirs;
  };
  const Case cases[] = {
      {"big.txt", {{rows.size(), in_session.size()}}, {{rows.size(), on_base.size()}}},
      {"grown.txt", {{2, in_session.size()}}, std::nullopt},
      {"upstream.txt", std::nullopt, {{2, on_base.size()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto diffs = get_session_base_merge_file_diffs(a_->state, kSessionId, c.path);
    ASSERT_TRUE(diffs) << diffs.error().display();
    ASSERT_TRUE(*diffs);
    const std::pair<const json::Value&, const Sizes&> sides[] = {{(*diffs)->base_ours_diff, c.ours},
                                                                 {(*diffs)->base_theirs_diff, c.theirs}};
    for (const auto& [diff, sizes] : sides) {
      if (!sizes) {
        EXPECT_NE(diff.find("aligned_lines"), nullptr) << json::to_string(diff).substr(0, 200);
        continue;
      }
      EXPECT_EQ(json::to_string(diff),
                fmt::format(R"({{"isTooLarge":true,"filePath":"{}","oldSize":{},"newSize":{},"sizeLimit":{}}})",
                            c.path, sizes->first, sizes->second, semantic_diff::kLargestDiffedSide));
    }
  }
}

// The session's side is its worktree's file in the form git stores it, as
// the Changes pane reads it: a file checked out with CRLF line endings
// shows its one changed line, and counts one line added and one deleted,
// not every line.
TEST_F(CheckpointGuards, TheBaseMergeDiffReadsTheSessionsFileAsGitStoresIt) {
  advance_base({{".gitattributes", "*.txt text eol=crlf\n"}, {"a.txt", "1\n2\n3\n4\n5\n"}});
  stamp_session_base(main_tip());
  write_file(a_->worktree() / ".gitattributes", "*.txt text eol=crlf\n");
  write_file(a_->worktree() / "a.txt", "1\r\n2\r\nthree\r\n4\r\n5\r\n");
  advance_base({{"other.txt", "o\n"}});

  auto diffs = get_session_base_merge_file_diffs(a_->state, kSessionId, "a.txt");
  ASSERT_TRUE(diffs) << diffs.error().display();
  ASSERT_TRUE(*diffs);
  const json::Value* rows = (*diffs)->base_ours_diff.find("aligned_lines");
  ASSERT_NE(rows, nullptr) << json::to_string((*diffs)->base_ours_diff).substr(0, 200);
  std::vector<std::string> changed;
  for (const auto& row : rows->as_array()) {
    if (row.find("kind")->as_string() != "context") changed.push_back(json::to_string(*row.find("new_line")));
  }
  ASSERT_EQ(changed.size(), 1u) << ::testing::PrintToString(changed);
  EXPECT_THAT(changed[0], HasSubstr(R"("content":"three")"));
  const json::Value& ours = (*diffs)->base_ours_diff;
  EXPECT_EQ(ours.find("new_content")->as_string(), "1\n2\nthree\n4\n5\n");
  EXPECT_EQ(ours.find("additions")->as_unsigned(), 1u);
  EXPECT_EQ(ours.find("deletions")->as_unsigned(), 1u);
}

}  // namespace
}  // namespace quaverlin::base_update::testing
