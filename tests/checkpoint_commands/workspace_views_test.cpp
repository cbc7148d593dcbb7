// The read-only views of a session's worktree over the web remote, the merge
// of one checkpoint into the current line, and the small session reads.

#include <gtest/gtest.h>

#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "environment/copied_files.hpp"
#include "files/read_regular_file.hpp"
#include "session_workspace/workspace_files.hpp"
#include "substrate/gitattributes.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

using project_commands::text;
using web_remote::json_string;

// One params member without braces; callers join it to others with commas they write themselves.
std::string file(const std::string& path) { return R"("file_path":)" + json_string(path); }

// One worktree holds a file for each edge: ignored, hidden, with a late zero byte, not UTF-8, and
// linked to the outside. One batch then reads them through every view, and r[i] answers the i-th
// request.
TEST(WorkspaceViews, FilesStatusAndDiffsStayInsideTheWorktree) {
  CheckpointRemote fx;
  fx.write("src/main.c", "int main() { return 0; }\n");
  fx.write(".gitignore", "build/\n");
  fx.write("build/out.o", "object");
  fx.write(".zorv/notes.md", "system's own");
  // A zero byte at offset 9000 of 10000 must not make the file binary: the info reply is expected
  // to say is_binary false.
  std::string late_zero(10000, 'x');
  late_zero[9000] = '\0';
  fx.write("late_zero.dat", late_zero);
  // The byte e9 followed by a newline is not valid UTF-8, so this file cannot be sent as text in a
  // JSON string.
  fx.write("latin1.txt", "caf\xe9\n");
  // The link itself lies in the worktree and its name is harmless, so the refusal has to come from
  // following it.
  std::filesystem::create_symlink("/etc/hostname", fx.worktree / "outside");

  auto r = fx.steps({
      CheckpointRemote::request("get_workspace_status"),
      CheckpointRemote::request("list_workspace_files"),
      CheckpointRemote::request("get_workspace_file_info", file("late_zero.dat")),
      CheckpointRemote::request("get_workspace_file_info", file("missing.txt")),
      CheckpointRemote::request("get_workspace_file_info", file("src/../../x")),
      CheckpointRemote::request("get_workspace_file_content", file("/etc/hostname")),
      CheckpointRemote::request("get_workspace_file_content", file("outside")),
      CheckpointRemote::request("get_workspace_file_content", file("latin1.txt")),
      CheckpointRemote::request("get_workspace_file_content", file("latin1.txt") + R"(,"binary":true)"),
      CheckpointRemote::request("get_workspace_file_content", file("missing.txt")),
      CheckpointRemote::request("get_workspace_diff", file("README.md") + R"(,"mode":"unified")"),
      CheckpointRemote::request("get_workspace_file_content", file("src/main.c") + R"(,"binary":"true")"),
  });
  std::vector<std::string> changed;
  for (const auto& entry : result_of(r[0]).find("changedFiles")->as_array()) changed.push_back(entry.find("path")->as_string());
  // `.zorv` shows like any other folder: what is there is the user's.
  EXPECT_EQ(std::count(changed.begin(), changed.end(), ".zorv/notes.md"), 1);
  // New files are listed one by one. Plain git status would fold an untracked folder into the
  // single entry "src/".
  EXPECT_EQ(std::count(changed.begin(), changed.end(), "src/main.c"), 1) << text(result_of(r[0]));

  std::vector<std::string> listed;
  for (const auto& entry : result_of(r[1]).as_array()) listed.push_back(entry.as_string());
  // The listing comes back in byte order, so a caller need not sort it again.
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  for (const char* expected : {".git", ".gitignore", "README.md", "src/main.c"}) {
    EXPECT_EQ(std::count(listed.begin(), listed.end(), expected), 1) << expected;
  }
  // Only the ignore rule hides build/out.o; names that begin with a dot are listed, as checked
  // just above.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "build/out.o"), 0);

  EXPECT_EQ(text(result_of(r[2])), R"({"size":10000,"is_binary":false})");
  // Info on a missing file answers with size 0, while asking for its content is an error.
  EXPECT_EQ(text(result_of(r[3])), R"({"size":0,"is_binary":false})");
  EXPECT_EQ(error_of(r[4]), "Invalid operation: Path traversal rejected");
  EXPECT_EQ(error_of(r[5]), "Invalid operation: Absolute paths not allowed");
  EXPECT_EQ(error_of(r[6]), "Invalid operation: Path traversal rejected");
  // Only the prefix is compared, which leaves the rest of the message free to change. The same
  // file read as binary succeeds: its five bytes, 63 61 66 e9 0a, are "Y2Fm6Qo=" in base64.
  EXPECT_EQ(error_of(r[7]).rfind("IO error: ", 0), 0U) << error_of(r[7]);
  EXPECT_EQ(result_of(r[8]).as_string(), "Y2Fm6Qo=");
  EXPECT_EQ(error_of(r[9]), "Not found: File not found: missing.txt");
  // A file without changes gives an empty diff with zero counts, not an error.
  EXPECT_EQ(text(result_of(r[10])), R"({"path":"README.md","diff":"","additions":0,"deletions":0})");
  // The string "true" is not converted to a boolean.
  EXPECT_NE(error_of(r[11]).find("expected a boolean"), std::string::npos) << error_of(r[11]);

  // A file an agent made as large as the disk allows is refused unread.
  std::ofstream(fx.worktree / "huge.bin").close();
  // One byte over the limit is the smallest size that must be refused. resize_file sets the length
  // without the test having to write 256 MiB of data.
  std::filesystem::resize_file(fx.worktree / "huge.bin", files::kLargestFileSent + 1);
  auto huge = fx.steps({CheckpointRemote::request("get_workspace_file_content", file("huge.bin") + R"(,"binary":true)"),
                        CheckpointRemote::request("get_workspace_diff", file("huge.bin") + R"(,"mode":"unified")")});
  for (const auto& answer : huge) {
    EXPECT_NE(error_of(answer).find("huge.bin is larger than 268435456 bytes"), std::string::npos) << error_of(answer);
  }
}

