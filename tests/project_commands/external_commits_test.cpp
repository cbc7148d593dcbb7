// Commits pushed to a session's published branch from outside, over the web
// remote against an origin served over HTTP: the state the front end reads,
// importing them as checkpoints, and discarding them.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "checkpoint_commands/checkpoint_commands.hpp"
#include "db/session_state.hpp"
#include "environment/credentials.hpp"
#include "environment/remote_deadline.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/external_commits.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "support/file_text.hpp"

namespace quaverlin::project_commands {
namespace {

using web_remote::json_string;

// Wraps a command and its parameters into one scripted step. params goes in as it stands, so it
// must already be a JSON object; several steps are joined with a comma to run in one script.
std::string request(const std::string& command, const std::string& params) {
  return R"({"op":"request","conn":"a","command":")" + command + R"(","params":)" + params + "}";
}

std::string session_params() { return R"({"session_id":)" + json_string(kSessionId) + "}"; }

// Returns a reference into the reply, so the reply must outlive its use. A reply from a temporary
// may be used within the same expression or copied into a value, but not kept as a reference. An
// error reply throws with its text.
const json::Value& result_of(const json::Value& reply) {
  const auto* result = reply.find("result");
  if (result == nullptr) throw std::runtime_error("no result in " + text(reply));
  return *result;
}

// A reply without an error gives a marked text with the whole reply, so a comparison with an
// expected error fails and shows what came back instead.
std::string error_of(const json::Value& reply) {
  const auto* error = reply.find("error");
  return error == nullptr ? "<no error> " + text(reply) : error->as_string();
}

// The project commands and the checkpoint merge the front end runs after an
// import onto a line of its own.
std::shared_ptr<const commands::CommandTable> import_and_merge_table() {
  // The cast drops const so that the checkpoint commands are added to the very table
  // project_table() returned; no copy is made.
  auto table = std::const_pointer_cast<commands::CommandTable>(project_table());
  checkpoint_commands::register_checkpoint_commands(*table);
  return table;
}

// A published session on "feature/x", with the session registry the state
// query reads, and a clone of origin to push to it from outside.
class ExternalCommits : public ::testing::Test {
 protected:
  // The fixture gets the combined table, because some tests run the merge commands and list the
  // Timeline as well as publish and import.
  ExternalCommits() : fx_(import_and_merge_table()) {}

  void SetUp() override {
    source_ = make_session(fx_);
    manager_ = std::make_shared<session_registry::SessionManager>(fx_.remote.app.env().data_dir(),
                                                                  fx_.state().shared_db());
    // The session is put into the manager before the manager is published to the state, so
    // commands find it there from the start.
    manager_->put_session(source_.record);
    fx_.state().publish_sessions(manager_);
    // Gives the checkpoint a change to hold. Later tests edit this same file on both sides to
    // force a conflict.
    std::ofstream(source_.worktree / "feature.txt") << "feature\n";
    substrate::checkpoint::CheckpointRequest checkpoint{source_.worktree, kSessionId, "feature done"};
    auto made = substrate::checkpoint::substrate_create_checkpoint(checkpoint);
    ASSERT_TRUE(made) << made.error().display();
    // The checkpoint's id is also its commit id, which is why it can be compared directly with the
    // tip of origin's branch.
    published_ = made->id;
    auto results = fx_.run(request("publish_session_branch",
                                   R"({"session_id":)" + json_string(kSessionId) +
                                       R"(,"target_checkpoint_id":)" + json_string(published_) + "}"))
                       .as_array();
    // A fatal failure in SetUp keeps the test body from running, so each test can rely on a
    // published branch whose tip is published_.
    ASSERT_EQ(text(results.at(1)), R"({"id":1,"result":null})");
    ASSERT_EQ(remote_tip(), published_);
  }

  // Reads origin's own repository, past HTTP and past the session's remote-tracking ref, so it
  // shows what origin really holds.
  std::string remote_tip() { return git_out(fx_.origin_repo("widget"), {"rev-parse", "refs/heads/feature/x"}); }

  testing::RepoBuilder outside_clone() {
    // The clone goes to one fixed folder, so a test makes it once and keeps using it. It must be
    // made after SetUp has published, because feature/x has to exist on origin to be checked out.
    auto outside = testing::RepoBuilder::clone(fx_.origin->url("acme/widget.git"), fx_.root() / "outside");
    outside.checkout("feature/x");
    return outside;
  }

  // The Timeline's saved checkpoints (WIP captures left out), newest first,
  // one a line: kind, id, title and parent checkpoint.
  std::string timeline() {
    auto listed = fx_.run(request("list_session_checkpoints", session_params())).as_array();
    std::string out;
    for (const auto& row : result_of(listed.at(1)).as_array()) {
      if (row.find("kind")->as_string() == "wip") continue;
      // The first checkpoint of a session has a null parent, which is written as "none".
      const auto* parent = row.find("parent_checkpoint_id");
      out += row.find("kind")->as_string() + " " + row.find("id")->as_string() + " " + row.find("title")->as_string() +
             " (parent " + (parent->is_null() ? std::string("none") : parent->as_string()) + ")\n";
    }
    return out;
  }

  // The id of the session's checkpoint "session edit" of `file` holding
  // `text`; empty when it could not be saved.
  std::string saved_checkpoint(const std::string& file, const std::string& text) {
    // The file is overwritten, not appended to, so `text` is its whole content in the checkpoint.
    std::ofstream(source_.worktree / file) << text;
    substrate::checkpoint::CheckpointRequest later{source_.worktree, kSessionId, "session edit"};
    auto saved = substrate::checkpoint::substrate_create_checkpoint(later);
    // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
    // here, and callers stop on the empty id.
    EXPECT_TRUE(saved) << saved.error().display();
    return saved ? saved->id : std::string();
  }

  // What a publish of `checkpoint` answers, as the error's text.
  std::string publish_refusal(const std::string& checkpoint) {
    auto replies = fx_.run(request("publish_session_branch", R"({"session_id":)" + json_string(kSessionId) +
                                                                 R"(,"target_checkpoint_id":)" +
                                                                 json_string(checkpoint) + "}"))
                       .as_array();
    // Should the publish go through, the answer is the "<no error>" text of error_of, which equals
    // no expected refusal.
    return error_of(replies.at(1));
  }

  json::Value state_reply() {
    return fx_.run(request("get_session_external_branch_state", session_params())).as_array().at(1);
  }

  // Declared first, so it is built before the members below and destroyed after them; the
  // session's paths and the manager refer to what it owns.
  ProjectRemote fx_;
  SourceSession source_;
  std::shared_ptr<session_registry::SessionManager> manager_;
  // The commit that origin's branch points at when a test starts, and the point where imported
  // commits attach.
  std::string published_;
};

// The refusal of a publish that would drop imported commits not merged yet.
constexpr const char* kMergeImportFirst =
    "Invalid operation: The branch 'feature/x' on origin ends with commits imported from outside this session that "
    "the current work does not hold: merge them into it from the Timeline, then publish again.";

// The complete answer when there is nothing to report, compared as text. The tests expect it right
// after a publish, after an import, and while offline.
constexpr const char* kEmptyState =
    R"({"hasExternalCommits":false,"branchName":null,"publishedOid":null,"remoteTip":null,"commitCount":0,)"
    R"("commits":[],"importable":false,"importBlockReason":null,"firstMergeOid":null})";

TEST_F(ExternalCommits, ImportTurnsOutsideCommitsIntoCheckpointsAndRecordsThePublish) {
  // Right after the publish in SetUp the branch tip is the session's own commit, so nothing counts
  // as coming from outside.
  EXPECT_EQ(text(result_of(state_reply())), kEmptyState);

  auto outside = outside_clone();
  const std::string first = outside.commit_file("outside.txt", "one\n", "outside one");
  // The body after the blank line must not show up in the title of the reported commit or of the
  // checkpoint.
  const std::string second = outside.commit_file("outside.txt", "two\n", "outside two\n\nwith a body");
  outside.git({"push", "--quiet", "origin", "feature/x"});

  // Publishing again is refused in words, naming the branch and the way on.
  const auto refused = fx_.run(request("publish_session_branch", R"({"session_id":)" + json_string(kSessionId) +
                                                                     R"(,"target_checkpoint_id":)" +
                                                                     json_string(published_) + "}"))
                           .as_array()
                           .at(1);
  EXPECT_EQ(error_of(refused),
            "Git error: The branch 'feature/x' on origin holds commits made outside this session: import them into the "
            "session (or discard them), then try again.");
  EXPECT_EQ(remote_tip(), second);

  // The commits come oldest first, the order in which an import has to replay them, while the
  // Timeline below lists the newest first.
  EXPECT_EQ(text(result_of(state_reply())),
            R"({"hasExternalCommits":true,"branchName":"feature/x","publishedOid":)" + json_string(published_) +
                R"(,"remoteTip":)" + json_string(second) + R"(,"commitCount":2,"commits":[{"oid":)" +
                json_string(first) + R"(,"title":"outside one","authorName":"Test Author","isMerge":false},)" +
                R"({"oid":)" + json_string(second) +
                R"(,"title":"outside two","authorName":"Test Author","isMerge":false}],"importable":true,)"
                R"("importBlockReason":null,"firstMergeOid":null})");

  // The wait for the event runs in the same script as the import. Index 0 comes before the
  // requests, so the import's reply is at 1 and the event at 2.
  auto results = fx_.run(request("import_session_external_commits", session_params()) + "," +
                         R"({"op":"await_event","conn":"a","event":"session:published"})")
                     .as_array();
  ASSERT_EQ(results.size(), 3U);
  const auto& imported = result_of(results[1]);
  EXPECT_EQ(imported.find("importedCount")->as_unsigned(), 2U);
  // The session saved nothing after its publish, so the import can simply extend its work and the
  // current line moves to it.
  EXPECT_TRUE(imported.find("switchedCurrentLine")->as_bool());
  const std::string tip = imported.find("importedTip")->as_string();
  EXPECT_TRUE(imported.find("importedLineRef")->as_string().starts_with("refs/quaverlin/sessions/" + source_.sid +
                                                                        "/lines/"));
  EXPECT_EQ(text(*results[2].find("payload")),
            R"({"sessionId":)" + json_string(kSessionId) + R"(,"checkpointId":)" + json_string(tip) + "}");

  // Origin's branch and the session's published ref carry the checkpoints,
  // which keep the outside commits' trees and name them.
  EXPECT_EQ(remote_tip(), tip);
  EXPECT_EQ(git_out(fx_.origin_repo("widget"),
                    {"rev-parse", "refs/quaverlin/sessions/" + source_.sid + "/published"}),
            tip);
  // The import makes new commits but must not change content: the tree of the last checkpoint is
  // the tree of the last outside commit.
  EXPECT_EQ(git_out(source_.bare, {"rev-parse", tip + "^{tree}"}), outside.rev("HEAD^{tree}"));
  const std::string message = git_out(source_.bare, {"log", "-1", "--format=%B", tip});
  EXPECT_NE(message.find("Quaverlin-Kind: external"), std::string::npos) << message;
  EXPECT_NE(message.find("Quaverlin-Imported-From-Oid: " + second), std::string::npos) << message;
  // "~2" follows first parents: from the tip over the first imported checkpoint to the published
  // one. The outside commits hang on the branch by another parent, which the ancestor check below
  // covers.
  EXPECT_EQ(git_out(source_.bare, {"rev-parse", tip + "~2"}), published_);
  // The outside commits themselves stay in the branch's history, so the
  // clone that pushed them pulls the import as a fast-forward.
  EXPECT_NO_THROW(outside.git({"fetch", "--quiet", "origin"}));
  EXPECT_NO_THROW(outside.git({"merge-base", "--is-ancestor", second, "origin/feature/x"}));
  EXPECT_NO_THROW(outside.git({"pull", "--quiet", "--ff-only"}));
  // The Timeline lists the imported checkpoints on the session's line, the
  // current one among them, as this device and every other one reads them.
  const std::string first_imported = git_out(source_.bare, {"rev-parse", tip + "~1"});
  // Read from the bottom, each row is the parent of the one above it: published_, then "outside
  // one", then "outside two".
  EXPECT_EQ(timeline(), "external " + tip + " outside two (parent " + first_imported + ")\n" + "external " +
                             first_imported + " outside one (parent " + published_ + ")\n" +
                             "manual_restore_point " + published_ + " feature done (parent none)\n");
  // Each imported checkpoint needs its payload ref on origin too, at the same object as in the
  // project's repository, for another device to read it.
  for (const auto& id : {first_imported, tip}) {
    const std::string payload = "refs/quaverlin/sessions/" + source_.sid + "/payloads/" + id;
    EXPECT_EQ(git_out(fx_.origin_repo("widget"), {"rev-parse", payload}), git_out(source_.bare, {"rev-parse", payload}));
  }
  // The worktree follows the imported line.
  std::ifstream file(source_.worktree / "outside.txt");
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "two\n");

  auto db = fx_.state().db().get();
  ASSERT_TRUE(db);
  auto row = db::fetch_session_transactional_state(*db->pool, kSessionId);
  ASSERT_TRUE(row && *row);
  // After the import the session's records must look as if it had published the tip itself. An
  // anchor left at the old commit would make the import's own commits look like outside ones
  // again.
  EXPECT_EQ((*row)->publish_anchor_oid, tip);
  EXPECT_EQ((*row)->last_seen_remote_oid, tip);
  EXPECT_EQ((*row)->rewrite_state, "clean");
  EXPECT_EQ((*row)->current_checkpoint_id, tip);
  EXPECT_EQ((*row)->last_published_checkpoint_id, tip);

  // Nothing is left to report or import.
  EXPECT_EQ(text(result_of(state_reply())), kEmptyState);
  // A second import is a success with count 0 and null fields, not an error, so it can be repeated
  // without harm to the branch.
  auto again = fx_.run(request("import_session_external_commits", session_params())).as_array();
  EXPECT_EQ(text(result_of(again.at(1))),
            R"({"importedCount":0,"importedTip":null,"importedLineRef":null,"switchedCurrentLine":false})");
}

TEST_F(ExternalCommits, ASessionThatMovedOnGetsTheImportOnANewLineAndKeepsItsWork) {
  // The session saved more work after its publish.
  std::ofstream(source_.worktree / "later.txt") << "later\n";
  substrate::checkpoint::CheckpointRequest later{source_.worktree, kSessionId, "later work"};
  auto saved = substrate::checkpoint::substrate_create_checkpoint(later);
  ASSERT_TRUE(saved) << saved.error().display();
  {
    auto db = fx_.state().db().get();
    ASSERT_TRUE(db);
    // The checkpoint was made directly, not through a command, so the test itself records it as
    // current. The last check of this test compares against this value.
    ASSERT_TRUE(db::write_session_current_checkpoint(*db, kSessionId, saved->id));
  }
  std::string head_before = testing::run_git(source_.worktree, {"symbolic-ref", "HEAD"});
  // Git ends its output with a newline, which would spoil the name when it is used as a ref below.
  head_before.erase(head_before.find_last_not_of('\n') + 1);

  auto outside = outside_clone();
  outside.commit_file("outside.txt", "x\n", "outside change");
  outside.git({"push", "--quiet", "origin", "feature/x"});
  auto results = fx_.run(request("import_session_external_commits", session_params())).as_array();
  const auto& imported = result_of(results.at(1));
  EXPECT_FALSE(imported.find("switchedCurrentLine")->as_bool());
  EXPECT_EQ(imported.find("importedCount")->as_unsigned(), 1U);
  const std::string tip = imported.find("importedTip")->as_string();
  const std::string line = imported.find("importedLineRef")->as_string();
  // The import got another line than the one the worktree's HEAD is on, as the session's line has
  // moved past the published commit.
  EXPECT_NE(line, head_before);
  EXPECT_EQ(git_out(source_.bare, {"rev-parse", line}), tip);
  // The imported checkpoint sits on the published commit, not on the later work; the two lines
  // part there and are joined by a later merge.
  EXPECT_EQ(git_out(source_.bare, {"rev-parse", tip + "^"}), published_);
  EXPECT_EQ(remote_tip(), tip);

  // The session's own line, worktree and current checkpoint are untouched.
  EXPECT_EQ(git_out(source_.bare, {"rev-parse", head_before}), saved->id);
  EXPECT_FALSE(std::filesystem::exists(source_.worktree / "outside.txt"));
  EXPECT_TRUE(std::filesystem::exists(source_.worktree / "later.txt"));
  auto db = fx_.state().db().get();
  ASSERT_TRUE(db);
  auto row = db::fetch_session_transactional_state(*db->pool, kSessionId);
  ASSERT_TRUE(row && *row);
  // The publish records follow the import although the current checkpoint does not. The two parts
  // of the row are separate, and the last check shows that the current one still names the
  // session's work.
  EXPECT_EQ((*row)->publish_anchor_oid, tip);
  EXPECT_EQ((*row)->last_published_checkpoint_id, tip);
  EXPECT_EQ((*row)->current_checkpoint_id, saved->id);
}

// A session that moved on since its publish imports a teammate's push,
// merges it into its work and publishes: round after round, the teammate's
// commits stay on origin's branch and their pull is a fast-forward.
TEST_F(ExternalCommits, ASessionThatMovedOnPublishesTheImportWithoutRewritingTheTeammatesCommits) {
  // One clone serves both rounds, so the second push builds on the merge that was published and
  // pulled in the first.
  auto outside = outside_clone();
  for (const std::string round : {"1", "2"}) {
    SCOPED_TRACE("round " + round);
    std::ofstream(source_.worktree / ("session-" + round + ".txt")) << "session " << round << "\n";
    substrate::checkpoint::CheckpointRequest later{source_.worktree, kSessionId, "session work " + round};
    auto saved = substrate::checkpoint::substrate_create_checkpoint(later);
    ASSERT_TRUE(saved) << saved.error().display();
    {
      auto db = fx_.state().db().get();
      ASSERT_TRUE(db);
      // Marks the new work as current before the import; this is the state in which the import
      // must take a line of its own.
      ASSERT_TRUE(db::write_session_current_checkpoint(*db, kSessionId, saved->id));
    }
    const std::string teammate =
        outside.commit_file("teammate-" + round + ".txt", "teammate " + round + "\n", "teammate work " + round);
    outside.git({"push", "--quiet", "origin", "feature/x"});

    auto imported = fx_.run(request("import_session_external_commits", session_params())).as_array();
    const auto& outcome = result_of(imported.at(1));
    ASSERT_FALSE(outcome.find("switchedCurrentLine")->as_bool()) << text(outcome);
    // Already quoted as JSON, so it is put into the parameters as it is and compared below with
    // the quoted form of merged_from.
    const std::string source = json_string(outcome.find("importedTip")->as_string());
    // Both steps run in one script: the first tries the merge and writes it to the worktree, the
    // second saves it. The expected target names the session's tip, so the merge is tied to the
    // work it was prepared for.
    auto merged = fx_.run(request("prepare_session_merge",
                                  R"({"session_id":)" + json_string(kSessionId) + R"(,"source_checkpoint_id":)" + source + "}") +
                          "," +
                          request("create_session_merge_checkpoint",
                                  R"({"session_id":)" + json_string(kSessionId) + R"(,"source_checkpoint_id":)" + source +
                                      R"(,"expected_target_checkpoint_id":)" + json_string(saved->id) +
                                      R"(,"title":"Merge the commits made outside this session"})"))
                      .as_array();
    // The session and the teammate write differently named files in each round, so there is
    // nothing to conflict.
    EXPECT_EQ(text(*result_of(merged.at(1)).find("conflictPaths")), "[]");
    const std::string merge_id = result_of(merged.at(2)).find("id")->as_string();
    auto published = fx_.run(request("publish_session_branch", R"({"session_id":)" + json_string(kSessionId) +
                                                                   R"(,"target_checkpoint_id":)" +
                                                                   json_string(merge_id) + "}"))
                         .as_array();
    ASSERT_EQ(text(published.at(1)), R"({"id":1,"result":null})");
    EXPECT_EQ(remote_tip(), merge_id);

    outside.git({"fetch", "--quiet", "origin"});
    // The teammate's original commit, not just a copy of its content, must be in the branch's
    // history; a rewritten one would make the pull below fail.
    EXPECT_NO_THROW(outside.git({"merge-base", "--is-ancestor", teammate, "origin/feature/x"}));
    EXPECT_NO_THROW(outside.git({"pull", "--quiet", "--ff-only"}));
    // The Timeline still runs along the session's own line.
    auto listed = fx_.run(request("list_session_checkpoints", session_params())).as_array();
    const auto& newest = result_of(listed.at(1)).as_array().at(0);
    EXPECT_EQ(newest.find("id")->as_string(), merge_id);
    // The merge has two parents. The session's work is the one the Timeline follows, and the
    // imported checkpoint is named in a field of its own.
    EXPECT_EQ(newest.find("parent_checkpoint_id")->as_string(), saved->id);
    // The checkpoint the merge names is one the Timeline shows.
    const std::string merged_from = newest.find("merged_from_checkpoint_id")->as_string();
    EXPECT_EQ(json_string(merged_from), source);
    const auto& rows = result_of(listed.at(1)).as_array();
    const auto named = std::find_if(rows.begin(), rows.end(),
                                    [&](const json::Value& row) { return row.find("id")->as_string() == merged_from; });
    ASSERT_NE(named, rows.end()) << text(result_of(listed.at(1)));
    EXPECT_EQ(named->find("kind")->as_string(), "external");
    EXPECT_EQ(named->find("title")->as_string(), "teammate work " + round);
    // Both sides end up with both files: the session's worktree through the merge, the teammate's
    // clone through the pull.
    for (const std::string side : {"session-", "teammate-"}) {
      EXPECT_TRUE(std::filesystem::exists(source_.worktree / (side + round + ".txt"))) << side;
      EXPECT_TRUE(std::filesystem::exists(outside.path() / (side + round + ".txt"))) << side;
    }
  }
}

// When the teammate and the session changed the same lines, the import still
// keeps the teammate's commit on origin, and no publish drops it before it
// is merged into the session's work. The merge the external-commits
// panel tries names the file and leaves the session's worktree and index
// as they were; the Timeline's merge then writes it for the user to settle.
TEST_F(ExternalCommits, AConflictingImportNamesTheFileAndKeepsTheTeammatesCommit) {
  // Both sides replace the same single line "feature" of the published file, one with "session"
  // and the other with "teammate", so a merge cannot settle it alone.
  const std::string saved = saved_checkpoint("feature.txt", "session\n");
  ASSERT_FALSE(saved.empty());
  auto outside = outside_clone();
  // A change that merges without conflict. Whether other.txt appears in the worktree tells whether
  // a merge wrote anything there.
  outside.commit_file("other.txt", "teammate's other file\n", "teammate addition");
  const std::string teammate = outside.commit_file("feature.txt", "teammate\n", "teammate edit");
  outside.git({"push", "--quiet", "origin", "feature/x"});

  auto imported = fx_.run(request("import_session_external_commits", session_params())).as_array();
  const std::string tip = result_of(imported.at(1)).find("importedTip")->as_string();
  // The import itself meets no conflict, since it attaches to the published commit on its own line
  // and leaves the session's version of the file out of it.
  EXPECT_EQ(remote_tip(), tip);
  EXPECT_NO_THROW(git_out(source_.bare, {"merge-base", "--is-ancestor", teammate, tip}));
  // Publishing the session's line before the import is merged into it would
  // drop the teammate's commits from origin's branch: it is refused.
  EXPECT_EQ(publish_refusal(saved), kMergeImportFirst);
  EXPECT_EQ(remote_tip(), tip);

  // The user's own unsaved and staged work, which the panel's try must keep.
  std::ofstream(source_.worktree / "feature.txt") << "session, unsaved\n";
  std::ofstream(source_.worktree / "staged.txt") << "staged\n";
  testing::run_git(source_.worktree, {"add", "staged.txt"});
  // The session's worktree is a linked one, whose index does not lie in the worktree folder, so
  // git is asked for the path. The absolute form makes it usable from the test's own working
  // directory.
  std::string index_path = testing::run_git(source_.worktree, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  index_path.erase(index_path.find_last_not_of('\n') + 1);
  const std::string index_before = testing::read_file(index_path);

  // Left without its closing brace on purpose: the first call adds only_when_clean and closes it,
  // the second just closes it.
  const std::string merge_params =
      R"({"session_id":)" + json_string(kSessionId) + R"(,"source_checkpoint_id":)" + json_string(tip);
  auto tried = fx_.run(request("prepare_session_merge", merge_params + R"(,"only_when_clean":true})")).as_array();
  EXPECT_EQ(text(*result_of(tried.at(1)).find("conflictPaths")), R"(["feature.txt"])");
  // With only_when_clean a conflict is reported but nothing is written, so the unsaved text is
  // still there, without conflict markers.
  EXPECT_EQ(testing::read_file(source_.worktree / "feature.txt"), "session, unsaved\n");
  EXPECT_FALSE(std::filesystem::exists(source_.worktree / "other.txt"));
  // Compared inside EXPECT_TRUE so that a failure prints the short message and not the binary
  // bytes of two index files.
  EXPECT_TRUE(testing::read_file(index_path) == index_before) << "the user's index was rewritten";

  auto preview = fx_.run(request("prepare_session_merge", merge_params + "}")).as_array();
  EXPECT_EQ(text(*result_of(preview.at(1)).find("conflictPaths")), R"(["feature.txt"])");
  // Without the flag the same conflict is written into the file with markers, and the teammate's
  // other file arrives as well.
  EXPECT_NE(testing::read_file(source_.worktree / "feature.txt").find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(testing::read_file(source_.worktree / "other.txt"), "teammate's other file\n");
  EXPECT_EQ(git_out(source_.bare, {"rev-parse", "refs/quaverlin/sessions/" + source_.sid + "/published"}), tip);
}

// Commits imported onto a line of their own are merged next, whatever the
// session's records still say: a published ref that did not follow the
// import (another device's, or one whose move failed) does not ask for them
// to be imported again, and an import made before imported checkpoints had
// payloads is given them, so that the Timeline the refusal points to lists
// the checkpoint to merge.
TEST_F(ExternalCommits, AnImportOnALineOfItsOwnIsToBeMergedEvenWhereTheSessionsRecordsLag) {
  // Saving after the publish makes the session move on, so that the import below gets a separate
  // line, as the assertion on switchedCurrentLine confirms.
  const std::string saved = saved_checkpoint("session.txt", "session\n");
  ASSERT_FALSE(saved.empty());
  auto outside = outside_clone();
  outside.commit_file("teammate.txt", "teammate\n", "teammate addition");
  outside.git({"push", "--quiet", "origin", "feature/x"});
  auto imported = fx_.run(request("import_session_external_commits", session_params())).as_array();
  const std::string tip = result_of(imported.at(1)).find("importedTip")->as_string();
  ASSERT_FALSE(result_of(imported.at(1)).find("switchedCurrentLine")->as_bool());

  const std::string refs = "refs/quaverlin/sessions/" + source_.sid;
  // Puts the published ref back to the commit from before the import, while origin's branch stays
  // at the import's tip.
  git_out(source_.bare, {"update-ref", refs + "/published", published_});
  // Without its payload ref the imported checkpoint drops out of the Timeline, which the next
  // assertion makes sure of before the repair is tested.
  git_out(source_.bare, {"update-ref", "-d", refs + "/payloads/" + tip});
  ASSERT_EQ(timeline().find("external " + tip), std::string::npos);

  // The stale ref alone would suggest that the tip came from outside and has to be imported. The
  // expected answer asks for the merge instead, as the commits already are on a line of the
  // session.
  EXPECT_EQ(publish_refusal(saved), kMergeImportFirst);
  EXPECT_EQ(remote_tip(), tip);
  // After the refused publish the checkpoint is listed again with its title, so the user finds
  // what the message asks them to merge.
  EXPECT_NE(timeline().find("external " + tip + " teammate addition"), std::string::npos) << timeline();
}

TEST_F(ExternalCommits, DiscardMovesTheBranchBackOnlyWhenItCarriesOutsideCommits) {
  // With no outside commits the discard answers false, which is no error, and must leave the
  // published tip where it is.
  auto none = fx_.run(request("discard_session_external_commits", session_params())).as_array();
  EXPECT_EQ(text(none.at(1)), R"({"id":1,"result":false})");
  EXPECT_EQ(remote_tip(), published_);

  auto outside = outside_clone();
  outside.commit_file("outside.txt", "x\n", "outside change");
  outside.git({"push", "--quiet", "origin", "feature/x"});
  // Two discards in one script: the first moves the branch back and answers true, the second finds
  // nothing left and answers false.
  auto results = fx_.run(request("discard_session_external_commits", session_params()) + "," +
                         request("discard_session_external_commits", session_params()))
                     .as_array();
  EXPECT_EQ(text(results.at(1)), R"({"id":1,"result":true})");
  EXPECT_EQ(text(results.at(2)), R"({"id":2,"result":false})");
  EXPECT_EQ(remote_tip(), published_);
  // The project's remote-tracking ref has to move back with origin, or it would still name the
  // discarded commit.
  EXPECT_EQ(git_out(source_.bare, {"rev-parse", "refs/remotes/origin/feature/x"}), published_);
}

// The discard names the tip the user was shown: a commit pushed after that
// look stays on origin, and the user is told to look again.
TEST_F(ExternalCommits, DiscardKeepsCommitsPushedAfterTheUserLooked) {
  auto outside = outside_clone();
  outside.commit_file("outside.txt", "one\n", "outside one");
  outside.git({"push", "--quiet", "origin", "feature/x"});
  // The tip as the front end would show it, taken before the second push makes it out of date.
  const std::string shown = result_of(state_reply()).find("remoteTip")->as_string();
  const std::string later = outside.commit_file("outside.txt", "two\n", "pushed after the look");
  outside.git({"push", "--quiet", "origin", "feature/x"});

  // Sends a discard bound to a given tip, unlike the discards in the test above, which leave
  // expected_tip out.
  const auto discard = [&](const std::string& tip) {
    return fx_.run(request("discard_session_external_commits", R"({"session_id":)" + json_string(kSessionId) +
                                                                   R"(,"expected_tip":)" + json_string(tip) + "}"))
        .as_array()
        .at(1);
  };
  EXPECT_EQ(error_of(discard(shown)),
            "Invalid operation: The branch got new commits since they were shown: look again.");
  EXPECT_EQ(remote_tip(), later);

  // With the current tip the same request works and takes both outside commits off the branch,
  // back to the published one.
  EXPECT_EQ(text(discard(later)), R"({"id":1,"result":true})");
  EXPECT_EQ(remote_tip(), published_);
}

TEST_F(ExternalCommits, AMergeIsReportedAndRefusedWithoutTouchingOrigin) {
  auto outside = outside_clone();
  outside.git({"checkout", "-q", "-b", "side"});
  outside.commit_file("side.txt", "side\n", "side work");
  outside.checkout("feature/x");
  outside.commit_file("main-line.txt", "line\n", "line work");
  // --no-ff asks for a merge commit in any case. The commit on feature/x made just before already
  // keeps the two branches from being a fast-forward.
  outside.git({"merge", "--quiet", "--no-ff", "-m", "merge side", "side"});
  const std::string merge = outside.rev("HEAD");
  outside.git({"push", "--quiet", "origin", "feature/x"});

  // Copied into a value, because the reply it comes from is a temporary that ends with this
  // statement.
  const auto state = result_of(state_reply());
  EXPECT_TRUE(state.find("hasExternalCommits")->as_bool());
  EXPECT_FALSE(state.find("importable")->as_bool());
  EXPECT_EQ(state.find("firstMergeOid")->as_string(), merge);
  EXPECT_EQ(state.find("importBlockReason")->as_string(),
            "commit " + merge.substr(0, 8) + " is a merge commit, which Quaverlin cannot import safely");
  // A discard drops the side branch's commit too: it is listed with them.
  EXPECT_EQ(state.find("commitCount")->as_unsigned(), 3U);

  auto refused = fx_.run(request("import_session_external_commits", session_params())).as_array();
  EXPECT_TRUE(error_of(refused.at(1)).starts_with("Internal error: external commit import failed: ")) << text(refused.at(1));
  // The refusal has to come before anything is pushed, so origin still ends with the merge.
  EXPECT_EQ(remote_tip(), merge);
}

TEST_F(ExternalCommits, TextThatIsNotUtf8NeverReachesTheAnswer) {
  auto outside = outside_clone();
  const std::string parent = outside.rev("HEAD");
  // The commit is written out by hand so that its bytes are exact. 0xe9 is a letter in ISO-8859-1,
  // as the encoding header says, but followed by a space it is not valid UTF-8, in the name as in
  // the title.
  const std::string object = "tree " + outside.rev("HEAD^{tree}") + "\nparent " + parent +
                             "\nauthor Ren\xe9 <rene@example.test> 1700000000 +0000\n"
                             "committer Ren\xe9 <rene@example.test> 1700000000 +0000\n"
                             "encoding ISO-8859-1\n\ncaf\xe9 au lait\n";
  // hash-object stores the text as a commit object and prints its id; the newline after the id is
  // cut off before it is used as a ref value.
  std::string commit = outside.git({"hash-object", "-t", "commit", "-w", "--stdin"}, object);
  commit.erase(commit.find_last_not_of('\n') + 1);
  outside.git({"update-ref", "refs/heads/feature/x", commit});
  outside.git({"push", "--quiet", "origin", "feature/x"});

  const auto state = result_of(state_reply());
  ASSERT_EQ(state.find("commitCount")->as_unsigned(), 1U) << text(state);
  const auto& only = state.find("commits")->as_array().at(0);
  // The raw string has the delimiter x because its text contains a closing parenthesis followed by
  // a quote, which would end a plain raw string too early.
  EXPECT_EQ(text(only), R"({"oid":)" + json_string(commit) +
                            R"x(,"title":"(no commit message)","authorName":null,"isMerge":false})x");

  auto imported = fx_.run(request("import_session_external_commits", session_params())).as_array();
  const std::string tip = result_of(imported.at(1)).find("importedTip")->as_string();
  const std::string message = git_out(source_.bare, {"cat-file", "commit", tip});
  // The first blank line ends the commit's headers. The imported checkpoint says "(no message)", a
  // different placeholder from the one in the listing above.
  EXPECT_NE(message.find("\n\n(no message)\n\nQuaverlin-Kind: external\n"), std::string::npos) << message;
  EXPECT_EQ(remote_tip(), tip);
}

TEST_F(ExternalCommits, ASilentOriginEndsTheImportAndTheDiscardWithAnErrorThatSaysSo) {
  using namespace std::chrono_literals;
  auto outside = outside_clone();
  const std::string theirs = outside.commit_file("outside.txt", "one\n", "outside one");
  outside.git({"push", "--quiet", "origin", "feature/x"});
  const auto tokens = environment::account_token(std::nullopt);
  // One entry point that talks to origin. run returns the error's text, or a marker in angle
  // brackets if the call succeeded, which then fails the prefix check.
  struct Case {
    const char* name;
    const char* said;
    std::function<std::string()> run;
  };
  // Both calls go straight to the functions, not through the remote, so that the test can run them
  // on a thread of its own and time them.
  const Case cases[] = {
      {"import", "Importing the commits made outside Quaverlin stopped: ",
       [&] {
         auto imported = projects::import_session_external_commits(fx_.state(), kSessionId, tokens);
         return imported ? std::string("<imported>") : imported.error().display();
       }},
      {"discard", "Discarding the commits made outside Quaverlin stopped: ",
       [&] {
         auto discarded = projects::discard_session_external_commits(fx_.state(), kSessionId, tokens);
         return discarded ? std::string("<discarded>") : discarded.error().display();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shortens the allowed silence so that a case ends quickly; 300 ms is what the message reports
    // as "0.3 s".
    environment::set_default_remote_silence_for_testing(300ms);
    fx_.origin->stall(true);
    // Runs on another thread, so that a call which does not give up cannot block the test before
    // the wait below ends.
    auto ran = std::async(std::launch::async, c.run);
    const bool ended = ran.wait_for(30s) == std::future_status::ready;
    // Origin must answer again before get(), which blocks until the call has returned; a call
    // still waiting on a stalled origin could hold it up for good.
    fx_.origin->stall(false);
    const std::string said = ran.get();
    // The setting is reset before the first fatal assertion, which would leave the test and carry
    // the short limit into later tests.
    environment::set_default_remote_silence_for_testing(std::nullopt);
    ASSERT_TRUE(ended) << "it went on waiting for a silent origin";
    // rfind with position 0 looks for a match at the start only, so this checks a prefix.
    EXPECT_EQ(said.rfind(std::string("Git error: ") + c.said, 0), 0U) << said;
    EXPECT_NE(said.find("sent nothing for 0.3 s"), std::string::npos) << said;
    // Origin's branch is as it was, its outside commits still to import.
    EXPECT_EQ(remote_tip(), theirs);
    // Position 1 is right behind the opening brace, as hasExternalCommits is the first field of
    // the answer.
    EXPECT_EQ(text(result_of(state_reply())).find(R"("hasExternalCommits":true)"), 1U) << text(state_reply());
  }
}

TEST_F(ExternalCommits, OfflineAnswersWithoutLookingAndUnknownSessionsAreNamed) {
  fx_.state().network_online().store(false);
  // The session does not exist, yet the offline query below answers with the empty state: being
  // offline is decided before the session is looked up.
  const std::string unknown = R"({"session_id":"no-such-session"})";
  auto offline = fx_.run(request("get_session_external_branch_state", unknown) + "," +
                         request("import_session_external_commits", session_params()) + "," +
                         request("discard_session_external_commits", session_params()))
                     .as_array();
  EXPECT_EQ(text(result_of(offline.at(1))), kEmptyState);
  // Unlike the query, import and discard report being offline as an error, because they cannot do
  // what was asked.
  EXPECT_EQ(error_of(offline.at(2)), "Invalid operation: Cannot import remote commits while offline.");
  EXPECT_EQ(error_of(offline.at(3)), "Invalid operation: Cannot discard remote commits while offline.");

  fx_.state().network_online().store(true);
  // The same unknown id, now online, is named in each of the three answers.
  auto online = fx_.run(request("get_session_external_branch_state", unknown) + "," +
                        request("import_session_external_commits", unknown) + "," +
                        request("discard_session_external_commits", unknown) + "," +
                        request("discard_session_external_commits", "{}"))
                    .as_array();
  EXPECT_EQ(error_of(online.at(1)), "Not found: Session no-such-session not found");
  EXPECT_EQ(error_of(online.at(2)), "Not found: Session no-such-session not found");
  EXPECT_EQ(error_of(online.at(3)), "Not found: Session no-such-session not found");
  // A parameter that is left out is treated as null, so the message complains about the type and
  // not about a missing field.
  EXPECT_EQ(error_of(online.at(4)), "param 'session_id': invalid type: null, expected a string");
}

}  // namespace
}  // namespace quaverlin::project_commands
