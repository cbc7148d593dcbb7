// The tool bodies on a real session: workspace status, the timeline, the
// checkpoint tools, repo_git and the excavator.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "environment/diff.hpp"
#include "environment/repository.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "mcp/checkpoint_tools.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/excavator.hpp"
#include "mcp/excavator_tools.hpp"
#include "mcp/output_cap.hpp"
#include "mcp/repo_git_tool.hpp"
#include "mcp/timeline_tools.hpp"
#include "mcp/workspace_tools.hpp"
#include "mcp_fixture.hpp"
#include "records/record.hpp"
#include "support/repo_builder.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "text/utf8.hpp"

namespace quaverlin::mcp::testing {
namespace {

namespace fs = std::filesystem;
using substrate::testing::write_file;

// The text has to be well-formed JSON, because the parse result is dereferenced without a test.
// Raw string literals keep the many quotes readable.
json::Value args(std::string_view text) { return *json::parse(text); }
json::Value dir_args(const fs::path& dir) {
  json::Object o;
  o.insert_or_assign("directory", dir.string());
  return o;
}
// `base` is taken by value, so the caller's arguments stay as they were and calls can be nested to
// add several keys. It has to hold an object. A key that is already there gets the new value.
json::Value with(json::Value base, std::string key, json::Value value) {
  base.as_object().insert_or_assign(std::move(key), std::move(value));
  return base;
}
// Tells by the presence of `isError`, not by its value. A response that carries a protocol error
// has no result and gives false here, so tests of malformed arguments look at `error` instead.
bool is_error_result(const JsonRpcResponse& r) { return r.result && r.result->find("isError") != nullptr; }

// Writes a file named after the title first, so that every call has a fresh change to record and
// successive checkpoints differ. The fatal assertion leaves this helper alone; a calling test runs
// on after it, with the failure recorded.
void checkpoint(McpFixture& f, const std::string& title) {
  write_file(f.worktree() / (title + ".txt"), title);
  substrate::checkpoint::CheckpointRequest request;
  request.worktree = f.worktree();
  request.session_id = kSessionId;
  request.title = title;
  auto made = substrate::checkpoint::substrate_create_checkpoint(request);
  ASSERT_TRUE(made) << made.error().display();
}

// The session's own worktree gets its status as JSON. A folder made by `timeline_folder` gets
// prose from the same tool, as a later test shows.
TEST(WorkspaceStatusTool, GitCheckoutModeAnswersTheRepositoryStatus) {
  McpFixture f;
  write_file(f.worktree() / "new.txt", "x");
  auto response = workspace_status(f.call(dir_args(f.worktree())));
  ASSERT_FALSE(is_error_result(response)) << result_text(response);
  auto status = json::parse(result_text(response));
  ASSERT_TRUE(status) << result_text(response);
  // The state stays "clean" although an untracked file is present, so a reader who wants to know
  // about pending changes has to look at `files`.
  EXPECT_EQ(status->find("repo_state")->as_string(), "clean");
  EXPECT_EQ(status->find("ahead_base")->as_unsigned(), 0u);
  const auto& files = status->find("files")->as_array();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].find("path")->as_string(), "new.txt");
  EXPECT_EQ(files[0].find("status")->as_string(), "untracked");
  // Parsing hides the layout, so the raw text is searched too: a line break and two spaces before
  // a key pin the indented form of the answer.
  EXPECT_TRUE(result_text(response).find("\n  \"branch\": ") != std::string::npos);
}

TEST(WorkspaceDiffTool, GitCheckoutModeListsPatchesWithCounts) {
  McpFixture f;
  write_file(f.worktree() / "README.md", "hello\nworld\n");
  write_file(f.worktree() / "new.txt", "x\n");
  // Called by name through the dispatcher, which covers the lookup of the tool as well as its
  // body.
  auto response = dispatch_tool_call("workspace_diff", dir_args(f.worktree()), json::Value(1), f.state(),
                                     std::string(kSessionId));
  ASSERT_FALSE(is_error_result(response)) << result_text(response);
  auto list = json::parse(result_text(response));
  ASSERT_TRUE(list && list->is_array()) << result_text(response);
  ASSERT_EQ(list->as_array().size(), 2u);
  EXPECT_EQ(list->as_array()[0].find("path")->as_string(), "README.md");
  // The committed README holds the one line "hello", so the new content "hello\nworld\n" counts as
  // one added line.
  EXPECT_EQ(list->as_array()[0].find("additions")->as_unsigned(), 1u);
  EXPECT_EQ(list->as_array()[1].find("path")->as_string(), "new.txt");
}

TEST(WorkspaceSemanticSummaryTool, SummarisesEachChangedFileOrTheOneAsked) {
  McpFixture f;
  write_file(f.worktree() / "README.md", "hello\nworld\n");
  write_file(f.worktree() / "new.txt", "x\n");
  auto all = dispatch_tool_call("workspace_semantic_summary", dir_args(f.worktree()), json::Value(1), f.state(),
                                std::string(kSessionId));
  ASSERT_FALSE(is_error_result(all)) << result_text(all);
  // `rfind` with position 0 can match at the very start and nowhere else, so this is a prefix
  // test: the README section has to open the answer.
  EXPECT_EQ(result_text(all).rfind("=== README.md ===\n", 0), 0u) << result_text(all);
  // new.txt is untracked and has one line, hence +1 with nothing removed, changed or moved.
  EXPECT_NE(result_text(all).find("\n=== new.txt ===\nStats: +1 / -0 / ~0  (moves: 0)\nEngine: token\n"),
            std::string::npos);
  auto one = dispatch_tool_call("workspace_semantic_summary", with(dir_args(f.worktree()), "path", json::Value("new.txt")), json::Value(2), f.state(),
                                std::string(kSessionId));
  EXPECT_EQ(result_text(one).find("README.md"), std::string::npos) << result_text(one);
  // This tool needs a repository to open. A timeline-managed folder, for which status and diff do
  // have an answer, is therefore an error result here.
  auto not_git = dispatch_tool_call("workspace_semantic_summary", dir_args(f.timeline_folder("scratch")),
                                    json::Value(3), f.state(), std::string(kSessionId));
  EXPECT_TRUE(is_error_result(not_git));
  EXPECT_EQ(result_text(not_git).rfind("Failed to open repository: ", 0), 0u) << result_text(not_git);
}

TEST(WorkspaceStatusTool, TimelineManagedModeSummarisesTheSession) {
  McpFixture f;
  auto db = *f.state().db().get();
  // The row is filled in directly before the call, so that the title, branch, pull request and
  // issue lines of the summary all have a value to print.
  ASSERT_TRUE(db::execute_write(db,
                                "UPDATE sessions_v2 SET title = 'Fix login', branch_name = 'fix-login', base_branch = "
                                "'main', pr_number = 42, issue_id = 'ABC-1', issue_title = 'Login broken' WHERE id = ?",
                                {std::string(kSessionId)}));
  const auto folder = f.timeline_folder("scratch");
  write_file(folder / "a.txt", "a");
  write_file(folder / "sub" / "b.txt", "b");
  // The expected total of 3 is a.txt, sub/b.txt and the link: a link to a folder adds one entry to
  // the count, and the file reached through it is not counted on top.
  fs::create_symlink(folder / "sub", folder / "link");
  auto response = workspace_status(f.call(dir_args(folder)));
  EXPECT_EQ(result_text(response),
            "Workspace status for session 550e8400 (timeline-managed):\n"
            "Session: Fix login\nBranch: fix-login\nBase branch: main\n"
            "Pull request: #42 (open) - use `pr_diff` to see what reviewers see, `pr_review_threads` for open "
            "comments.\nIssue: ABC-1: Login broken\n3 files in workspace\nUse create_checkpoint to save changes.");
  EXPECT_FALSE(is_error_result(response));
}

TEST(WorkspaceDiffTool, TimelineManagedModeListsChangesAgainstTheBaseBranch) {
  McpFixture f;
  const auto same = f.timeline_folder("same");
  // These two files repeat the content of the base branch exactly, which makes the folder equal to
  // it and the answer empty. It also shows what the base holds: README.md and src/main.c.
  write_file(same / "README.md", "hello\n");
  write_file(same / "src" / "main.c", "int main() { return 0; }\n");
  EXPECT_EQ(result_text(workspace_diff(f.call(dir_args(same)))), "No changes detected.");

  // The second folder brings the cases together: a modified file, an empty new one, a dot folder,
  // an ignore file with a file it hides, and src/main.c, which is deleted simply by not being
  // there.
  const auto folder = f.timeline_folder("scratch");
  write_file(folder / "README.md", "changed\n");
  write_file(folder / "a.txt", "");
  write_file(folder / ".hidden" / "x", "x");
  write_file(folder / ".gitignore", "ignored.txt\n");
  write_file(folder / "ignored.txt", "never listed");
  auto response = workspace_diff(f.call(dir_args(folder)));
  ASSERT_FALSE(is_error_result(response)) << result_text(response);
  const auto text = result_text(response);
  const auto modified = text.find("\nM README.md (");
  ASSERT_NE(modified, std::string::npos) << text;
  // Entries come in byte order of their paths, so the dot names lead, then the capital R, then the
  // lower-case names. The 12 bytes are the eleven characters of "ignored.txt" and its line break.
  EXPECT_TRUE(text.starts_with("+ .gitignore (12 bytes)\n+ .hidden/x (1 bytes)\nM README.md (")) << text;
  EXPECT_TRUE(text.ends_with(" bytes)\n+ a.txt (0 bytes)\n- src/main.c")) << text;
  // "changed\n" is 8 bytes long, so that number would appear if the size of the file were printed
  // for a modified entry.
  EXPECT_EQ(text.find("(8 bytes)"), std::string::npos) << "a modified text file counts its patch, not its size";
  // The name would show up if the file were listed. The entry for .gitignore does not bring it in,
  // since it prints a byte count and not the content.
  EXPECT_EQ(text.find("ignored.txt"), std::string::npos);

  // A recorded upstream tip that the repository lacks is a failure, not a fallback.
  auto db = *f.state().db().get();
  ASSERT_TRUE(db::execute_write(db,
                                "INSERT INTO session_transactional_state_v2 (id, upstream_base_tip_oid, updated_at) "
                                "VALUES (?, ?, 'now')",
                                {std::string(kSessionId), std::string(40, 'a')}));
  // The same folder gave a diff a moment ago, so the row inserted above is what turns the answer
  // into a failure.
  auto missing = workspace_diff(f.call(dir_args(folder)));
  EXPECT_TRUE(is_error_result(missing));
  EXPECT_TRUE(result_text(missing).starts_with("Failed to build overlay: ")) << result_text(missing);
}

TEST(WorkspaceStatusTool, ArgumentAndSessionFailures) {
  McpFixture f;
  // A directory of the wrong type counts as a missing one. Bad arguments come back as a protocol
  // error with a code, while the failures below are tool results marked as errors.
  auto missing = workspace_status(f.call(args(R"({"directory":42})")));
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->code, kInvalidParams);
  EXPECT_EQ(missing.error->message, "Missing directory argument");
  // The root of the test environment exists as a folder but belongs to no session.
  auto none = workspace_status(f.call(dir_args(f.env_.root())));
  EXPECT_EQ(result_text(none), "No active session found for this directory.");
  EXPECT_TRUE(is_error_result(none)) << "a call that could not run is a failed call";
  // A session token speaks only for its own session.
  auto foreign = workspace_status(f.call(dir_args(f.worktree()), std::string("another-session")));
  EXPECT_EQ(result_text(foreign), "No active session found for this directory.");
  // Without a session in the call there is nothing to compare with, and the directory alone finds
  // the session. The test asks for nothing more than a different answer from the one above.
  auto installation = workspace_status(f.call(dir_args(f.worktree()), std::nullopt));
  EXPECT_NE(result_text(installation), "No active session found for this directory.");
}

TEST(TimelineTools, LogAndGraphListTheCheckpointsNewestFirst) {
  McpFixture f;
  // An empty timeline has its own answers: a hint in words in the log, and a null current
  // checkpoint with an empty node list in the graph. Readers of the graph have to expect that
  // null.
  auto empty = timeline_log(f.call(dir_args(f.worktree())));
  EXPECT_EQ(result_text(empty),
            "Timeline for session 550e8400 (0 entries):\n"
            "  No checkpoints yet. Use create_checkpoint to save a point worth returning to.");
  auto empty_graph = json::parse(result_text(timeline_graph(f.call(dir_args(f.worktree())))));
  ASSERT_TRUE(empty_graph);
  // The whole object is compared as text, which fixes the order of the keys as well as their
  // values.
  EXPECT_EQ(json::to_string(*empty_graph),
            std::string(R"({"session_id":")") + kSessionId + R"(","current_checkpoint_id":null,"checkpoint_count":0,"nodes":[]})");

  checkpoint(f, "first");
  checkpoint(f, "second");
  checkpoint(f, "third");
  // Three checkpoints exist, but the heading counts the entries that are listed, so a limit of 2
  // gives "2 entries".
  auto log = result_text(timeline_log(f.call(with(dir_args(f.worktree()), "limit", 2))));
  EXPECT_TRUE(log.starts_with("Timeline for session 550e8400 (2 entries):\n  ")) << log;
  // Two line breaks make three lines: the heading and two entries, with no break after the last
  // one.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);

  auto graph = json::parse(result_text(timeline_graph(f.call(dir_args(f.worktree())))));
  ASSERT_TRUE(graph);
  // No limit is passed here, so all three checkpoints are counted.
  EXPECT_EQ(graph->find("checkpoint_count")->as_unsigned(), 3u);
  const auto& nodes = graph->find("nodes")->as_array();
  EXPECT_EQ(nodes[0].find("title")->as_string(), "third");
  EXPECT_TRUE(nodes[0].find("is_latest")->as_bool());
  EXPECT_FALSE(nodes[1].find("is_latest")->as_bool());
  EXPECT_EQ(graph->find("current_checkpoint_id")->as_string(), nodes[0].find("id")->as_string());
  // The parent of the newest node is the next one in the list, so the nodes form a chain that can
  // be followed from newest to oldest.
  EXPECT_EQ(nodes[1].find("id")->as_string(), nodes[0].find("parent_id")->as_string());
}

// Two rules meet here. An integer outside the range is moved to the nearest end, so -5 gives 1 and
// 5000 gives 1000. A value that cannot be read as an integer gives the default of 20, the same as
// no value at all.
TEST(TimelineTools, LimitIsReadAsAnIntegerAndClamped) {
  EXPECT_EQ(timeline_limit(nullptr), 20);
  const json::Value zero(0), negative(-5), big(5000), fraction(2.5), text("7"), huge(18446744073709551615ull);
  EXPECT_EQ(timeline_limit(&zero), 1);
  EXPECT_EQ(timeline_limit(&negative), 1);
  EXPECT_EQ(timeline_limit(&big), 1000);
  EXPECT_EQ(timeline_limit(&fraction), 20);
  EXPECT_EQ(timeline_limit(&text), 20);
  // This is the largest unsigned 64-bit number, which no signed 64-bit integer can hold. It counts
  // as unreadable and falls back to 20; it is not clamped to 1000 as 5000 is.
  EXPECT_EQ(timeline_limit(&huge), 20);
}

TEST(CheckpointTools, CreateCheckpointProposesTheTrimmedTitle) {
  McpFixture f;
  // `extra` is pasted in just before the closing brace, so it has to be empty or begin with a
  // comma.
  auto call = [&](std::string_view extra) {
    return create_checkpoint(f.call(args(R"({"directory":")" + f.worktree().string() + "\"" + std::string(extra) + "}")));
  };
  // With both texts missing the message is about the title, so the title is checked before the
  // description.
  EXPECT_EQ(call("").error->message, "create_checkpoint: `title` argument is required and must be non-empty");
  EXPECT_EQ(call(R"(,"title":"   ","description":"d")").error->message,
            "create_checkpoint: `title` argument is required and must be non-empty");
  // A title that is not a string gets the same message as an absent or blank one.
  EXPECT_EQ(call(R"(,"title":7,"description":"d")").error->message,
            "create_checkpoint: `title` argument is required and must be non-empty");
  // In a raw string the backslash and the t reach the parser as a JSON escape, so the description
  // is a real tab, which counts as blank.
  EXPECT_EQ(call(R"(,"title":"t","description":"\t")").error->message,
            "create_checkpoint: `description` argument is required and must be non-empty");
  auto proposed = call(R"(,"title":"  Add login \u3000","description":"why")");
  EXPECT_EQ(result_text(proposed),
            "Proposed checkpoint \"Add login\" presented to user for confirmation. The user can accept, edit, or "
            "cancel; no checkpoint is committed until they confirm.");
  // The same under its other name, through the dispatcher.
  auto snapshot = dispatch_tool_call("create_snapshot",
                                     args(R"({"directory":")" + f.worktree().string() + R"(","title":"x","description":"y"})"),
                                     json::Value(2), f.state(), std::string(kSessionId));
  EXPECT_TRUE(result_text(snapshot).starts_with("Proposed checkpoint \"x\""));
}

TEST(CheckpointTools, SaveWipCommitsPendingChangesOnly) {
  McpFixture f;
  // The agent's history is captured first: without the registry of open
  // sessions it cannot be read, and nothing is committed.
  write_file(f.worktree() / "early.txt", "early");
  auto unread = save_wip_checkpoint(f.call(dir_args(f.worktree())));
  EXPECT_TRUE(is_error_result(unread));
  EXPECT_EQ(result_text(unread), "save_wip_checkpoint failed: Internal error: Session manager not initialized");
  // `for-each-ref` prints nothing when no ref matches, so an empty string shows that the failed
  // call left no WIP ref behind.
  EXPECT_EQ(f.project.git({"for-each-ref", "refs/quaverlin/wip/"}), "");
  // The file has to go again before the next step, which needs a worktree without changes to reach
  // the "no pending" answer.
  fs::remove(f.worktree() / "early.txt");
  f.open_session_registry();
  // The registry is open now, so the history can be read and the call gets as far as looking for
  // changes. Finding none is an error result, not an empty success.
  auto clean = save_wip_checkpoint(f.call(dir_args(f.worktree())));
  EXPECT_TRUE(is_error_result(clean));
  EXPECT_EQ(result_text(clean), "save_wip_checkpoint failed: no pending workspace changes to save");

  write_file(f.worktree() / "attempt.txt", "approach A");
  auto saved = save_wip_checkpoint(f.call(with(dir_args(f.worktree()), "title", "  approach A ")));
  const auto text = result_text(saved);
  ASSERT_TRUE(text.starts_with("Saved local WIP ")) << text;
  // "Saved local WIP " is 16 characters long, and the 40 after it are the commit id in
  // hexadecimal. A change to the wording of the answer moves this offset.
  const auto commit = text.substr(16, 40);
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(text.ends_with(" on the timeline. To start a fresh attempt from a previous point, call "
                             "`restore_checkpoint` next."));
  // The commit is looked up through the project's repository, not the worktree. Its subject is the
  // title without the spaces around it.
  EXPECT_EQ(f.project.git({"log", "-1", "--format=%s", commit}), "approach A\n");

  fs::remove_all(f.worktree());
  // With the worktree gone, the project's bare repository is passed as the directory. It still
  // leads to the session, so the answer can name it and say what is missing, unlike the answer for
  // an unknown directory.
  auto missing = save_wip_checkpoint(f.call(dir_args(f.project.bare)));
  EXPECT_TRUE(is_error_result(missing));
  EXPECT_EQ(result_text(missing), std::string("save_wip_checkpoint: substrate worktree missing for session ") +
                                      kSessionId + "; open the session in the app first");
}

// A file a process keeps appending to while the WIP is saved is named in
// the answer, so the agent knows the capture holds a moment of it.
TEST(CheckpointTools, SaveWipNamesAFileStillBeingWritten) {
  McpFixture f;
  f.open_session_registry();
  // 4 MiB take long enough to read that the writer's appends are likely to fall into the middle of
  // it.
  write_file(f.worktree() / "growing.log", std::string(4 << 20, 'a'));
  // The one piece of state shared with the writer thread. It is atomic because this thread sets it
  // while the writer reads it.
  std::atomic<bool> stop = false;
  // From here to the join the test uses no fatal assertion. One would return with the thread still
  // joinable, and the destructor of std::thread then ends the whole process.
  std::thread writer([&] {
    const int fd = ::open((f.worktree() / "growing.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // If the file cannot be opened the loop is skipped and the thread ends at once; the test then
    // fails on `named` instead of hanging.
    while (fd >= 0 && !stop.load()) {
      if (::write(fd, "b", 1) != 1) break;
    }
    if (fd >= 0) ::close(fd);
  });
  bool named = false;
  // Whether a read meets a write is a matter of timing, so there are up to three tries and the
  // first hit ends them. Each try still has to save a WIP, busy file or not.
  for (int attempt = 0; attempt < 3 && !named; ++attempt) {
    const auto text = result_text(save_wip_checkpoint(f.call(with(dir_args(f.worktree()), "title", "busy"))));
    EXPECT_TRUE(text.starts_with("Saved local WIP ")) << text;
    named = text.ends_with("\nStill being written while it was saved (it holds their last complete read): growing.log");
  }
  // The flag has to be set before the join, since the writer keeps going until it sees it or a
  // write fails.
  stop = true;
  writer.join();
  EXPECT_TRUE(named);
}

TEST(CheckpointTools, ReviewOnlyWorktreeIsRecognisedAtItsOwnFolderOnly) {
  McpFixture f;
  EXPECT_FALSE(is_review_only_worktree(f.worktree(), kSessionId));
  // The mark of a review worktree is the HEAD file in its administrative folder, naming a ref
  // below refs/quaverlin/reviews/ for this session. The ref itself is not created here, so the
  // text of HEAD is enough.
  write_file(f.project.bare / "worktrees" / f.sid / "HEAD", "ref: refs/quaverlin/reviews/" + f.sid + "/at\n");
  EXPECT_TRUE(is_review_only_worktree(f.worktree(), kSessionId));
  // A folder below the worktree is not recognised, so callers have to pass the root of the
  // worktree.
  EXPECT_FALSE(is_review_only_worktree(f.worktree() / "sub", kSessionId));
}

// A review session records nothing of its own: the WIP is refused as the
// checkpoint is, with the same answer, and no capture is written.
TEST(CheckpointTools, SaveWipIsRefusedInAReviewOnlySession) {
  McpFixture f;
  f.open_session_registry();
  std::string head = substrate::testing::run_git(f.worktree(), {"rev-parse", "HEAD"});
  // The output of git ends with a line break, which must not become part of the id passed to
  // `update-ref`.
  head.pop_back();
  const std::string review_ref = "refs/quaverlin/reviews/" + f.sid + "/at";
  // The ref is created before HEAD is pointed at it. In the other order, or without this step,
  // HEAD would name a ref that does not exist and the worktree would have no current commit.
  f.project.git({"update-ref", review_ref, head});
  write_file(f.project.bare / "worktrees" / f.sid / "HEAD", "ref: " + review_ref + "\n");
  ASSERT_TRUE(is_review_only_worktree(f.worktree(), kSessionId));
  // A real pending change rules out the other refusal, the one for a worktree with nothing to
  // save.
  write_file(f.worktree() / "edited.txt", "an agent's edit");

  // Title and description are both valid, so the call passes the argument checks and what it meets
  // is the refusal for the kind of session. That answer is the yardstick for the WIP below.
  const auto proposed = create_checkpoint(
      f.call(with(with(dir_args(f.worktree()), "title", json::Value("t")), "description", json::Value("d"))));
  const auto saved = save_wip_checkpoint(f.call(with(dir_args(f.worktree()), "title", json::Value("attempt"))));
  EXPECT_TRUE(result_text(saved).starts_with("This is a review-only pull request session.")) << result_text(saved);
  EXPECT_EQ(result_text(saved), result_text(proposed));
  EXPECT_EQ(f.project.git({"for-each-ref", "refs/quaverlin/wip/" + f.sid + "/"}), "");
}

TEST(RepoGitTool, RunsAllowedCommandsInTheProjectRepository) {
  McpFixture f;
  auto log = repo_git(f.call(args(R"({"directory":")" + f.worktree().string() + R"(","args":["log","--format=%s","main"]})")));
  EXPECT_FALSE(is_error_result(log));
  EXPECT_FALSE(result_text(log).empty());

  // The directory does not exist, yet the answer is about the subcommand: the allowlist is checked
  // before the directory is looked up.
  auto refused = repo_git(f.call(args(R"({"directory":"/nowhere","args":["push"]})")));
  EXPECT_TRUE(is_error_result(refused));
  EXPECT_TRUE(result_text(refused).starts_with("Refused: subcommand `push` is not in the read-only allowlist."));

  // `show` is allowed, so git really runs and fails on the unknown revision. What it wrote to its
  // error stream is passed on under a heading of its own.
  auto failing = repo_git(f.call(args(R"({"directory":")" + f.worktree().string() + R"(","args":["show","no-such-rev"]})")));
  EXPECT_TRUE(is_error_result(failing));
  EXPECT_NE(result_text(failing).find("--- stderr ---\n"), std::string::npos);

  // Arguments of the wrong shape are protocol errors, one message for each case: absent, not an
  // array, an element that is not a string, and empty. "/x" belongs to no session, which shows
  // that the shape is checked first.
  EXPECT_EQ(repo_git(f.call(args(R"({"directory":"/x"})"))).error->message, "Missing `args` argument");
  EXPECT_EQ(repo_git(f.call(args(R"({"directory":"/x","args":"log"})"))).error->message,
            "`args` must be an array of strings");
  EXPECT_EQ(repo_git(f.call(args(R"({"directory":"/x","args":["log",1]})"))).error->message,
            "All elements of `args` must be strings");
  EXPECT_EQ(repo_git(f.call(args(R"({"directory":"/x","args":[]})"))).error->message,
            "`args` must include at least the git subcommand (e.g. [\"log\", \"-20\"])");
}

TEST(ExcavatorTools, RunsCollectBugsUntilCleared) {
  McpFixture f;
  const auto dir = f.worktree().string();
  // Without a run the answer is a text with spaces after the colons, while a run gives compact
  // JSON. The content reads alike, but a comparison as text has to know which case it is in.
  EXPECT_EQ(result_text(excavator_list(f.call(dir_args(dir)))), R"({"active": false, "bugs": [], "known_issues": []})");
  const auto report = R"({"directory":")" + dir +
                      R"(","title":"Off by one","description":"d","file":"a.c","start_line":3,"severity":"high","confidence":250})";
  // Reporting a bug does not start a run; without one the report is refused.
  auto refused = excavator_add(f.call(args(report)));
  EXPECT_TRUE(is_error_result(refused));
  EXPECT_EQ(result_text(refused), "No active excavator session found for this directory");

  // The registry outlives the fixture and is the same one the tools read, so a run started here is
  // visible to them at once. A test that starts a run has to clear it again, or the next one finds
  // it.
  excavator_registry().start_run(kSessionId, {});
  EXPECT_EQ(result_text(excavator_list(f.call(dir_args(dir)))), R"({"active":true,"bugs":[],"known_issues":[]})");
  auto added = excavator_add(f.call(args(report)));
  EXPECT_TRUE(result_text(added).starts_with("Bug reported successfully. ID: ")) << result_text(added);
  EXPECT_TRUE(result_text(added).ends_with(". Total bugs found: 1."));
  auto bugs = excavator_registry().bugs(kSessionId);
  ASSERT_EQ(bugs.size(), 1u);
  // A confidence of 250 is accepted and stored as 100, whereas the 256 further down is refused as
  // an invalid parameter. Too high a value is thus clamped or rejected depending on its size.
  EXPECT_EQ(bugs[0].confidence, 100);
  // The report gave no end line, and it stays absent instead of being filled in from the start
  // line.
  EXPECT_FALSE(bugs[0].end_line);

  auto too_confident = excavator_add(f.call(args(R"({"directory":")" + dir +
                                                R"(","title":"t","description":"d","file":"a","start_line":1,"severity":"low","confidence":256})")));
  ASSERT_TRUE(too_confident.error);
  EXPECT_TRUE(too_confident.error->message.starts_with("Invalid parameters: ")) << too_confident.error->message;
  EXPECT_EQ(excavator_add(f.call(std::nullopt)).error->message, "Missing parameters");

  // Once the user stops the hunt, a late report is refused and not kept.
  excavator_registry().stop_run(kSessionId);
  auto late = excavator_add(f.call(args(report)));
  EXPECT_TRUE(is_error_result(late));
  EXPECT_EQ(result_text(late),
            "The bug hunt for this session was stopped by the user; this bug was not recorded. Stop reporting bugs.");
  // Stopping ends the intake but keeps what was found: the one bug is still there and the run is
  // listed as inactive. `clear_run` is what removes it, after which the answer is again the one
  // for no run.
  EXPECT_EQ(excavator_registry().bugs(kSessionId).size(), 1u);
  EXPECT_TRUE(result_text(excavator_list(f.call(dir_args(dir)))).starts_with(R"({"active":false,)"));
  excavator_registry().clear_run(kSessionId);
  EXPECT_EQ(result_text(excavator_list(f.call(dir_args(dir)))), R"({"active": false, "bugs": [], "known_issues": []})");
}

// A run keeps a bounded number of bugs with bounded fields, however much
// its agents send.
TEST(ExcavatorTools, ARunKeepsBoundedBugs) {
  McpFixture f;
  excavator_registry().start_run(kSessionId, {});
  // Built from a two-byte character up to at least twice the description limit, so that a cut made
  // by counting bytes can fall inside a character.
  std::string long_text;
  while (long_text.size() < 2 * kExcavatorDescriptionLimit) long_text += "\xC3\xA9";
  json::Object report;
  report.insert_or_assign("directory", f.worktree().string());
  // The same long text goes into four fields with limits of their own, so a field that escaped the
  // cut would show below.
  for (const char* field : {"title", "description", "file", "severity"}) report.insert_or_assign(field, long_text);
  report.insert_or_assign("start_line", 1);
  report.insert_or_assign("confidence", 50);
  // Fills the run exactly to its limit, and each of these reports has to be accepted. The next one
  // is the first to be refused.
  for (std::size_t i = 0; i < kExcavatorBugLimit; ++i) {
    ASSERT_FALSE(is_error_result(excavator_add(f.call(report)))) << i;
  }
  auto refused = excavator_add(f.call(report));
  EXPECT_TRUE(is_error_result(refused));
  // The refusal has to state the limit itself, so the agent learns how many bugs a run holds.
  EXPECT_NE(result_text(refused).find(std::to_string(kExcavatorBugLimit)), std::string::npos) << result_text(refused);

  const auto listed = json::parse(result_text(excavator_list(f.call(dir_args(f.worktree())))));
  // Cleared before the first fatal assertion on the list. A failure there returns from the test,
  // and the run would otherwise stay in the shared registry.
  excavator_registry().clear_run(kSessionId);
  ASSERT_TRUE(listed);
  const auto& bugs = listed->find("bugs")->as_array();
  // Equal to the limit, so the refused report did not push out an earlier one or slip in beside
  // them.
  EXPECT_EQ(bugs.size(), kExcavatorBugLimit);
  const std::pair<const char*, std::size_t> limits[] = {{"title", kExcavatorTitleLimit},
                                                        {"description", kExcavatorDescriptionLimit},
                                                        {"file", kExcavatorFileLimit},
                                                        {"severity", kExcavatorSeverityLimit}};
  for (const auto& [field, limit] : limits) {
    const auto& text = bugs.back().find(field)->as_string();
    // The limit covers the stored text including the " [cut]" marker, so the content has to be
    // shortened by the length of the marker as well.
    EXPECT_LE(text.size(), limit) << field;
    EXPECT_TRUE(text.ends_with(" [cut]")) << field;
    // Half of a two-byte character before the marker would make the text invalid UTF-8 and fail
    // here.
    EXPECT_TRUE(text::is_valid_utf8(text)) << field;
  }
}

TEST(GitWorkflowTools, PreparationFollowsTheProjectsIntegrationMode) {
  McpFixture f;
  const auto dir = f.worktree().string();
  auto pr = dispatch_tool_call("prepare_pull_request",
                               args(R"({"directory":")" + dir + R"(","title":"T","description":"D"})"), json::Value(1),
                               f.state(), std::string(kSessionId));
  EXPECT_EQ(result_text(pr),
            "Pull request dialog opened in Quaverlin with your title and description pre-filled. The user can review "
            "and submit it.");
  // The same project that opens the pull request dialog refuses a merge: the integration mode
  // allows one of the two and the refusal names the configured one.
  auto merge = dispatch_tool_call("prepare_merge", dir_args(dir), json::Value(1), f.state(), std::string(kSessionId));
  EXPECT_TRUE(is_error_result(merge));
  EXPECT_TRUE(result_text(merge).starts_with("This project is configured to create pull requests"));
  // The missing title is reported although "/x" belongs to no session, so the fields are checked
  // before the directory.
  auto invalid = dispatch_tool_call("prepare_pull_request", args(R"({"directory":"/x"})"), json::Value(1), f.state(),
                                    std::nullopt);
  EXPECT_EQ(invalid.error->message, "Invalid parameters: missing field `title`");
  // Here the argument is complete but the directory has no session. The answer ends with the
  // directory as it was given, so the agent can see what it sent.
  auto foreign = dispatch_tool_call("prepare_merge", dir_args(f.env_.root()), json::Value(1), f.state(), std::nullopt);
  EXPECT_TRUE(is_error_result(foreign));
  EXPECT_TRUE(result_text(foreign).ends_with("Directory: " + f.env_.root().string()));
}

TEST(UnavailableTools, AnswerTheMissingConnectionNeverASuccess) {
  McpFixture f;
  const auto dir = dir_args(f.worktree());
  // A session the registry of open sessions does not hold is never answered as a success.
  auto threads = dispatch_tool_call("get_review_threads", dir, json::Value(1), f.state(), std::string(kSessionId));
  EXPECT_TRUE(is_error_result(threads));
  EXPECT_EQ(result_text(threads), std::string("Session not found: ") + kSessionId);
  auto issues = dispatch_tool_call("list_issues", dir, json::Value(1), f.state(), std::string(kSessionId));
  EXPECT_TRUE(is_error_result(issues));
  EXPECT_EQ(result_text(issues),
            "Failed to connect to issue tracker: Invalid operation: No issue tracker configured for this project");
  // No arguments at all is a protocol error, in contrast to the error results above, where the
  // call was well formed.
  EXPECT_EQ(dispatch_tool_call("prepare_merge", std::nullopt, json::Value(1), f.state(), std::nullopt).error->message,
            "Missing directory parameter");
  // The semantic summary needs no outside connection: a clean checkout answers plainly.
  auto summary = dispatch_tool_call("workspace_semantic_summary", dir, json::Value(1), f.state(), std::string(kSessionId));
  EXPECT_FALSE(is_error_result(summary));
  EXPECT_EQ(result_text(summary), "No changes detected.");
}

}  // namespace
}  // namespace quaverlin::mcp::testing

namespace quaverlin::mcp::testing {
namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Calls a tool by name as the fixture's session unless another caller is given. The caller is a
// plain string, so a call without any session has to go to `dispatch_tool_call` with
// `std::nullopt`.
JsonRpcResponse tool(McpFixture& f, std::string_view name, json::Value arguments,
                     std::string caller = std::string(kSessionId)) {
  return dispatch_tool_call(name, std::move(arguments), json::Value(1), f.state(), std::move(caller));
}

// A patch far beyond the reply cap is cut, never inside a character, and
// the reply says how to narrow it.
TEST(WorkspaceDiffTool, AHugePatchIsCutToTheReplyCap) {
  McpFixture f;
  // The text mixes two-byte characters with quotes and line breaks, which grow when they are
  // escaped in JSON. A cap applied to the patch before escaping would let the reply grow past it.
  std::string big;
  while (big.size() < 4 * kToolOutputCap) big += "\xC3\xA9t\xC3\xA9 \"quoted\"\n";
  write_file(f.worktree() / "big.txt", big);
  const auto text = result_text(tool(f, "workspace_diff", dir_args(f.worktree())));
  // The cap holds for the whole reply, the closing note included.
  EXPECT_LE(text.size(), kToolOutputCap);
  EXPECT_TRUE(text.ends_with("\n\n[truncated \xE2\x80\x94 pass `path` for one file]")) << text.substr(0, 200);
  EXPECT_TRUE(text::is_valid_utf8(text));
  // The note after the cut means the reply is no longer valid JSON, so it is searched as text and
  // not parsed.
  EXPECT_TRUE(contains(text, "\"path\": \"big.txt\"")) << text.substr(0, 200);
}

// Once the reply cap is reached no further file is read: here the one after
// the cap could not be (its HEAD side is missing from the object store),
// which would fail the whole diff.
TEST(WorkspaceDiffTool, NoFileIsReadPastTheReplyCap) {
  McpFixture f;
  // Commits zz.txt with the content "zz", so that the change on the next line has a HEAD side that
  // must be read from the object store. The name sorts after big.txt, which puts it past the cap.
  checkpoint(f, "zz");
  write_file(f.worktree() / "zz.txt", "changed\n");
  // Runs git in the worktree and keeps the first line without its break, so the result can be used
  // in a path.
  auto git_line = [&](std::vector<std::string> args) {
    auto out = quaverlin::testing::run_git(f.worktree(), args);
    return out.substr(0, out.find('\n'));
  };
  const std::string blob = git_line({"rev-parse", "HEAD:zz.txt"});
  // Git keeps a loose object in a folder named by the first two digits of its id, in a file named
  // by the rest.
  const std::string object = "objects/" + blob.substr(0, 2) + "/" + blob.substr(2);
  // The worktree shares the object store of its project, so git is asked for the real path. If
  // that path is absolute, `/` drops the worktree in front of it. The assertion makes sure that
  // the object was there and is now gone.
  ASSERT_TRUE(fs::remove(f.worktree() / git_line({"rev-parse", "--git-path", object})));
  std::string big;
  while (big.size() < 16 * kToolOutputCap) big += "a generated line of text\n";
  write_file(f.worktree() / "big.txt", big);
  auto reply = tool(f, "workspace_diff", dir_args(f.worktree()));
  // Reading zz.txt would fail the whole diff, so a plain success shows that it was left alone.
  ASSERT_FALSE(is_error_result(reply)) << result_text(reply);
  const auto text = result_text(reply);
  EXPECT_LE(text.size(), kToolOutputCap);
  EXPECT_TRUE(text.ends_with("\n\n[truncated \xE2\x80\x94 pass `path` for one file]")) << text.substr(0, 200);
  EXPECT_FALSE(contains(text, "zz.txt"));
  // The file cut at the cap still counts all its lines.
  EXPECT_TRUE(contains(text, fmt::format("\"additions\": {},", big.size() / 25))) << text.substr(text.size() - 300);
  // Named alone it is read, and its failure said.
  auto one = tool(f, "workspace_diff", with(dir_args(f.worktree()), "path", json::Value("zz.txt")));
  EXPECT_TRUE(is_error_result(one));
  EXPECT_TRUE(result_text(one).starts_with("Failed to get diff: ")) << result_text(one);
}

// Large files with small edits make a small answer: it reads as git prints
// it, as when the files are small.
TEST(WorkspaceDiffTool, SmallEditsOfLargeFilesReadAsGitPrintsThem) {
  McpFixture f;
  std::string data;
  // The numbered rows are all different, so a diff has one way to line them up and the edits stay
  // small.
  for (int i = 0; data.size() < 8 * kToolOutputCap; ++i) data += fmt::format("row {} of the data\n", i);
  write_file(f.worktree() / "data.txt", data);
  write_file(f.worktree() / "gone.txt", "gone\n");
  checkpoint(f, "base");
  // Adds a row at the start and one around the middle. The half-way point may fall inside a row,
  // which is then split in two; that still makes a small edit.
  write_file(f.worktree() / "data.txt", "first row\n" + data.substr(0, data.size() / 2) + "middle row\n" +
                                            data.substr(data.size() / 2));
  fs::remove(f.worktree() / "gone.txt");
  write_file(f.worktree() / "new/one.txt", "one\n");
  // The length is given because the bytes include NULs; a string built from the literal alone
  // would end at the first one.
  write_file(f.worktree() / "new/logo.bin", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  auto repo = environment::open_repository(f.worktree());
  ASSERT_TRUE(repo);
  // The yardstick is the plain library diff with three lines of context and no path filter. It
  // covers four files: data.txt edited, gone.txt removed, and the two new ones.
  auto whole = environment::get_working_tree_diff(repo->get(), std::nullopt, 3);
  ASSERT_TRUE(whole && whole->size() == 4u) << (whole ? json::to_pretty_string(records::to_value(*whole)) : "");
  auto reply = tool(f, "workspace_diff", dir_args(f.worktree()));
  ASSERT_FALSE(is_error_result(reply)) << result_text(reply);
  // Compared as text, so the tool may not differ by a single byte from the plain diff when the
  // answer fits the cap, however large the files behind it are.
  EXPECT_EQ(result_text(reply), json::to_pretty_string(records::to_value(*whole)));
}

// The patch reads as `git diff` prints it, and `path` narrows the list to a
// file or a folder, in a checkout and in a timeline-managed folder alike.
TEST(WorkspaceDiffTool, PathNarrowsTheListAndPatchesReadAsGitPrintsThem) {
  McpFixture f;
  write_file(f.worktree() / "README.md", "hello\nworld\n");
  write_file(f.worktree() / "docs" / "new.txt", "x\n");
  // README.md is changed as well, so the filter has something to leave out. The slash at the end
  // of the folder name is accepted.
  auto narrowed = tool(f, "workspace_diff", with(dir_args(f.worktree()), "path", json::Value("docs/")));
  ASSERT_FALSE(is_error_result(narrowed)) << result_text(narrowed);
  auto list = json::parse(result_text(narrowed));
  ASSERT_TRUE(list && list->is_array()) << result_text(narrowed);
  ASSERT_EQ(list->as_array().size(), 1u) << result_text(narrowed);
  const auto patch = list->as_array()[0].find("diff")->as_string();
  EXPECT_EQ(list->as_array()[0].find("path")->as_string(), "docs/new.txt");
  EXPECT_TRUE(patch.starts_with("diff --git a/docs/new.txt b/docs/new.txt\n")) << patch;
  EXPECT_TRUE(contains(patch, "\n@@ -0,0 +1 @@\n+x\n")) << patch;

  // An empty path, or the folder itself, is the whole tree.
  for (const char* whole : {"", "."}) {
    auto all = tool(f, "workspace_diff", with(dir_args(f.worktree()), "path", json::Value(whole)));
    auto both = json::parse(result_text(all));
    ASSERT_TRUE(both && both->is_array()) << result_text(all);
    EXPECT_EQ(both->as_array().size(), 2u) << whole << ": " << result_text(all);
  }

  auto readme = tool(f, "workspace_diff", with(dir_args(f.worktree()), "path", json::Value("README.md")));
  auto one = json::parse(result_text(readme));
  ASSERT_TRUE(one && one->as_array().size() == 1u) << result_text(readme);
  // "-1 +1,2" reads as one line before and two after; the space in front of "hello" marks it as
  // unchanged context.
  EXPECT_TRUE(one->as_array()[0].find("diff")->as_string().ends_with("\n@@ -1 +1,2 @@\n hello\n+world\n"))
      << result_text(readme);

  const auto folder = f.timeline_folder("scratch");
  write_file(folder / "README.md", "changed\n");
  write_file(folder / "a.txt", "");
  EXPECT_EQ(result_text(tool(f, "workspace_diff", with(dir_args(folder), "path", json::Value("a.txt")))),
            "+ a.txt (0 bytes)");
  // A path that matches nothing gives the same words as a folder without changes, so the answer
  // does not tell a mistyped path from an unchanged file.
  EXPECT_EQ(result_text(tool(f, "workspace_diff", with(dir_args(folder), "path", json::Value("nothing")))),
            "No changes detected.");
}

// A moved file, staged by `git mv` or only moved on disk and edited, is one
// rename in the status, and its diff named by its new path is against its
// old path's content.
TEST(WorkspaceTools, AMovedFileIsOneRenameDiffedAgainstItsOldPath) {
  const std::string code = "int main() {\n  int a = 1;\n  int b = 2;\n  return a + b;\n}\n";
  struct Case {
    std::string old_path, new_path;
    // True moves the file with git, which stages the move and leaves the content alone. False
    // moves it on disk with one line added and stages nothing, hence the different `staged`
    // values.
    bool git_mv;
    std::string status_entry;
    // 0 for the plain move and 1 for the file that gained the "// moved" line. Without the pairing
    // to the old path, every line of the new file would count as added.
    unsigned additions;
  };
  const Case cases[] = {
      {"src/main.c", "src/app.c", true,
       R"({"path":"src/app.c","status":"renamed","staged":true,"old_path":"src/main.c"})", 0},
      {"old.cpp", "lib/new.cpp", false,
       R"({"path":"lib/new.cpp","status":"renamed","staged":false,"old_path":"old.cpp"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_path);
    // A fresh fixture for each case, so the move made in one does not show up in the status of the
    // other.
    McpFixture f;
    if (c.git_mv) {
      quaverlin::testing::run_git(f.worktree(), {"mv", c.old_path, c.new_path});
    } else {
      write_file(f.worktree() / c.old_path, code);
      // The old file has to be committed before it is removed, or there would be no old side to
      // pair the new one with. base.txt, which the helper writes, is committed along with it and
      // so stays out of the status.
      checkpoint(f, "base");
      fs::remove(f.worktree() / c.old_path);
      write_file(f.worktree() / c.new_path, code + "// moved\n");
    }
    auto status = json::parse(result_text(tool(f, "workspace_status", dir_args(f.worktree()))));
    ASSERT_TRUE(status);
    // The complete list is compared, so a deletion of the old path or a second entry for the new
    // one would fail the test.
    EXPECT_EQ(json::to_string(*status->find("files")), "[" + c.status_entry + "]");

    // The filter names the new path alone, yet the patch below has to name the old one too.
    // Filtering before the rename is found would turn this into a new file.
    auto diff = tool(f, "workspace_diff", with(dir_args(f.worktree()), "path", json::Value(c.new_path)));
    auto list = json::parse(result_text(diff));
    ASSERT_TRUE(list && list->is_array() && list->as_array().size() == 1u) << result_text(diff);
    const auto& file = list->as_array()[0];
    EXPECT_EQ(file.find("path")->as_string(), c.new_path);
    const auto patch = file.find("diff")->as_string();
    EXPECT_TRUE(patch.starts_with(fmt::format("diff --git a/{} b/{}\n", c.old_path, c.new_path))) << patch;
    EXPECT_TRUE(contains(patch, fmt::format("\nrename from {}\nrename to {}\n", c.old_path, c.new_path))) << patch;
    EXPECT_EQ(file.find("additions")->as_unsigned(), c.additions);
    EXPECT_EQ(file.find("deletions")->as_unsigned(), 0u);
  }
}

// A file in a language without a grammar is summarised from its text.
TEST(WorkspaceSemanticSummaryTool, TextChangesOfAFileWithoutSyntaxAreReported) {
  McpFixture f;
  write_file(f.worktree() / "README.md", "hello\nworld\n");
  write_file(f.worktree() / "notes.unknown", "a\nb\n");
  auto summary = tool(f, "workspace_semantic_summary", dir_args(f.worktree()));
  ASSERT_FALSE(is_error_result(summary)) << result_text(summary);
  const auto text = result_text(summary);
  EXPECT_FALSE(contains(text, "No semantic changes")) << text;
  EXPECT_TRUE(contains(text, "=== README.md ===\nStats: +1 / -0 / ~0")) << text;
  EXPECT_TRUE(contains(text, "Added blocks:\n  \xE2\x80\xA2 new L2-2\n")) << text;
}

// A link in the worktree to a file outside it is read as git keeps it, by
// its target text: nothing of the file it points at reaches the answer.
TEST(WorkspaceTools, ALinkOutOfTheWorktreeIsNeverFollowed) {
  McpFixture f;
  const auto outside = f.env_.root() / "outside-secret.txt";
  // The marker makes a leak easy to find, and the length of 4012 bytes keeps the size of the file
  // well apart from the length of an ordinary path, so the two cannot be mistaken in the diff.
  const std::string secret = "TOP-SECRET-" + std::string(4000, 's') + "\n";
  write_file(outside, secret);
  fs::create_symlink(outside, f.worktree() / "leak.md");
  auto summary = tool(f, "workspace_semantic_summary", dir_args(f.worktree()));
  ASSERT_FALSE(is_error_result(summary)) << result_text(summary);
  // The link itself is listed as a changed file; what must stay out is the content behind it.
  EXPECT_TRUE(contains(result_text(summary), "=== leak.md ===")) << result_text(summary);
  EXPECT_FALSE(contains(result_text(summary), "TOP-SECRET")) << result_text(summary);

  // The same link in a timeline-managed folder. README.md and src/main.c are reported as deleted
  // because the base branch has them and this folder does not.
  const auto folder = f.timeline_folder("scratch");
  write_file(folder / "a.txt", "a");
  fs::create_symlink(outside, folder / "leak");
  auto diff = tool(f, "workspace_diff", dir_args(folder));
  ASSERT_FALSE(is_error_result(diff)) << result_text(diff);
  EXPECT_EQ(result_text(diff), fmt::format("- README.md\n+ a.txt (1 bytes)\n+ leak ({} bytes)\n- src/main.c",
                                           outside.string().size()))
      << "a link counts its target text, never the size of the file it points at";
}

// Another session's checkpoints, its local-only WIP captures above all, are
// no concern of the caller: they are not found.
TEST(CheckpointDiffTools, AnotherSessionsWipIsNotFound) {
  McpFixture f;
  constexpr const char* kOther = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
  // The second session gets its own worktree in the same project and a row in the database, so
  // both sessions share one repository and the WIP commit can be reached from either.
  const auto other_sid = f.project.create_session(kOther);
  f.insert_session(kOther, "2026-01-02T00:00:00Z");
  f.open_session_registry();
  write_file(f.project.worktree(other_sid) / "private-draft.txt", "draft\n");
  auto saved = tool(f, "save_wip_checkpoint", dir_args(f.project.worktree(other_sid)), kOther);
  ASSERT_FALSE(is_error_result(saved)) << result_text(saved);
  const auto wip = result_text(saved).substr(std::string("Saved local WIP ").size(), 40);

  // The owner reads the same id first. That proves the id is good, so the refusals below come from
  // who is asking.
  auto own = tool(f, "checkpoint_diff", with(dir_args(f.project.worktree(other_sid)), "checkpoint_id", json::Value(wip)),
                  kOther);
  ASSERT_FALSE(is_error_result(own)) << result_text(own);
  EXPECT_TRUE(contains(result_text(own), "private-draft.txt")) << result_text(own);

  // Asked once for the whole checkpoint and once for a file in it, so that naming a path does not
  // open another way in.
  for (const char* path : {"", "private-draft.txt"}) {
    auto args = with(dir_args(f.worktree()), "checkpoint_id", json::Value(wip));
    if (*path != '\0') args = with(std::move(args), "path", json::Value(path));
    auto foreign = tool(f, "checkpoint_diff", std::move(args));
    EXPECT_TRUE(is_error_result(foreign)) << result_text(foreign);
    // The answer repeats the id that the caller sent and is worded as for a checkpoint that does
    // not exist.
    EXPECT_TRUE(result_text(foreign).ends_with("Not found: Checkpoint not found: " + wip)) << result_text(foreign);
    // With a path in the call this also shows that the name of the file is not echoed back.
    EXPECT_FALSE(contains(result_text(foreign), "draft")) << result_text(foreign);
  }
  // Restoring takes an id as well and has to apply the same rule; the file check below confirms
  // that nothing was written before the refusal.
  auto restore = tool(f, "restore_checkpoint", with(dir_args(f.worktree()), "checkpoint_id", json::Value(wip)));
  EXPECT_TRUE(is_error_result(restore));
  EXPECT_EQ(result_text(restore), "restore_checkpoint failed: Not found: Checkpoint not found: " + wip);
  EXPECT_FALSE(fs::exists(f.worktree() / "private-draft.txt"));
}

}  // namespace
}  // namespace quaverlin::mcp::testing