// Keeps the order of the reply, so comparing the vectors catches an extra, missing or misplaced
// file in one check.
std::vector<std::string> changed_paths(const json::Value& summary) {
  std::vector<std::string> paths;
  for (const auto& entry : summary.find("changedFiles")->as_array()) paths.push_back(entry.find("path")->as_string());
  return paths;
}

// Follows .gitattributes through two checkpoints, first holding the managed block alone and then a
// line of the user's, and checks that the worktree views and the checkpoint views agree on what
// counts as a change.
TEST(WorkspaceViews, TheManagedAttributesBlockIsNoChangeOfTheUsersButTheirOwnLinesAre) {
  CheckpointRemote fx;
  fx.write("a.txt", "a\n");
  // A worktree of an older version: the block in the project's file, and in
  // its checkpoint, where the next checkpoint takes it out again.
  fx.write(".gitattributes", std::string(substrate::kManagedGitattributesBlock));
  auto before = fx.steps({CheckpointRemote::request("get_workspace_status")});
  // The file is on disk but holds just the managed block, so a.txt is the only change.
  EXPECT_EQ(changed_paths(result_of(before[0])), std::vector<std::string>{"a.txt"});
  const std::string first = save_checkpoint(fx, "first");
  // With nothing in it but the block, the file is gone once the checkpoint is saved. The test
  // stops here if it is not, since the later steps start from a worktree without it.
  ASSERT_FALSE(std::filesystem::exists(fx.worktree / ".gitattributes"));

  // The user's own line shows, in the worktree and in the next checkpoint,
  // and the diff holds it alone.
  fx.write(".gitattributes", "*.png binary\n");
  const std::string unified = R"(,"mode":"unified")";
  auto worktree = fx.steps({
      CheckpointRemote::request("get_workspace_status"),
      CheckpointRemote::request("get_workspace_diff", file(".gitattributes") + unified),
  });
  // The first checkpoint took a.txt, so it no longer counts as changed and the user's file stands
  // alone.
  EXPECT_EQ(changed_paths(result_of(worktree[0])), std::vector<std::string>{".gitattributes"});
  const std::string shown = result_of(worktree[1]).find("diff")->as_string();
  EXPECT_NE(shown.find("+*.png binary"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Quaverlin"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(".zorv"), std::string::npos) << shown;
  const std::string second = save_checkpoint(fx, "second");

  // Builds the checkpoint_id member in the same brace-free form as file(), so the two can be
  // joined with a comma.
  const auto cp = [](const std::string& id) { return R"("checkpoint_id":)" + json_string(id); };
  auto checkpoints = fx.steps({
      CheckpointRemote::request("get_checkpoint_diff_summary", cp(first)),
      CheckpointRemote::request("get_checkpoint_diff_summary", cp(second)),
      CheckpointRemote::request("get_checkpoint_file_diff", cp(second) + "," + file(".gitattributes") + unified),
      CheckpointRemote::request("get_checkpoint_file_diff", cp(first) + "," + file(".gitattributes") + unified),
  });
  // The block was in the worktree when this checkpoint was saved, yet the summary must not list
  // its file.
  EXPECT_EQ(changed_paths(result_of(checkpoints[0])), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(changed_paths(result_of(checkpoints[1])), std::vector<std::string>{".gitattributes"});
  const auto& own = result_of(checkpoints[2]);
  // One added line and no deleted one: the block shows up on neither side, neither as added with
  // the user's line nor as removed from the checkpoint before.
  EXPECT_EQ(own.find("additions")->as_unsigned(), 1U) << text(own);
  EXPECT_EQ(own.find("deletions")->as_unsigned(), 0U) << text(own);
  EXPECT_EQ(own.find("diff")->as_string().find("Quaverlin"), std::string::npos) << text(own);
  // Asking a checkpoint about a file it did not change gives an empty diff, not an error.
  EXPECT_EQ(text(result_of(checkpoints[3])), R"({"path":".gitattributes","diff":"","additions":0,"deletions":0})");
}

// Puts each entry on a line as status and path, for example "added b.txt\n", so a single string
// comparison covers the files, their statuses and their order.
std::string changed_rows(const json::Value& summary) {
  std::string rows;
  for (const auto& entry : summary.find("changedFiles")->as_array()) {
    rows += entry.find("status")->as_string() + " " + entry.find("path")->as_string() + "\n";
  }
  return rows;
}

// A file become a link, or a link become a file, is one modified file of
// the checkpoint, as the worktree's changes show it as one.
TEST(WorkspaceViews, AChangeOfAFilesKindIsOneModifiedEntry) {
  // The first checkpoint has a.txt as a file and b.txt as a link; the second has them the other
  // way round, so both directions are covered by one summary.
  CheckpointRemote fx;
  fx.write("a.txt", "a\n");
  fx.write("target.txt", "t\n");
  std::filesystem::create_symlink("target.txt", fx.worktree / "b.txt");
  save_checkpoint(fx, "files and a link");
  // The old entry has to go first, because create_symlink fails when the path already exists.
  std::filesystem::remove(fx.worktree / "a.txt");
  std::filesystem::create_symlink("target.txt", fx.worktree / "a.txt");
  // Removing the link matters: a plain write through it would land in target.txt and leave b.txt a
  // link.
  std::filesystem::remove(fx.worktree / "b.txt");
  fx.write("b.txt", "b\n");
  const std::string swapped = save_checkpoint(fx, "kinds swapped");

  const std::string cp = R"("checkpoint_id":)" + json_string(swapped);
  auto r = fx.steps({
      CheckpointRemote::request("get_checkpoint_diff_summary", cp),
      CheckpointRemote::request("get_checkpoint_file_diff", cp + "," + file("a.txt") + R"(,"mode":"unified")"),
  });
  const auto& summary = result_of(r[0]);
  EXPECT_EQ(changed_rows(summary), "modified a.txt\nmodified b.txt\n") << text(summary);
  // Two and not four: a change of kind must not be counted as a deletion plus an addition.
  EXPECT_EQ(summary.find("changeCount")->as_unsigned(), 2U) << text(summary);
  const std::string shown = result_of(r[1]).find("diff")->as_string();
  // Git stores a link as a blob holding its target path, so the diff goes from the old text "a" to
  // "target.txt".
  EXPECT_NE(shown.find("-a"), std::string::npos) << shown;
  EXPECT_NE(shown.find("+target.txt"), std::string::npos) << shown;
}

// A text too large to diff for the window (each side is sent, and the diff
// is twice its size) is answered with its sizes alone, in the worktree and
// at a checkpoint, whichever side is the large one.
TEST(WorkspaceViews, AFileTooLargeToDiffIsAnsweredWithItsSizes) {
  CheckpointRemote fx;
  // With its newline each line is 1024 bytes, so the loop below stops at the first multiple of
  // 1024 above the limit, at most 1 KiB past it.
  const std::string line(1023, 'x');
  std::string large;
  while (large.size() <= session_workspace::kLargestDiffedSide) large += line + "\n";
  fx.write("small.txt", "small\n");
  fx.write("large.txt", large);
  // The checkpoint is taken while large.txt is the large file. Afterwards the two swap sizes, so
  // the worktree diffs have the large side once as the new text and once as the old.
  const std::string added = save_checkpoint(fx, "a large text");
  fx.write("large.txt", "small now\n");
  fx.write("small.txt", large);

  const std::string cp = R"("checkpoint_id":)" + json_string(added);
  auto r = fx.steps({
      CheckpointRemote::request("get_workspace_diff", file("small.txt") + R"(,"mode":"unified")"),
      CheckpointRemote::request("get_workspace_diff", file("large.txt") + R"(,"mode":"semantic")"),
      CheckpointRemote::request("get_checkpoint_file_diff", cp + "," + file("large.txt") + R"(,"mode":"unified")"),
  });
  const std::uint64_t limit = session_workspace::kLargestDiffedSide;
  // In the order of the requests: "small\n" is 6 bytes and grew large, the large text shrank to
  // the 10 bytes of "small now\n", and at the checkpoint large.txt was new, so its old size is 0.
  const struct {
    std::uint64_t old_size, new_size;
  } sizes[] = {{6, large.size()}, {large.size(), 10}, {0, large.size()}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& answer = result_of(r[i]);
    ASSERT_TRUE(answer.is_object()) << text(answer);
    // The failure text is cut to 200 characters because a wrong answer here could carry megabytes
    // of diff.
    ASSERT_NE(answer.find("isTooLarge"), nullptr) << text(answer).substr(0, 200);
    EXPECT_TRUE(answer.find("isTooLarge")->as_bool());
    EXPECT_EQ(answer.find("oldSize")->as_unsigned(), sizes[i].old_size);
    EXPECT_EQ(answer.find("newSize")->as_unsigned(), sizes[i].new_size);
    EXPECT_EQ(answer.find("sizeLimit")->as_unsigned(), limit);
    // No diff field at all, so a view can tell this answer from a file without changes, whose diff
    // is an empty string.
    EXPECT_EQ(answer.find("diff"), nullptr);
  }
}

// The checkpoint views take only the session's own checkpoints, as a
// restore does: another session's checkpoint and a commit of the project
// are not found.
TEST(WorkspaceViews, CheckpointDiffsAnswerOnlyTheSessionsOwnCheckpoints) {
  CheckpointRemote fx;
  const auto other = add_other_session(fx);
  // A commit that really exists in the bare repository, so being able to find the object must not
  // be enough to get an answer.
  const std::string base_tip = project_commands::git_out(fx.bare, {"rev-parse", "refs/heads/main"});
  fx.write("a.txt", "mine\n");
  const std::string mine = save_checkpoint(fx, "mine");
  std::ofstream(other / "b.txt") << "theirs\n";
  auto saved = fx.steps({other_request("create_session_checkpoint", R"("title":"theirs")")});
  const std::string theirs = result_of(saved[0]).find("id")->as_string();

  // Asks both checkpoint views as the fixture's session, whichever session the id belongs to.
  const auto views = [&](const std::string& id) {
    const std::string cp = R"("checkpoint_id":)" + json_string(id);
    return fx.steps({
        CheckpointRemote::request("get_checkpoint_diff_summary", cp),
        CheckpointRemote::request("get_checkpoint_file_diff", cp + "," + file("b.txt") + R"(,"mode":"unified")"),
    });
  };
  // Both views must give the same error for both ids, so neither reveals that the commit exists
  // elsewhere.
  for (const std::string& foreign : {theirs, base_tip}) {
    SCOPED_TRACE(foreign);
    for (const auto& answer : views(foreign)) {
      EXPECT_EQ(error_of(answer), "Not found: Checkpoint not found: " + foreign);
    }
  }
  // The other session's views still answer for its own checkpoint.
  auto own_to_them = fx.steps({other_request("get_checkpoint_diff_summary", R"("checkpoint_id":)" + json_string(theirs))});
  EXPECT_EQ(changed_rows(result_of(own_to_them[0])), "added b.txt\n");
  auto own = views(mine);
  EXPECT_EQ(changed_rows(result_of(own[0])), "added a.txt\n");
  // b.txt exists only in the other session. For a checkpoint of its own, the session gets an empty
  // diff and not an error.
  EXPECT_EQ(text(result_of(own[1])), R"({"path":"b.txt","diff":"","additions":0,"deletions":0})");
}

// Builds a fork with base as the common ancestor, b.txt on one line and c.txt on the other, then
// prepares the merge and records it. The steps of the batch depend on their order, as preparing
// has to come before recording.
TEST(WorkspaceViews, AMergeOfAnotherLinesCheckpointIsPreparedThenRecorded) {
  CheckpointRemote fx;
  fx.write("a.txt", "base\n");
  const std::string base = save_checkpoint(fx, "base");
  fx.write("b.txt", "from the other line\n");
  const std::string other = save_checkpoint(fx, "other line");
  // Going back to base makes the next checkpoint a child of base instead of the other line's tip,
  // and this is what creates the fork.
  auto restored = fx.steps({CheckpointRemote::request("restore_session_checkpoint",
                                                      R"("checkpoint_id":)" + json_string(base))});
  ASSERT_EQ(result_of(restored[0]).find("status")->as_string(), "restored");
  fx.write("c.txt", "on this line\n");
  const std::string tip = save_checkpoint(fx, "this line");
  // A project file the program copied into the worktree, which no
  // checkpoint takes, merges included.
  fx.write("local.conf", "the project's\n");
  ASSERT_TRUE(environment::record_copied_file(fx.worktree, "local.conf"));

  const std::string source = R"("source_checkpoint_id":)" + json_string(other);
  // Recording names tip as the expected target, the same checkpoint that preparing reported as
  // targetCheckpointId.
  auto merged = fx.steps({
      CheckpointRemote::request("prepare_session_merge", R"("source_checkpoint_id":)" + json_string(tip)),
      CheckpointRemote::request("prepare_session_merge", source),
      CheckpointRemote::await_event("session:workspace_changed"),
      CheckpointRemote::request("create_session_merge_checkpoint",
                                source + R"(,"title":"merge","dot_zorv_policy":"newest")"),
      CheckpointRemote::request("create_session_merge_checkpoint",
                                source + R"(,"expected_target_checkpoint_id":)" + json_string(tip) +
                                    R"(,"title":"merged the other line","dot_zorv_policy":"theirs")"),
      CheckpointRemote::await_event("session:checkpoint_created"),
  });
  EXPECT_EQ(error_of(merged[0]), "Invalid operation: Cannot merge a checkpoint with itself.");
  const auto& prepared = result_of(merged[1]);
  EXPECT_EQ(prepared.find("lcaCheckpointId")->as_string(), base);
  EXPECT_EQ(prepared.find("targetCheckpointId")->as_string(), tip);
  // Relative to base the other line only added b.txt and this line only added c.txt. No path was
  // changed on both sides, so nothing conflicts.
  EXPECT_EQ(text(*prepared.find("cleanPaths")), R"(["b.txt"])");
  EXPECT_EQ(text(*prepared.find("conflictPaths")), "[]");
  EXPECT_EQ(testing::read_file(fx.worktree / "b.txt"), "from the other line\n");
  // The policy is refused as a bad parameter, and the request after it still records the merge, so
  // the failed attempt did not use up the prepared state.
  EXPECT_EQ(error_of(merged[3]),
            "param 'dot_zorv_policy': unknown variant `newest`, expected one of `ours`, `theirs`, `fresh`");
  const auto& row = result_of(merged[4]);
  EXPECT_EQ(row.find("kind")->as_string(), "merge");
  EXPECT_EQ(row.find("merged_from_checkpoint_id")->as_string(), other);
  // The parent is the tip of the current line; the checkpoint merged in is kept in its own field.
  EXPECT_EQ(row.find("parent_checkpoint_id")->as_string(), tip);
  EXPECT_EQ(merged[5].find("payload")->find("mergedFromCheckpointId")->as_string(), other);
  // The tree has the files of both lines but not local.conf, although that file is in the
  // worktree.
  EXPECT_EQ(testing::run_git(fx.worktree, {"ls-tree", "--name-only", row.find("id")->as_string()}),
            "README.md\na.txt\nb.txt\nc.txt\n");
  EXPECT_EQ(fx.fsck_problems(), std::vector<std::string>{});
}

TEST(WorkspaceViews, LayoutDeviceIdPublishedCommitAndPullRequest) {
  CheckpointRemote fx;
  // The first save is refused and the second is valid, so every later read must show the second
  // one alone.
  auto r = fx.steps({
      CheckpointRemote::request("save_wm_layout_state", R"("layout":{"tabs_state":"t"})"),
      CheckpointRemote::request("save_wm_layout_state", R"("layout":{"active_mode":"split","split_state":"s","x":1})"),
      CheckpointRemote::await_event("sessions:wm_layout_updated"),
      CheckpointRemote::request("load_wm_layout_state"),
      R"({"op":"request","conn":"a","command":"load_latest_wm_layout_state"})",
      CheckpointRemote::request("get_session_published_oid"),
      CheckpointRemote::request("get_session_pull_request"),
      R"({"op":"request","conn":"a","command":"get_session_pull_request","params":{"session_id":"nope"}})",
  });
  EXPECT_EQ(error_of(r[0]), "param 'layout': missing field `active_mode`");
  EXPECT_TRUE(result_of(r[1]).is_null());
  // States left out of the layout are stored as null, and the unknown member x is dropped.
  // wm_tabs_state is null as well, which shows that the refused save left no "t" behind.
  const std::string stored = R"({"session_id":)" + json_string(kSessionId) +
                             R"(,"wm_active_mode":"split","wm_tabs_state":null,"wm_htile_state":null,)"
                             R"("wm_vtile_state":null,"wm_slide_state":null,"wm_split_state":"s"})";
  EXPECT_EQ(text(*r[2].find("payload")), stored);
  EXPECT_EQ(text(result_of(r[3])), stored);
  // Loading the latest layout takes no session id and still finds the same row, the only layout
  // saved here.
  EXPECT_EQ(text(result_of(r[4])), stored);
  EXPECT_TRUE(result_of(r[5]).is_null());
  EXPECT_TRUE(result_of(r[6]).is_null());
  // A session without a pull request gives null, but an unknown session is an error.
  EXPECT_EQ(error_of(r[7]), "Not found: Session not found");

  // The device id is the desktop's own: the web remote refuses it.
  const auto table = checkpoint_table();
  // The calls below go to the command table directly, as the desktop makes them, so they do not
  // pass through the web remote's steps.
  const commands::InvokePayload none{json::Value(json::Object{})};
  auto first = table->invoke(fx.state(), "get_convex_device_id", none);
  auto again = table->invoke(fx.state(), "get_convex_device_id", none);
  ASSERT_TRUE(first && first->ok);
  // The reply is JSON text: two quotes around 36 characters, the length of a UUID written with
  // hyphens.
  EXPECT_EQ(first->json.size(), 38U) << first->json;
  // Asking again must give the same id, so it cannot be made anew for each call.
  EXPECT_EQ(first->json, again->json);
  EXPECT_EQ(table->dispatch_web_remote(fx.state(), "get_convex_device_id", json::Value(json::Object{})).error(),
            "Not available in web remote mode");
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands
