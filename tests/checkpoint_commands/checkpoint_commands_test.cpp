// Saving, listing, diffing and restoring a session's checkpoints over the web
// remote, on a cloned project whose origin is served over HTTP.

#include <gtest/gtest.h>

#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

using project_commands::git_out;
using project_commands::text;
using web_remote::json_string;


// Each block relies on the state the one before it left: the diffs need both checkpoints, and the
// restores come last because they take B.bin and then a.txt out of the worktree.
TEST(CheckpointCommands, SaveListDiffAndRestoreOverTheWebRemote) {
  CheckpointRemote fx;
  fx.write("a.txt", "one\n");
  // The padded title and the blank description are deliberate: the title is stored trimmed, and a
  // description of spaces alone comes back as null. The fixture drops the connection's opening
  // result, so index 0 is the create reply and index 1 the awaited event.
  auto first = fx.steps({CheckpointRemote::request("create_session_checkpoint",
                                                   R"("title":"  first save  ","description":"   ")"),
                         CheckpointRemote::await_event("session:checkpoint_created")});
  const auto& first_row = result_of(first[0]);
  const std::string first_id = first_row.find("id")->as_string();
  // The id is a commit's full hash, 40 hex digits, which is why it can be looked up below among
  // the object names that git lists.
  ASSERT_EQ(first_id.size(), 40U);
  EXPECT_EQ(first_row.find("title")->as_string(), "first save");
  EXPECT_TRUE(first_row.find("description")->is_null());
  EXPECT_EQ(first_row.find("session_id")->as_string(), kSessionId);
  EXPECT_EQ(text(*first[1].find("payload")),
            R"({"sessionId":)" + json_string(kSessionId) + R"(,"checkpointId":)" + json_string(first_id) + "}");
  // The session's refs reached origin, after the answer.
  fx.settle_pushes();
  // The listing holds one object name per line and may hold several, so the id is searched for,
  // not compared whole. Reading origin before the pushes have settled would race the background
  // push.
  EXPECT_NE(git_out(fx.origin_repo("widget"), {"for-each-ref", "--format=%(objectname)", "refs/quaverlin/sessions/" + fx.sid + "/"})
                .find(first_id),
            std::string::npos);

  fx.write("a.txt", "two\n");
  // The length is passed because the content has a NUL in it: 3 + 1 + 3 = 7 bytes. Built from the
  // literal alone, the string would end at "bin", and nothing in the file would mark it as binary.
  fx.write("B.bin", std::string("bin\0ary", 7));
  // The order matters: the first request captures both changes, so the second finds the worktree
  // as last saved and is refused. The third has nothing to capture either, yet its error is about
  // the title, so the blank title is what gets reported.
  auto second = fx.steps({CheckpointRemote::request("create_session_checkpoint", R"("title":"second")"),
                          CheckpointRemote::request("create_session_checkpoint", R"("title":"nothing new")"),
                          CheckpointRemote::request("create_session_checkpoint", R"("title":"   ")")});
  const std::string second_id = result_of(second[0]).find("id")->as_string();
  EXPECT_EQ(result_of(second[0]).find("parent_checkpoint_id")->as_string(), first_id);
  EXPECT_NE(error_of(second[1]).find("No changes to capture"), std::string::npos) << error_of(second[1]);
  EXPECT_EQ(error_of(second[2]), "Internal error: create_session_checkpoint: title must not be empty");

  // A fragment of the params object without braces; request() puts it after the session id, and
  // further members are appended with a leading comma.
  const std::string cp = R"("checkpoint_id":)" + json_string(second_id);
  auto views = fx.steps({
      CheckpointRemote::request("list_session_checkpoints"),
      CheckpointRemote::request("list_session_checkpoints", R"("limit":1)"),
      CheckpointRemote::request("list_session_checkpoints", R"("limit":2.5)"),
      CheckpointRemote::request("get_checkpoint_diff_summary", cp),
      CheckpointRemote::request("get_checkpoint_file_diff", cp + R"(,"file_path":"a.txt","mode":"unified")"),
      CheckpointRemote::request("get_checkpoint_file_diff", cp + R"(,"file_path":"B.bin")"),
      CheckpointRemote::request("get_checkpoint_file_diff", cp + R"(,"file_path":"a.txt","mode":"Unified")"),
      CheckpointRemote::request("get_checkpoint_diff_summary", R"("checkpoint_id":"not-an-id")"),
  });
  const auto& all = result_of(views[0]).as_array();
  ASSERT_EQ(all.size(), 2U);
  // The newest checkpoint comes first.
  EXPECT_EQ(all[0].find("id")->as_string(), second_id);
  EXPECT_EQ(all[1].find("id")->as_string(), first_id);
  EXPECT_EQ(result_of(views[1]).as_array().size(), 1U);
  // A fractional limit is refused with an error; it is not rounded to 2.
  EXPECT_EQ(error_of(views[2]), "param 'limit': invalid type: floating point `2.5`, expected i64");
  // The summary sets the checkpoint against its parent: a.txt went from "one" to "two", and B.bin
  // is new. The whole text is compared, so the order counts too: "B.bin" precedes "a.txt" because
  // capitals sort first by byte value.
  EXPECT_EQ(text(result_of(views[3])),
            R"({"changeCount":2,"hasPublishableWork":false,"changedFiles":[{"path":"B.bin","status":"added"},)"
            R"({"path":"a.txt","status":"modified"}]})");
  const auto& unified = result_of(views[4]);
  EXPECT_EQ(unified.find("path")->as_string(), "a.txt");
  EXPECT_NE(unified.find("diff")->as_string().find("-one\n+two"), std::string::npos) << text(unified);
  EXPECT_EQ(text(result_of(views[5])), R"({"isBinary":true,"filePath":"B.bin"})");
  // The mode is matched by exact case, so "Unified" does not select the unified diff that
  // "unified" gave above.
  EXPECT_NE(result_of(views[6]).find("diff_mode"), nullptr) << "a mode other than \"unified\" is the semantic diff";
  EXPECT_EQ(error_of(views[7]), "Not found: Checkpoint not found: not-an-id");

  // Back to the first checkpoint: the worktree follows, the events come in order.
  auto restored = fx.steps({
      CheckpointRemote::request("restore_session_checkpoint", R"("checkpoint_id":"xyz")"),
      CheckpointRemote::request("restore_session_checkpoint", R"("checkpoint_id":)" + json_string(first_id)),
      R"({"op":"drain_events","conn":"a","until":"session:checkpoint_restored"})",
      CheckpointRemote::request("get_session_transactional_state"),
  });
  // rfind with position 0 is a prefix test: the message must start with this text, while whatever
  // follows the last colon is left open.
  EXPECT_EQ(error_of(restored[0]).rfind("Invalid operation: Substrate checkpoint id must be a commit OID; got xyz: ", 0),
            0U)
      << error_of(restored[0]);
  EXPECT_EQ(text(result_of(restored[1])), R"({"status":"restored","checkpointId":)" + json_string(first_id) + "}");
  // The session's refs are pushed in the background after each checkpoint
  // and restore: that push tells of itself whenever it ends.
  std::vector<std::string> names;
  for (const auto& event : restored[2].as_array()) {
    if (event.find("event")->as_string() != "session:refs_push_status") {
      names.push_back(event.find("event")->as_string());
    }
  }
  // The exact list also shows that the refused "xyz" request announced no restore; a second
  // session:restore_started would make it four names.
  EXPECT_EQ(names, (std::vector<std::string>{"session:restore_started", "session:restore_complete",
                                             "session:checkpoint_restored"}));
  EXPECT_EQ(testing::read_file(fx.worktree / "a.txt"), "one\n");
  // B.bin exists only in the second checkpoint, so going back has to delete it as well as rewrite
  // a.txt.
  EXPECT_FALSE(std::filesystem::exists(fx.worktree / "B.bin"));
  EXPECT_EQ(result_of(restored[3]).find("current_checkpoint_id")->as_string(), first_id);

  // Restoring to the base drops the session's files and its current checkpoint.
  auto based = fx.steps({CheckpointRemote::request("restore_session_to_base"),
                         CheckpointRemote::request("get_session_transactional_state")});
  // result_of throws on a reply without a result, so a null here is a successful answer and not an
  // error.
  EXPECT_TRUE(result_of(based[0]).is_null()) << text(based[0]);
  EXPECT_TRUE(result_of(based[1]).find("current_checkpoint_id")->is_null());
  EXPECT_FALSE(std::filesystem::exists(fx.worktree / "a.txt"));
  // README.md belongs to the base branch, so it outlives the session's own files.
  EXPECT_EQ(testing::read_file(fx.worktree / "README.md"), "hello\n");
  // The checkpoints stay in the substrate.
  auto listed = fx.steps({CheckpointRemote::request("list_session_checkpoints")});
  EXPECT_GE(result_of(listed[0]).as_array().size(), 2U);
  EXPECT_EQ(fx.fsck_problems(), std::vector<std::string>{});
}

TEST(CheckpointCommands, RestoreKeepsUncommittedWorkAsAWipCaptureThatRestoresBack) {
  CheckpointRemote fx;
  fx.write("a.txt", "one\n");
  const std::string first = save_checkpoint(fx, "one");
  fx.write("a.txt", "two\n");
  const std::string second = save_checkpoint(fx, "two");
  fx.write("a.txt", "unsaved three\n");
  fx.write("sub/b.txt", "new file\n");
  // The index is recorded before any restore, while a.txt has an unstaged edit and sub/b.txt is
  // untracked, to be compared once the capture has been restored.
  const std::string staging = testing::run_git(fx.worktree, {"ls-files", "--stage"});

  auto back_to_first = fx.steps({CheckpointRemote::request("restore_session_checkpoint",
                                                           R"("checkpoint_id":)" + json_string(first))});
  EXPECT_EQ(text(result_of(back_to_first[0])), R"({"status":"restored","checkpointId":)" + json_string(first) + "}");
  EXPECT_EQ(testing::read_file(fx.worktree / "a.txt"), "one\n");
  EXPECT_FALSE(std::filesystem::exists(fx.worktree / "sub" / "b.txt"));
  // The unsaved work is a WIP capture on top of the checkpoint it was made on.
  const std::string wip = git_out(fx.bare, {"for-each-ref", "--format=%(objectname)", "refs/quaverlin/wip/" + fx.sid + "/"});
  // A length of exactly 40 also proves there is just one capture: no ref would give an empty text,
  // and two would give two hashes.
  ASSERT_EQ(wip.size(), 40U) << wip;
  EXPECT_EQ(git_out(fx.bare, {"rev-parse", wip + "^"}), second);

  auto back_to_wip = fx.steps({CheckpointRemote::request("restore_session_checkpoint",
                                                         R"("checkpoint_id":)" + json_string(wip)),
                               CheckpointRemote::request("get_session_transactional_state")});
  EXPECT_EQ(result_of(back_to_wip[0]).find("status")->as_string(), "restored") << text(back_to_wip[0]);
  EXPECT_EQ(testing::read_file(fx.worktree / "a.txt"), "unsaved three\n");
  EXPECT_EQ(testing::read_file(fx.worktree / "sub" / "b.txt"), "new file\n");
  // The timeline marks the capture, which stays listed; its work is
  // uncommitted again, with the index the capture saw.
  EXPECT_EQ(result_of(back_to_wip[1]).find("current_checkpoint_id")->as_string(), wip);
  const std::string left =
      git_out(fx.bare, {"for-each-ref", "--format=%(objectname)", "refs/quaverlin/wip/" + fx.sid + "/"});
  EXPECT_NE(left.find(wip), std::string::npos) << left;
  EXPECT_EQ(testing::run_git(fx.worktree, {"ls-files", "--stage"}), staging);
  // The Changes pane compares the files with the checkpoint HEAD is on.
  auto status = fx.steps({CheckpointRemote::request("get_workspace_status")});
  const json::Value summary = result_of(status[0]);
  // This list shows that HEAD is on the second checkpoint, not on the capture: there a.txt holds
  // "two" and sub/b.txt is absent. Measured against the capture itself, neither file would differ.
  EXPECT_EQ(text(*summary.find("changedFiles")),
            R"([{"path":"a.txt","status":"modified"},{"path":"sub/b.txt","status":"untracked"}])");
  EXPECT_EQ(fx.fsck_problems(), std::vector<std::string>{});
  // Both checkpoints reached origin over HTTP.
  fx.settle_pushes();
  const std::string on_origin =
      git_out(fx.origin_repo("widget"), {"for-each-ref", "--format=%(objectname)", "refs/quaverlin/sessions/" + fx.sid + "/"});
  // The listing prints only what each ref points at, not its ancestors, so finding the first id
  // means that checkpoint has a ref of its own on origin, beside the second's.
  EXPECT_NE(on_origin.find(first), std::string::npos);
  EXPECT_NE(on_origin.find(second), std::string::npos);
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands
