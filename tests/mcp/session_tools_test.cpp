// The tools that read and change a session's timeline and move its work to
// and from origin, on a real session of a project cloned over HTTP on
// 127.0.0.1: the checkpoint and pull-request diffs, the fold-in preview,
// the WIP save, restore, the merge checkpoint, push and pull.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <atomic>
#include <cctype>
#include <fstream>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agents/claude_history.hpp"
#include "db/session_state.hpp"
#include "environment/repository.hpp"
#include "json/parse.hpp"
#include "mcp_fixture.hpp"
#include "mcp/output_cap.hpp"
#include "platform/process.hpp"
#include "quaverlin_git_shim/git_shim_policy.hpp"
#include "remote_session_fixture.hpp"
#include "substrate/checkpoint/restore_checkpoint.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_create.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/worktree/materialize.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "support/http_test_server.hpp"
#include "support/repo_builder.hpp"
#include "support/wide_line_import.hpp"
#include "terminal_commands/agent_sandbox.hpp"

namespace quaverlin::mcp::testing {
namespace {

namespace fs = std::filesystem;
using quaverlin::testing::RepoBuilder;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A timeline with two tips: `base` then `sibling` on the first line, then a
// restore to `base` and `current` on a second line.
struct TwoTips {
  std::string base, sibling, current;
};
TwoTips make_two_tips(RemoteSession& s) {
  TwoTips t;
  t.base = s.checkpoint("shared.txt", "one\n", "base");
  t.sibling = s.checkpoint("sibling.py", "def sibling():\n    return 1\n", "sibling");
  auto restored = s.call("restore_checkpoint", s.args({{"checkpoint_id", json::Value(t.base)}}));
  EXPECT_FALSE(restored.error) << error_message(restored);
  t.current = s.checkpoint("current.txt", "current\n", "current");
  return t;
}

TEST(CheckpointDiffTools, ListTheFilesOfACheckpointWithTheirStatus) {
  RemoteSession s;
  s.checkpoint("setup.txt", "setup\n", "setup");  // the session's first checkpoint also adds its own files
  const auto first = s.checkpoint("a.txt", "a\n", "add a");
  auto one = s.call("checkpoint_diff", s.args({{"checkpoint_id", json::Value(first)}}));
  EXPECT_EQ(text_of(one), "1 file changed at this checkpoint vs the base branch.\n+ a.txt");
  EXPECT_FALSE(is_error_result(one));

  s.write("a.txt", "changed\n");
  fs::remove(s.worktree / "README.md");
  const auto second = s.checkpoint("b.txt", "b\n", "change a, drop the readme");
  EXPECT_EQ(text_of(s.call("checkpoint_diff", s.args({{"checkpoint_id", json::Value(second)}}))),
            "3 files changed at this checkpoint vs the base branch.\n- README.md\nM a.txt\n+ b.txt");
  // A moved file is one line, marked as a move.
  fs::create_directories(s.worktree / "docs");
  fs::rename(s.worktree / "b.txt", s.worktree / "docs" / "b.txt");
  const auto moved = s.checkpoint("docs/b.txt", "b\n", "move b");
  EXPECT_EQ(text_of(s.call("checkpoint_diff", s.args({{"checkpoint_id", json::Value(moved)}}))),
            "1 file changed at this checkpoint vs the base branch.\nR b.txt -> docs/b.txt");

  auto file = s.call("checkpoint_diff", s.args({{"checkpoint_id", json::Value(second)}, {"path", json::Value("a.txt")}}));
  ASSERT_FALSE(is_error_result(file)) << text_of(file);
  auto diff = json::parse(text_of(file));
  ASSERT_TRUE(diff) << text_of(file);
  EXPECT_EQ(diff->find("path")->as_string(), "a.txt");
  EXPECT_EQ(diff->find("new_content")->as_string(), "changed\n");
  EXPECT_TRUE(contains(text_of(file), "\n  \"path\": "));  // pretty-printed, two spaces
}

// A side past the reply cap is never read: the answer gives the sizes.
TEST(CheckpointDiffTools, AFileTooLargeForAWholeDiffIsAnsweredWithItsSizes) {
  RemoteSession s;
  s.checkpoint("setup.txt", "setup\n", "setup");
  s.checkpoint("big.txt", "small\n", "small");
  std::string big;
  while (big.size() <= 2 * kToolOutputCap) big += "a line of text\n";
  const auto grown = s.checkpoint("big.txt", big, "grown");
  const auto reply = text_of(s.call("checkpoint_diff", s.args({{"checkpoint_id", json::Value(grown)},
                                                               {"path", json::Value("big.txt")}})));
  auto record = json::parse(reply);
  ASSERT_TRUE(record) << reply.substr(0, 200);
  ASSERT_TRUE(record->find("isTooLarge") && record->find("isTooLarge")->as_bool()) << reply.substr(0, 200);
  EXPECT_EQ(record->find("newSize")->as_unsigned(), big.size());
  EXPECT_EQ(record->find("oldSize")->as_unsigned(), 6u);
  EXPECT_LT(reply.size(), 1024u);
}

TEST(CheckpointDiffTools, RefusalsAndFailures) {
  RemoteSession s;
  const auto first = s.checkpoint("a.txt", "a\n", "add a");
  const std::string abbreviated = first.substr(0, 7);
  auto summary = s.call("checkpoint_diff", s.args({{"checkpoint_id", json::Value(abbreviated)}}));
  EXPECT_TRUE(is_error_result(summary));
  EXPECT_EQ(text_of(summary), "Failed to load checkpoint summary: Not found: Checkpoint not found: " + abbreviated);
  auto file = s.call("checkpoint_diff",
                     s.args({{"checkpoint_id", json::Value(abbreviated)}, {"path", json::Value("a.txt")}}));
  EXPECT_EQ(text_of(file), "Failed to load checkpoint diff: Not found: Checkpoint not found: " + abbreviated);

  EXPECT_EQ(error_message(s.call("checkpoint_diff", s.args())), "Missing checkpoint_id argument");
  EXPECT_EQ(error_message(s.call("checkpoint_diff", std::nullopt)), "Missing directory argument");
  EXPECT_EQ(error_message(s.call("get_checkpoint_semantic_diff", s.args())), "Missing source_checkpoint_id argument");
  json::Object elsewhere;
  elsewhere.insert_or_assign("directory", (s.env_.root() / "elsewhere").string());
  elsewhere.insert_or_assign("checkpoint_id", first);
  EXPECT_EQ(text_of(s.call("checkpoint_diff", json::Value(elsewhere))), "No active session found for this directory.");
}

TEST(CheckpointDiffTools, FoldInPreviewComparesTheSourceWithTheCommonAncestor) {
  RemoteSession s;
  const auto tips = make_two_tips(s);
  auto sibling = s.call("get_checkpoint_semantic_diff", s.args({{"source_checkpoint_id", json::Value(tips.sibling)}}));
  ASSERT_FALSE(is_error_result(sibling)) << text_of(sibling);
  EXPECT_TRUE(text_of(sibling).starts_with("=== sibling.py ===\n")) << text_of(sibling);
  EXPECT_FALSE(contains(text_of(sibling), "current.txt"));

  EXPECT_EQ(text_of(s.call("get_checkpoint_semantic_diff", s.args({{"source_checkpoint_id", json::Value(tips.current)}}))),
            "Source and current tip are the same checkpoint; nothing to fold in.");
  EXPECT_EQ(text_of(s.call("get_checkpoint_semantic_diff", s.args({{"source_checkpoint_id", json::Value(tips.base)}}))),
            "Source is already an ancestor of the current tip; nothing new to fold in.");

  const std::string outside = "0123456789abcdef0123456789abcdef01234567";
  auto foreign = s.call("get_checkpoint_semantic_diff", s.args({{"source_checkpoint_id", json::Value(outside)}}));
  EXPECT_TRUE(is_error_result(foreign));
  EXPECT_EQ(text_of(foreign), "Checkpoint " + outside + " is not reachable from this session's line refs.");
  auto bad = s.call("get_checkpoint_semantic_diff", s.args({{"source_checkpoint_id", json::Value("not-hex")}}));
  EXPECT_TRUE(is_error_result(bad));
  EXPECT_TRUE(text_of(bad).starts_with("get_checkpoint_semantic_diff: source_checkpoint_id not-hex is not a valid git oid: "))
      << text_of(bad);
}

// A source line past any reply: a 20 MiB text file, a binary one and 2,000
// small ones. The reply keeps to the tool output cap, names the large and
// the binary file, and counts the files it cut.
TEST(CheckpointDiffTools, FoldInPreviewKeepsToTheReplyCap) {
  RemoteSession s;
  const auto base = s.checkpoint("shared.txt", "one\n", "base");
  s.checkpoint("current.txt", "current\n", "current");
  constexpr std::uint64_t kLarge = 20ull << 20;
  const fs::path large_file = s.env_.root() / "large.txt";
  {
    std::ofstream out(large_file, std::ios::binary);
    const std::string line(64 * 1024 - 1, 'a');
    for (std::uint64_t written = 0; written < kLarge; written += line.size() + 1) out << line << '\n';
  }
  const auto in_bare = [&](std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), {"--git-dir", s.project.bare.string()});
    auto out = quaverlin::testing::run_git(s.project.bare, args, std::move(input));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::string large_blob = in_bare({"hash-object", "-w", large_file.string()});
  fs::remove(large_file);
  // The source: `base` with the three kinds of file added, on a line of its own.
  const std::string line_ref = substrate::session_ref_prefix(s.sid) + "lines/wide";
  constexpr std::size_t kSmall = 2000;
  std::string stream = quaverlin::testing::wide_line_import(line_ref, base, large_blob, kSmall);
  in_bare({"fast-import", "--quiet"}, std::move(stream));

  const std::string source = in_bare({"rev-parse", line_ref});
  auto preview = s.call("get_checkpoint_semantic_diff", s.args({{"source_checkpoint_id", json::Value(source)}}));
  ASSERT_FALSE(is_error_result(preview)) << text_of(preview);
  const auto text = text_of(preview);
  EXPECT_LE(text.size(), kToolOutputCap);
  EXPECT_TRUE(text.starts_with("=== many/f0000.py ===\n")) << text.substr(0, 300);
  std::size_t summarised = 0;
  for (auto at = text.find("=== many/"); at != std::string::npos; at = text.find("=== many/", at + 1)) ++summarised;
  ASSERT_GT(summarised, 0u);
  ASSERT_LT(summarised, kSmall);
  EXPECT_TRUE(text.ends_with(fmt::format(
      "\n\n[not summarised \xE2\x80\x94 larger than {} bytes: big.txt (0 bytes at the common ancestor, {} bytes in the "
      "source)]\n[not summarised \xE2\x80\x94 binary: bin/logo.png]\n"
      "[truncated \xE2\x80\x94 {} more changed files not summarised]",
      kToolOutputCap, kLarge, kSmall - summarised)))
      << text.substr(text.size() - std::min<std::size_t>(text.size(), 600));
}

// A project made on a clone the user already had is served as one the
// program cloned: its sessions' worktrees belong to the clone's git folder.
TEST(CheckpointDiffTools, AProjectMadeOnAnExistingCloneIsServed) {
  for (const bool on_existing_clone : {false, true}) {
    SCOPED_TRACE(on_existing_clone ? "made on an existing clone" : "cloned by the program");
    RemoteSession s(on_existing_clone);
    const auto tips = make_two_tips(s);
    json::Array log_args{json::Value("log"), json::Value("--format=%s"), json::Value("-1"), json::Value(tips.current)};
    auto log = s.call("repo_git", s.args({{"args", json::Value(std::move(log_args))}}));
    EXPECT_FALSE(is_error_result(log)) << text_of(log);
    EXPECT_EQ(text_of(log), "current\n");
    auto preview = s.call("get_checkpoint_semantic_diff", s.args({{"source_checkpoint_id", json::Value(tips.sibling)}}));
    EXPECT_TRUE(text_of(preview).starts_with("=== sibling.py ===\n")) << text_of(preview);
    s.write("sibling.py", "def sibling():\n    return 1\n");
    auto merged = s.call("create_merge_checkpoint", s.args({{"source_checkpoint_id", json::Value(tips.sibling)},
                                                            {"title", json::Value("fold sibling")}}));
    EXPECT_FALSE(is_error_result(merged)) << text_of(merged);
  }
}

TEST(RestoreCheckpointTool, RestoresTheWorkspaceAndAnnouncesIt) {
  RemoteSession s;
  const auto first = s.checkpoint("a.txt", "first\n", "first");
  const auto second = s.checkpoint("a.txt", "second\n", "second");
  s.write("scratch.txt", "unsaved\n");
  s.recorder->clear();
  auto restored = s.call("restore_checkpoint", s.args({{"checkpoint_id", json::Value("  " + first + "\n")}}));
  ASSERT_FALSE(restored.error) << error_message(restored);
  EXPECT_FALSE(is_error_result(restored));
  EXPECT_TRUE(text_of(restored).starts_with("Restored session to checkpoint " + first + ". The workspace"))
      << text_of(restored);
  EXPECT_EQ(substrate::testing::read_file(s.worktree / "a.txt"), "first\n");
  EXPECT_FALSE(fs::exists(s.worktree / "scratch.txt"));
  EXPECT_EQ(s.recorder->names_until("session:checkpoint_restored"),
            (std::vector<std::string>{"session:restore_started", "session:restore_complete",
                                      "session:checkpoint_restored"}));
  EXPECT_NE(second, first);
}

// A file a process keeps writing while the restore saves the worktree is
// held in the WIP as one complete read: the agent's answer names it, as the
// user's own restore answer does.
TEST(RestoreCheckpointTool, NamesAFileStillBeingWritten) {
  RemoteSession s;
  s.write("growing.bin", std::string(4 << 20, 'a'));
  const auto first = s.checkpoint("a.txt", "first\n", "first");
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    const fs::path path = s.worktree / "growing.bin";
    while (!stop.load()) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      for (int i = 0; fd >= 0 && i < 4096 && !stop.load(); ++i) {
        if (::write(fd, "b", 1) != 1) break;
      }
      if (fd >= 0) ::close(fd);
    }
  });
  bool named = false;
  for (int attempt = 0; attempt < 3 && !named; ++attempt) {
    auto restored = s.call("restore_checkpoint", s.args({{"checkpoint_id", json::Value(first)}}));
    ASSERT_FALSE(is_error_result(restored)) << text_of(restored);
    const std::string text = text_of(restored);
    const auto line = text.find("\nStill being written while the WIP was saved (it holds their last complete read):");
    named = line != std::string::npos && text.find(" growing.bin", line) != std::string::npos;
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(named) << "no restore told the agent that growing.bin was still being written";
  auto after = s.call("restore_checkpoint", s.args({{"checkpoint_id", json::Value(first)}}));
  EXPECT_EQ(text_of(after).find("Still being written"), std::string::npos) << text_of(after);
}

TEST(RestoreCheckpointTool, RefusalsSendNoEvent) {
  RemoteSession s;
  s.checkpoint("a.txt", "first\n", "first");
  s.recorder->clear();
  EXPECT_EQ(error_message(s.call("restore_checkpoint", s.args({{"checkpoint_id", json::Value("   ")}}))),
            "restore_checkpoint: `checkpoint_id` argument is required and must be non-empty");
  // A bad id is the tool's failure, as in every tool that takes one.
  auto bad = s.call("restore_checkpoint", s.args({{"checkpoint_id", json::Value("xyz")}}));
  EXPECT_FALSE(bad.error);
  EXPECT_TRUE(is_error_result(bad));
  EXPECT_EQ(text_of(bad), "restore_checkpoint failed: Not found: Checkpoint not found: xyz");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(s.recorder->all().empty());
}

// The checkpoint diffs and the restore take the same ids: the session's own
// checkpoints and WIP captures (a full id, either case), and nothing else of
// the project's object store, where every session's commits live.
TEST(CheckpointOwnership, TheDiffsAndTheRestoreTakeTheSameIds) {
  RemoteSession s;
  constexpr const char* kOther = "3b241101-e2bb-4255-8caf-4136c566a962";
  substrate::SubstrateCreateRequest create;
  create.session_id = kOther;
  create.branch_name = "feature/other";
  create.base_branch = "main";
  create.title = "Another session";
  auto created = substrate::create_substrate_session(s.project.bare, create);
  ASSERT_TRUE(created) << created.error().message;
  auto other = substrate::worktree::ensure_session_worktree(s.project.bare, s.project.home, created->short_sid);
  ASSERT_TRUE(other) << other.error().message;
  db::SessionRecord record;
  record.id = kOther;
  record.agent_config_id = "agent";
  record.agent_type = "claude";
  record.project_id = s.project_id;
  record.branch_name = "feature/other";
  record.base_branch = "main";
  ASSERT_TRUE(db::insert_session_row(*s.state().db().get(), record));
  s.state().sessions()->put_session(record);
  json::Object other_dir;
  other_dir.insert_or_assign("directory", other->string());
  auto as_other = [&](std::string_view tool, json::Object arguments) {
    return dispatch_tool_call(tool, json::Value(std::move(arguments)), json::Value(7), s.state(), std::string(kOther));
  };
  auto wip_of = [](const JsonRpcResponse& saved) {
    EXPECT_FALSE(is_error_result(saved)) << text_of(saved);
    return text_of(saved).substr(std::string_view("Saved local WIP ").size(), 40);
  };

  substrate::testing::write_file(*other / "draft.txt", "other's checkpoint\n");
  substrate::checkpoint::CheckpointRequest request;
  request.worktree = *other;
  request.session_id = kOther;
  request.title = "other's";
  auto other_checkpoint = substrate::checkpoint::substrate_create_checkpoint(request);
  ASSERT_TRUE(other_checkpoint) << other_checkpoint.error().display();
  substrate::testing::write_file(*other / "draft.txt", "other's private draft\n");
  const std::string other_wip = wip_of(as_other("save_wip_checkpoint", other_dir));
  std::string base_tip = s.project.git({"rev-parse", "refs/heads/main"});
  base_tip.resize(40);

  const std::string first = s.checkpoint("a.txt", "first\n", "first");
  const std::string second = s.checkpoint("a.txt", "second\n", "second");
  s.write("aside.txt", "set aside\n");
  const std::string own_wip = wip_of(s.call("save_wip_checkpoint", s.args()));
  std::string upper = first;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto diff = [&](const std::string& id, std::optional<std::string> path) {
    auto args = s.args({{"checkpoint_id", json::Value(id)}});
    if (path) args.as_object().insert_or_assign("path", *path);
    return s.call("checkpoint_diff", std::move(args));
  };
  auto restore = [&](const std::string& id) {
    return s.call("restore_checkpoint", s.args({{"checkpoint_id", json::Value(id)}}));
  };

  const std::string head = s.git({"rev-parse", "HEAD"});
  for (const std::string& id : {other_checkpoint->id, other_wip, base_tip, second.substr(0, 12)}) {
    SCOPED_TRACE(id);
    const std::string not_found = "Not found: Checkpoint not found: " + id;
    EXPECT_EQ(text_of(diff(id, std::nullopt)), "Failed to load checkpoint summary: " + not_found);
    EXPECT_EQ(text_of(diff(id, "draft.txt")), "Failed to load checkpoint diff: " + not_found);
    EXPECT_EQ(text_of(restore(id)), "restore_checkpoint failed: " + not_found);
    EXPECT_EQ(s.git({"rev-parse", "HEAD"}), head);
    EXPECT_FALSE(fs::exists(s.worktree / "draft.txt"));
    EXPECT_EQ(substrate::testing::read_file(s.worktree / "aside.txt"), "set aside\n");
  }

  struct Own {
    std::string id, file, content;
  };
  for (const auto& own : {Own{first, "a.txt", "first\n"}, Own{upper, "a.txt", "first\n"},
                          Own{own_wip, "aside.txt", "set aside\n"}}) {
    SCOPED_TRACE(own.id);
    auto summary = diff(own.id, std::nullopt);
    EXPECT_FALSE(is_error_result(summary)) << text_of(summary);
    auto file = diff(own.id, own.file);
    EXPECT_FALSE(is_error_result(file)) << text_of(file);
    auto restored = restore(own.id);
    EXPECT_FALSE(is_error_result(restored)) << text_of(restored);
    EXPECT_TRUE(text_of(restored).starts_with("Restored session to checkpoint ")) << text_of(restored);
    EXPECT_EQ(substrate::testing::read_file(s.worktree / own.file), own.content);
  }
}

// Makes the remote session a Claude Code session of conversation `cli`, its
// configuration folder the test's own; the path of that conversation's log
// (its folder made).
fs::path as_claude_session(RemoteSession& s, std::string_view cli) {
  s.env_.env().set("CLAUDE_CONFIG_DIR", (s.env_.root() / "claude").string());
  auto sessions = s.state().sessions();
  auto record = *sessions->get_session_state(kRemoteSessionId);
  record.agent_type = "claude-code";
  record.cli_session_id = std::string(cli);
  sessions->put_session(record);
  const fs::path log = *agents::claude_code_log_path(s.worktree.string(), cli);
  fs::create_directories(log.parent_path());
  return log;
}

// The WIP carries the agent's conversation as it stands when the WIP is
// saved, not the one the session-state folder kept from the last checkpoint:
// restoring the WIP gives the agent that conversation back. A WIP that cannot
// be committed puts the folder's history back as it was.
TEST(SaveWipTool, CarriesTheAgentsLiveHistory) {
  constexpr std::string_view kCli = "0b8c1d2e-3f40-4a5b-8c6d-7e8f9a0b1c2d";
  RemoteSession s;
  const fs::path log = as_claude_session(s, kCli);
  auto turn = [&](int n) { return fmt::format(R"({{"type":"user","text":"turn {}"}})", n) + "\n"; };

  const auto start = s.checkpoint("a.txt", "start\n", "start");
  ASSERT_TRUE(substrate::zorv::write_history_state(substrate::zorv::HistoryKind::agent, s.worktree, turn(1)));
  substrate::testing::write_file(log, turn(2));
  s.write("attempt.txt", "approach A\n");
  auto saved = s.call("save_wip_checkpoint", s.args({{"title", json::Value("approach A")}}));
  ASSERT_FALSE(is_error_result(saved)) << text_of(saved);
  const auto wip = text_of(saved).substr(std::string_view("Saved local WIP ").size(), 40);
  EXPECT_EQ(substrate::checkpoint::read_checkpoint_agent_history(s.project.bare, s.sid, wip).value(), turn(2));

  // Approach B from the start, then back to approach A.
  auto restored = s.call("restore_checkpoint", s.args({{"checkpoint_id", json::Value(start)}}));
  ASSERT_FALSE(is_error_result(restored)) << text_of(restored);
  substrate::testing::write_file(log, turn(3));
  restored = s.call("restore_checkpoint", s.args({{"checkpoint_id", json::Value(wip)}}));
  ASSERT_FALSE(is_error_result(restored)) << text_of(restored);
  EXPECT_EQ(substrate::testing::read_file(s.worktree / "attempt.txt"), "approach A\n");
  EXPECT_EQ(substrate::checkpoint::read_agent_history_state(s.worktree).value(), turn(2));

  // A plain file where the session's WIP refs go: the commit fails after the
  // history was captured.
  fs::remove_all(s.project.bare / "refs/quaverlin/wip" / s.sid);
  substrate::testing::write_file(s.project.bare / "refs/quaverlin/wip" / s.sid, "in the way\n");
  substrate::testing::write_file(log, turn(4));
  s.write("attempt.txt", "approach A, more\n");
  auto failed = s.call("save_wip_checkpoint", s.args());
  ASSERT_TRUE(is_error_result(failed)) << text_of(failed);
  EXPECT_TRUE(text_of(failed).starts_with("save_wip_checkpoint failed: ")) << text_of(failed);
  EXPECT_EQ(substrate::checkpoint::read_agent_history_state(s.worktree).value(), turn(2));
}

// Saved again over the same files, the WIP is the same one, and it carries
// the conversation as it stands now: the answer names a WIP that gives the
// newer history back, not the one of its first save.
TEST(SaveWipTool, SavedAgainOverTheSameFilesCarriesTheNewerHistory) {
  constexpr std::string_view kCli = "1c9d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";
  RemoteSession s;
  const fs::path log = as_claude_session(s, kCli);
  auto turns = [&](int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += fmt::format(R"({{"type":"user","text":"turn {}"}})", i) + "\n";
    return out;
  };
  auto saved_wip = [&] {
    auto saved = s.call("save_wip_checkpoint", s.args({{"title", json::Value("approach A")}}));
    EXPECT_FALSE(is_error_result(saved)) << text_of(saved);
    return text_of(saved).substr(std::string_view("Saved local WIP ").size(), 40);
  };

  const auto start = s.checkpoint("a.txt", "start\n", "start");
  s.write("attempt.txt", "approach A\n");
  substrate::testing::write_file(log, turns(1));
  const auto wip = saved_wip();
  ASSERT_EQ(substrate::checkpoint::read_checkpoint_agent_history(s.project.bare, s.sid, wip).value(), turns(1));
  substrate::testing::write_file(log, turns(2));
  EXPECT_EQ(saved_wip(), wip);
  EXPECT_EQ(substrate::checkpoint::read_checkpoint_agent_history(s.project.bare, s.sid, wip).value(), turns(2));

  auto restored = s.call("restore_checkpoint", s.args({{"checkpoint_id", json::Value(start)}}));
  ASSERT_FALSE(is_error_result(restored)) << text_of(restored);
  restored = s.call("restore_checkpoint", s.args({{"checkpoint_id", json::Value(wip)}}));
  ASSERT_FALSE(is_error_result(restored)) << text_of(restored);
  EXPECT_EQ(substrate::testing::read_file(s.worktree / "attempt.txt"), "approach A\n");
  EXPECT_EQ(substrate::checkpoint::read_agent_history_state(s.worktree).value(), turns(2));
}

TEST(MergeCheckpointTool, SavesTheFoldedWorkspaceWithTheSourceInItsTrailer) {
  RemoteSession s;
  const auto tips = make_two_tips(s);
  // The agent folds the sibling's file in with ordinary edits.
  s.write("sibling.py", "def sibling():\n    return 1\n");
  s.recorder->clear();
  auto merged = s.call("create_merge_checkpoint", s.args({{"source_checkpoint_id", json::Value(tips.sibling)},
                                                          {"title", json::Value("  fold sibling  ")},
                                                          {"description", json::Value("brings sibling.py")}}));
  ASSERT_FALSE(merged.error) << error_message(merged);
  ASSERT_FALSE(is_error_result(merged)) << text_of(merged);
  const auto id = merged.result->find("checkpoint_id")->as_string();
  // The timeline learns of the new checkpoint as of any other.
  s.recorder->names_until("session:checkpoint_created");
  std::vector<SentEvent> created;
  for (const auto& event : s.recorder->all()) {
    if (event.name == "session:checkpoint_created") created.push_back(event);
  }
  ASSERT_EQ(created.size(), 1U);
  auto payload = json::parse(created[0].payload);
  ASSERT_TRUE(payload) << created[0].payload;
  EXPECT_EQ(payload->find("kind")->as_string(), "merge");
  EXPECT_EQ(payload->find("checkpointId")->as_string(), id);
  EXPECT_EQ(payload->find("mergedFromCheckpointId")->as_string(), tips.sibling);
  EXPECT_EQ(text_of(merged), "Merge checkpoint created at " + id + ".\nTitle: fold sibling\nMerged-from: " + tips.sibling);
  EXPECT_EQ(s.git({"rev-parse", "HEAD"}), id);
  EXPECT_EQ(s.git({"rev-list", "--parents", "-n", "1", id}), id + " " + tips.current);
  const auto message = s.git({"log", "-1", "--format=%B", id});
  EXPECT_TRUE(contains(message, "Quaverlin-Kind: merge")) << message;
  EXPECT_TRUE(contains(message, "Quaverlin-Merged-From-Checkpoint: " + tips.sibling)) << message;
  EXPECT_EQ(s.git({"show", id + ":sibling.py"}), "def sibling():\n    return 1");
}

// An agent's fold that still holds the markers of a conflict it did not
// settle is refused (the tool offers no way to keep them) and moves nothing.
TEST(MergeCheckpointTool, RefusesAFoldStillHoldingConflictMarkers) {
  RemoteSession s;
  const auto tips = make_two_tips(s);
  s.write("sibling.py", "<<<<<<< ours\n=======\ndef sibling():\n    return 1\n>>>>>>> theirs\n");
  auto refused = s.call("create_merge_checkpoint", s.args({{"source_checkpoint_id", json::Value(tips.sibling)},
                                                           {"title", json::Value("fold sibling")},
                                                           {"description", json::Value("d")},
                                                           {"keepConflictMarkers", json::Value(true)}}));
  EXPECT_TRUE(is_error_result(refused));
  EXPECT_EQ(text_of(refused),
            "create_merge_checkpoint: finalize: Invalid operation: These files still hold conflict markers: sibling.py. "
            "Settle them in the session's worktree, then save the merge again.");
  EXPECT_EQ(s.git({"rev-parse", "HEAD"}), tips.current);
}

// The work a restore set aside (the session's own "wip" capture) is a
// source like any checkpoint: previewed and merged by the tools.
TEST(MergeCheckpointTool, TakesTheWorkARestoreSetAside) {
  RemoteSession s;
  const auto base = s.checkpoint("shared.txt", "one\n", "base");
  s.write("aside.py", "def aside():\n    return 2\n");
  auto restored = s.call("restore_checkpoint", s.args({{"checkpoint_id", json::Value(base)}}));
  ASSERT_FALSE(is_error_result(restored)) << text_of(restored);
  const std::string wip = s.git({"for-each-ref", "--format=%(objectname)", "refs/quaverlin/wip/" + s.sid + "/"});
  ASSERT_EQ(wip.size(), 40U) << wip;
  const auto current = s.checkpoint("current.txt", "current\n", "current");

  auto preview = s.call("get_checkpoint_semantic_diff", s.args({{"source_checkpoint_id", json::Value(wip)}}));
  ASSERT_FALSE(is_error_result(preview)) << text_of(preview);
  EXPECT_TRUE(contains(text_of(preview), "=== aside.py ===")) << text_of(preview);

  s.write("aside.py", "def aside():\n    return 2\n");
  auto merged = s.call("create_merge_checkpoint", s.args({{"source_checkpoint_id", json::Value(wip)},
                                                          {"title", json::Value("bring the set-aside work")},
                                                          {"description", json::Value("d")}}));
  ASSERT_FALSE(is_error_result(merged)) << text_of(merged);
  const auto id = merged.result->find("checkpoint_id")->as_string();
  EXPECT_EQ(s.git({"rev-list", "--parents", "-n", "1", id}), id + " " + current);
  EXPECT_EQ(s.git({"show", id + ":aside.py"}), "def aside():\n    return 2");
}

TEST(MergeCheckpointTool, RefusesBeforeCapturingAnything) {
  RemoteSession s;
  const auto tips = make_two_tips(s);
  auto merge_args = [&](const std::string& source, const std::string& title) {
    return s.args({{"source_checkpoint_id", json::Value(source)},
                   {"title", json::Value(title)},
                   {"description", json::Value("d")}});
  };
  EXPECT_EQ(error_message(s.call("create_merge_checkpoint", merge_args(tips.sibling, "   "))),
            "title must be a non-empty string");
  auto spaced = s.call("create_merge_checkpoint", merge_args(" " + tips.sibling, "t"));
  EXPECT_FALSE(spaced.error);
  EXPECT_TRUE(is_error_result(spaced));
  EXPECT_TRUE(text_of(spaced).starts_with("source_checkpoint_id  " + tips.sibling + " is not a valid git oid: "));

  struct Case {
    std::string source, text;
  };
  for (const auto& c : {Case{tips.current, "Cannot merge a checkpoint with itself."},
                        Case{tips.base, "Nothing to merge - the current tip already contains every change in the source."}}) {
    auto refused = s.call("create_merge_checkpoint", merge_args(c.source, "t"));
    EXPECT_TRUE(is_error_result(refused));
    EXPECT_EQ(text_of(refused), "create_merge_checkpoint: " + c.text);
  }
  EXPECT_EQ(s.git({"rev-parse", "HEAD"}), tips.current);
}

TEST(PushTool, PublishesTheLineTipOnlyFromACleanWorktree) {
  RemoteSession s;
  const auto tip = s.checkpoint("a.txt", "a\n", "work");
  s.write("dirty.txt", "x");
  auto dirty = s.call("push", s.args());
  EXPECT_TRUE(is_error_result(dirty));
  EXPECT_EQ(text_of(dirty), "Workspace has 1 uncommitted change(s). Capture a checkpoint before publishing.");
  EXPECT_TRUE(s.origin_git({"for-each-ref", "refs/heads/feature/x"}).empty());
  fs::remove(s.worktree / "dirty.txt");
  // A moved file is one change.
  fs::rename(s.worktree / "a.txt", s.worktree / "b.txt");
  EXPECT_EQ(text_of(s.call("push", s.args())),
            "Workspace has 1 uncommitted change(s). Capture a checkpoint before publishing.");
  fs::rename(s.worktree / "b.txt", s.worktree / "a.txt");

  s.state().network_online().store(false);
  auto offline = s.call("push", s.args());
  EXPECT_EQ(text_of(offline),
            "Push failed: Invalid operation: Cannot publish while offline. Your changes are captured locally and will "
            "sync when connectivity returns.");
  s.state().network_online().store(true);

  // Only the system's own .zorv folder changed: that counts as clean.
  s.write(".zorv/notes.txt", "kept local");
  s.recorder->clear();
  auto pushed = s.call("push", s.args());
  ASSERT_FALSE(is_error_result(pushed)) << text_of(pushed);
  EXPECT_EQ(text_of(pushed), "Successfully pushed the session's line tip to the feature branch.");
  EXPECT_EQ(s.origin_git({"rev-parse", "refs/heads/feature/x"}), tip);
  auto db = s.state().db().try_get();
  auto row = db::fetch_session_transactional_state(*db->pool, kRemoteSessionId);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->last_published_checkpoint_id, tip);
  EXPECT_EQ((*row)->publish_anchor_oid, tip);
  EXPECT_EQ((*row)->rewrite_state, "clean");
  auto names = s.recorder->names_until("git:fetch_complete");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "session:published");
  EXPECT_EQ(names[1], "git:fetch_complete");

  // The pull request diff is the published checkpoint's.
  EXPECT_EQ(text_of(s.call("pr_diff", s.args())),
            text_of(s.call("checkpoint_diff", s.args({{"checkpoint_id", json::Value(tip)}}))));
}

TEST(PushTool, AnOutsideCommitIsOverwrittenOnlyWithForce) {
  RemoteSession s;
  EXPECT_EQ(text_of(s.call("pr_diff", s.args())),
            "This session has no published projection yet. Publish first (or use `workspace_diff`/`checkpoint_diff` "
            "to inspect uncommitted state).");
  s.checkpoint("a.txt", "a\n", "work");
  ASSERT_FALSE(is_error_result(s.call("push", s.args())));
  auto outside = RepoBuilder::clone(s.clone_url, s.env_.root() / "outside");
  outside.checkout("feature/x");
  outside.commit_file("outside.txt", "x", "outside change");
  outside.git({"push", "--quiet", "origin", "feature/x"});
  const auto second = s.checkpoint("b.txt", "b\n", "more work");

  auto refused = s.call("push", s.args());
  EXPECT_TRUE(is_error_result(refused));
  EXPECT_EQ(text_of(refused),
            "Push failed: Git error: The branch 'feature/x' on origin holds commits made outside this session: "
            "import them into the session (or discard them), then try again.");
  EXPECT_EQ(s.origin_git({"rev-parse", "refs/heads/feature/x"}), outside.rev("HEAD"));

  // Force replaces only what this device has seen of the branch: the outside
  // commit, not fetched yet, stays.
  auto unseen = s.call("push", s.args({{"force", json::Value(true)}}));
  EXPECT_TRUE(is_error_result(unseen));
  EXPECT_NE(text_of(unseen).find("holds commits this session has not seen"), std::string::npos) << text_of(unseen);
  EXPECT_EQ(s.origin_git({"rev-parse", "refs/heads/feature/x"}), outside.rev("HEAD"));

  // Once fetched (as a pull fetches), it is overwritten only with force.
  s.project.git({"fetch", "--quiet", "origin"});
  EXPECT_TRUE(is_error_result(s.call("push", s.args())));
  auto forced = s.call("push", s.args({{"force", json::Value(true)}}));
  EXPECT_FALSE(is_error_result(forced)) << text_of(forced);
  EXPECT_EQ(s.origin_git({"rev-parse", "refs/heads/feature/x"}), second);

  EXPECT_EQ(error_message(s.call("push", std::nullopt)), "Missing directory parameter");
  EXPECT_TRUE(error_message(s.call("push", s.args({{"force", json::Value("yes")}}))).starts_with("Invalid parameters: "));
}

// Another clone pushes `file` with `content` to origin's main.
void push_to_origin_main(RemoteSession& s, const std::string& name, const std::string& file,
                         const std::string& content) {
  auto other = RepoBuilder::clone(s.clone_url, s.env_.root() / name);
  other.checkout("main");
  other.commit_file(file, content, "upstream " + file);
  other.git({"push", "--quiet", "origin", "main"});
}

TEST(PullTool, MergesOriginsBranchIntoTheSessionAndAnnouncesTheFetch) {
  RemoteSession s;
  s.checkpoint("mine.txt", "mine\n", "work");
  push_to_origin_main(s, "upstream", "theirs.txt", "theirs\n");
  // What the user staged themselves, beside an index the checkpoint left
  // behind HEAD (the merge takes either for staged work of the agent's).
  substrate::testing::write_file(s.worktree / "staged.txt", "staged\n");
  quaverlin::testing::run_git(s.worktree, {"add", "--", "staged.txt"});
  const std::string staged = quaverlin::testing::run_git(s.worktree, {"ls-files", "--stage", "--", "staged.txt", "mine.txt"});
  s.recorder->clear();
  // A strategy the tool does not have is refused before anything is fetched.
  EXPECT_EQ(error_message(s.call("pull", s.args({{"branch", json::Value("main")}, {"strategy", json::Value("squash")}}))),
            "Invalid parameters: `strategy` must be one of: merge, rebase");
  EXPECT_TRUE(s.recorder->all().empty());
  auto pulled = s.call("pull", s.args({{"branch", json::Value("main")}, {"strategy", json::Value("merge")}}));
  ASSERT_FALSE(is_error_result(pulled)) << text_of(pulled);
  EXPECT_EQ(text_of(pulled), "Successfully pulled changes from origin/main using merge.");
  EXPECT_EQ(substrate::testing::read_file(s.worktree / "theirs.txt"), "theirs\n");
  EXPECT_EQ(substrate::testing::read_file(s.worktree / "mine.txt"), "mine\n");
  // The user's entries stay as they were where the merge changed nothing;
  // the merged file comes in as git's merge brings it.
  EXPECT_EQ(quaverlin::testing::run_git(s.worktree, {"ls-files", "--stage", "--", "staged.txt", "mine.txt"}), staged);
  EXPECT_EQ(quaverlin::testing::run_git(s.worktree, {"ls-files", "--", "theirs.txt"}), "theirs.txt\n");
  // The managed base branch follows origin.
  EXPECT_EQ(s.project.git({"rev-parse", "refs/heads/main"}), s.origin_git({"rev-parse", "main"}) + "\n");
  EXPECT_EQ(s.recorder->names_until("git:fetch_complete"), std::vector<std::string>{"git:fetch_complete"});

  EXPECT_EQ(error_message(s.call("pull", std::nullopt)), "Missing parameters");
  EXPECT_TRUE(error_message(s.call("pull", json::Value(json::Object{}))).starts_with("Invalid parameters: "));
}

// A pull whose fetch did not reach origin says so, instead of merging the
// stale copy of origin's branch and calling that a pull.
TEST(PullTool, AnOriginThatCannotBeFetchedFailsThePull) {
  RemoteSession s;
  s.checkpoint("mine.txt", "mine\n", "work");
  push_to_origin_main(s, "upstream", "theirs.txt", "theirs\n");
  s.project.git({"remote", "set-url", "origin", "http://127.0.0.1:1/nothing.git"});
  auto pulled = s.call("pull", s.args({{"branch", json::Value("main")}, {"strategy", json::Value("merge")}}));
  ASSERT_TRUE(is_error_result(pulled)) << text_of(pulled);
  EXPECT_TRUE(text_of(pulled).starts_with("Fetch failed: Git error: Failed to fetch remote 'origin': "))
      << text_of(pulled);
  EXPECT_FALSE(std::filesystem::exists(s.worktree / "theirs.txt"));
}

// The merge moves the session's line: it waits while another writer (a
// checkpoint) holds the session, instead of merging onto a tip that writer
// is replacing.
TEST(PullTool, WaitsForTheSessionsWriteLockBeforeMovingItsLine) {
  using namespace std::chrono_literals;
  RemoteSession s;
  s.checkpoint("mine.txt", "mine\n", "work");
  push_to_origin_main(s, "upstream", "theirs.txt", "theirs\n");
  std::optional<substrate::SessionWriteLock> writer = substrate::SessionWriteLock::acquire(s.project.bare, s.sid).value();
  auto pulling = std::async(std::launch::async, [&] {
    return s.call("pull", s.args({{"branch", json::Value("main")}, {"strategy", json::Value("merge")}}));
  });
  EXPECT_EQ(pulling.wait_for(500ms), std::future_status::timeout) << "the pull moved the line beside its writer";
  EXPECT_FALSE(std::filesystem::exists(s.worktree / "theirs.txt"));
  writer.reset();
  ASSERT_EQ(pulling.wait_for(60s), std::future_status::ready);
  auto pulled = pulling.get();
  ASSERT_FALSE(is_error_result(pulled)) << text_of(pulled);
  EXPECT_EQ(substrate::testing::read_file(s.worktree / "theirs.txt"), "theirs\n");
}

// A session's worktree is on its line, no branch: without `branch` a pull
// takes the base branch the session started from until the session's own
// branch is on origin, then that branch.
TEST(PullTool, WithoutABranchPullsTheSessionsBranchElseItsBase) {
  RemoteSession s;
  s.checkpoint("mine.txt", "mine\n", "work");
  push_to_origin_main(s, "upstream", "theirs.txt", "theirs\n");
  auto from_base = s.call("pull", s.args());
  ASSERT_FALSE(is_error_result(from_base)) << text_of(from_base);
  EXPECT_EQ(text_of(from_base), "Successfully pulled changes from origin/main using merge.");
  EXPECT_EQ(substrate::testing::read_file(s.worktree / "theirs.txt"), "theirs\n");

  s.checkpoint("after.txt", "after\n", "after the pull");
  auto pushed = s.call("push", s.args());
  ASSERT_FALSE(is_error_result(pushed)) << text_of(pushed);
  auto teammate = RepoBuilder::clone(s.clone_url, s.env_.root() / "teammate");
  teammate.checkout("feature/x");
  teammate.commit_file("team.txt", "team\n", "teammate's change");
  teammate.git({"push", "--quiet", "origin", "feature/x"});
  auto own = s.call("pull", s.args());
  ASSERT_FALSE(is_error_result(own)) << text_of(own);
  EXPECT_EQ(text_of(own), "Successfully pulled changes from origin/feature/x using merge.");
  EXPECT_EQ(substrate::testing::read_file(s.worktree / "team.txt"), "team\n");
}

TEST(PullTool, RebaseReplaysTheSessionOnOriginAndAsksForAForcePush) {
  RemoteSession s;
  s.env_.env().set("GIT_COMMITTER_NAME", "Rebaser");  // git's rebase writes commits as the user
  s.env_.env().set("GIT_COMMITTER_EMAIL", "rebaser@example.com");
  s.checkpoint("mine.txt", "mine\n", "work");
  push_to_origin_main(s, "upstream", "theirs.txt", "theirs\n");
  auto pulled = s.call("pull", s.args({{"branch", json::Value("main")}, {"strategy", json::Value("rebase")}}));
  ASSERT_FALSE(is_error_result(pulled)) << text_of(pulled);
  EXPECT_EQ(text_of(pulled),
            "Successfully pulled changes from origin/main using rebase.\n\nNote: You will need to force push (`push` "
            "with `force: true`) to update the remote branch. You MUST ask the user for confirmation before force "
            "pushing.");
  EXPECT_EQ(s.git({"rev-parse", "HEAD~1"}), s.origin_git({"rev-parse", "main"}));
  EXPECT_EQ(substrate::testing::read_file(s.worktree / "mine.txt"), "mine\n");
}

// After a pull that rebased the session, the forced push the pull asks for
// replaces origin's branch as the pull's fetch saw it, and only that: a
// teammate's commit pushed to the branch since is kept, and the push says so.
TEST(PushTool, AForcedPushAfterARebaseReplacesOnlyTheBranchThePullSaw) {
  RemoteSession s;
  s.env_.env().set("GIT_COMMITTER_NAME", "Rebaser");  // git's rebase writes commits as the user
  s.env_.env().set("GIT_COMMITTER_EMAIL", "rebaser@example.com");
  s.checkpoint("mine.txt", "mine\n", "work");
  ASSERT_FALSE(is_error_result(s.call("push", s.args())));
  const auto rebase_onto_main = [&](const std::string& clone, const std::string& file) {
    push_to_origin_main(s, clone, file, "theirs\n");
    auto pulled = s.call("pull", s.args({{"branch", json::Value("main")}, {"strategy", json::Value("rebase")}}));
    ASSERT_FALSE(is_error_result(pulled)) << text_of(pulled);
    const std::string published = s.origin_git({"rev-parse", "refs/heads/feature/x"});
    ASSERT_NE(s.git({"merge-base", published, "HEAD"}), published) << "the line still builds on origin's branch";
  };

  rebase_onto_main("upstream", "theirs.txt");
  auto forced = s.call("push", s.args({{"force", json::Value(true)}}));
  ASSERT_FALSE(is_error_result(forced)) << text_of(forced);
  EXPECT_EQ(s.origin_git({"rev-parse", "refs/heads/feature/x"}), s.git({"rev-parse", "HEAD"}));

  rebase_onto_main("upstream-again", "more.txt");
  auto teammate = RepoBuilder::clone(s.clone_url, s.env_.root() / "teammate");
  teammate.checkout("feature/x");
  teammate.commit_file("team.txt", "team\n", "teammate's change");
  teammate.git({"push", "--quiet", "origin", "feature/x"});
  auto refused = s.call("push", s.args({{"force", json::Value(true)}}));
  EXPECT_TRUE(is_error_result(refused));
  // The agent is told what to do next: pull, which brings the commits in.
  EXPECT_TRUE(text_of(refused).starts_with("Push failed: Git error: The branch 'feature/x' on origin holds commits "
                                           "this session has not seen (origin is at " +
                                           teammate.rev("HEAD")))
      << text_of(refused);
  EXPECT_TRUE(text_of(refused).ends_with("): nothing was pushed. Pull first, then push again.")) << text_of(refused);
  EXPECT_EQ(s.origin_git({"rev-parse", "refs/heads/feature/x"}), teammate.rev("HEAD"));
}

// The backquoted git command lines of a text, each as the words after "git".
std::vector<std::vector<std::string>> git_commands_in(const std::string& text) {
  std::vector<std::vector<std::string>> commands;
  for (auto open = text.find('`'); open != std::string::npos; open = text.find('`', open + 1)) {
    const auto close = text.find('`', open + 1);
    if (close == std::string::npos) break;
    std::istringstream words(text.substr(open + 1, close - open - 1));
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    if (!args.empty() && args.front() == "git") commands.emplace_back(args.begin() + 1, args.end());
    open = close;
  }
  return commands;
}

// The agent's git is the shim: the answer names only commands the shim lets
// through, and leaves the rest to the controls of the app's merge panel.
TEST(PullTool, AConflictIsLeftToTheAgentWithItsFilesAndOnlyCommandsItsGitRuns) {
  const char* source = std::getenv("QUAVERLIN_TEST_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const auto panel = substrate::testing::read_file(fs::path(source) / "assets/src/merge_in_progress.tsx");
  for (const std::string strategy : {"merge", "rebase"}) {
    SCOPED_TRACE(strategy);
    RemoteSession s;
    s.env_.env().set("GIT_COMMITTER_NAME", "Rebaser");  // git's rebase writes commits as the user
    s.env_.env().set("GIT_COMMITTER_EMAIL", "rebaser@example.com");
    s.checkpoint("README.md", "mine\n", "edit readme");
    push_to_origin_main(s, "upstream", "README.md", "theirs\n");
    auto pulled = s.call("pull", s.args({{"branch", json::Value("main")}, {"strategy", json::Value(strategy)}}));
    EXPECT_TRUE(is_error_result(pulled));
    const auto text = text_of(pulled);
    EXPECT_TRUE(text.starts_with(
        "Pull produced merge conflicts that need to be resolved.\n\nConflicted files:\n- README.md\n\n"))
        << text;
    const auto commands = git_commands_in(text);
    EXPECT_FALSE(commands.empty()) << text;
    for (const auto& args : commands) {
      EXPECT_TRUE(git_shim::decide_git_command(args).allowed) << "git " << args.front() << " in: " << text;
    }
    // The controls it names are the panel's own.
    std::size_t named = 0;
    for (auto open = text.find('"'); open != std::string::npos; open = text.find('"', open + 1)) {
      const auto close = text.find('"', open + 1);
      if (close == std::string::npos) break;
      EXPECT_TRUE(contains(panel, text.substr(open + 1, close - open - 1))) << text;
      ++named;
      open = close;
    }
    EXPECT_EQ(named, 2u) << text;
    EXPECT_TRUE(contains(substrate::testing::read_file(s.worktree / "README.md"), "<<<<<<<"));
    // What stopped is the user's to end: another pull starts nothing on it
    // (a merge onto a stopped rebase's detached HEAD would end the rebase).
    const auto head = s.git({"rev-parse", "HEAD"});
    auto again = s.call("pull", s.args({{"branch", json::Value("main")}, {"strategy", json::Value("merge")}}));
    ASSERT_TRUE(is_error_result(again)) << text_of(again);
    EXPECT_EQ(text_of(again), strategy == "merge"
                                  ? "Pull failed: Invalid operation: A merge is in progress: resolve its conflicts and complete the merge "
                                    "(or abort it) instead of pulling"
                                  : "Pull failed: Invalid operation: A rebase is in progress: continue or abort it instead of "
                                    "pulling");
    EXPECT_EQ(s.git({"rev-parse", "HEAD"}), head);
    auto repo = environment::open_repository(s.worktree).value();
    EXPECT_EQ(git_repository_state(repo.get()),
              strategy == "merge" ? GIT_REPOSITORY_STATE_MERGE : GIT_REPOSITORY_STATE_REBASE_INTERACTIVE);
  }
}

// Uncommitted edits to a file the pull brings in make git refuse before
// anything starts: the answer is that refusal in git's words, not a stopped
// merge for the agent to resolve, and the edit and HEAD stay as they were.
TEST(PullTool, UncommittedEditsInTheWayAreARefusalNotAConflict) {
  struct Case {
    const char* name;
    const char* strategy;
    bool own_checkpoint;  // the session's line has diverged from origin's
    const char* says;
  };
  for (const Case& c : {Case{"fast-forward", "merge", false, "Failed to checkout: uncommitted changes to README.md "
                                                               "would be overwritten ("},
                        Case{"merge", "merge", true, "Merge failed: "},
                        Case{"rebase", "rebase", true, "Rebase failed: "}}) {
    SCOPED_TRACE(c.name);
    RemoteSession s;
    if (c.own_checkpoint) s.checkpoint("mine.txt", "mine\n", "work");
    push_to_origin_main(s, "upstream", "README.md", "theirs\n");
    s.write("README.md", "the agent's edit\n");
    const auto head = s.git({"rev-parse", "HEAD"});
    auto pulled = s.call("pull", s.args({{"branch", json::Value("main")}, {"strategy", json::Value(c.strategy)}}));
    ASSERT_TRUE(is_error_result(pulled)) << text_of(pulled);
    EXPECT_TRUE(text_of(pulled).starts_with(std::string("Pull failed: Git error: ") + c.says)) << text_of(pulled);
    auto repo = environment::open_repository(s.worktree).value();
    EXPECT_EQ(git_repository_state(repo.get()), GIT_REPOSITORY_STATE_NONE);
    EXPECT_EQ(substrate::testing::read_file(s.worktree / "README.md"), "the agent's edit\n");
    EXPECT_EQ(s.git({"rev-parse", "HEAD"}), head);
  }
}

// A sandboxed agent can delete its worktree's .git and name the project's
// own checkout as its directory: the pull still works only in the session's
// worktree, and refuses when there is none, leaving the user's checkout, its
// branch and its files alone.
TEST(PullTool, NeverIntegratesIntoTheProjectsCheckout) {
  for (const std::string strategy : {"merge", "rebase"}) {
    SCOPED_TRACE(strategy);
    RemoteSession s(/*on_existing_clone=*/true);
    const fs::path project = s.project.bare;
    auto project_git = [&](const std::vector<std::string>& args) { return quaverlin::testing::run_git(project, args); };
    const auto branch = project_git({"symbolic-ref", "HEAD"});
    const auto tip = project_git({"rev-parse", "HEAD"});
    push_to_origin_main(s, "upstream", "theirs.txt", "theirs\n");
    fs::remove(s.worktree / ".git");
    json::Object args;
    args.insert_or_assign("directory", project.string());
    args.insert_or_assign("branch", "main");
    args.insert_or_assign("strategy", strategy);
    auto pulled = s.call("pull", json::Value(std::move(args)));
    EXPECT_TRUE(is_error_result(pulled)) << text_of(pulled);
    EXPECT_TRUE(text_of(pulled).starts_with("Failed to resolve working directory: ")) << text_of(pulled);
    EXPECT_EQ(project_git({"symbolic-ref", "HEAD"}), branch);
    EXPECT_EQ(project_git({"rev-parse", "HEAD"}), tip);
    EXPECT_FALSE(fs::exists(project / "theirs.txt"));
    EXPECT_EQ(project_git({"status", "--porcelain"}), "");
  }
}

}  // namespace
}  // namespace quaverlin::mcp::testing

namespace quaverlin::mcp::testing {
namespace {

TEST(AppUrlTool, AnswersTheSessionsLocalAddressAsStored) {
  RemoteSession s;
  EXPECT_EQ(text_of(s.call("get_app_url", s.args())), "No web app configured for this session.");
  auto db = *s.state().db().get();
  ASSERT_TRUE(db::execute_write(db, "UPDATE sessions_v2 SET subdomain = 'shop-a1' WHERE id = ?", {kRemoteSessionId}));
  auto answer = s.call("get_app_url", s.args());
  EXPECT_FALSE(is_error_result(answer));
  EXPECT_EQ(text_of(answer),
            "Your web application is available at https://shop-a1.zorv (through the local HTTPS proxy; use the "
            "URL exactly as given, port included). Use this URL instead of localhost or 127.0.0.1.");
  EXPECT_EQ(error_message(s.call("get_app_url", std::nullopt)), "Missing directory parameter");
  EXPECT_TRUE(error_message(s.call("get_app_url", json::Value(json::Object{}))).starts_with("Invalid parameters: "));
}

// A sandboxed agent, asking with its own token, is told the address its
// sandbox reaches the app at: on loopback at the session's port, which the
// filter opens to it (the local HTTPS proxy it never reaches is the user's
// browser's address). An agent of the session that is not sandboxed keeps
// the HTTPS address.
TEST(AppUrlTool, ASandboxedAgentIsToldTheAddressItsSandboxReaches) {
  McpFixture f;
  quaverlin::testing::HttpTestServer app(
      [](const quaverlin::testing::RecordedRequest&) { return quaverlin::testing::CannedReply{200, "the app"}; },
      {.tls = false});
  ASSERT_TRUE(db::execute_write(*f.state().db().get(),
                                "UPDATE sessions_v2 SET subdomain = 'shop-a1', assigned_port = ? WHERE id = ?",
                                {app.port(), kSessionId}));
  f.open_session_registry();
  const std::string guest = f.tokens.issue(std::string(kSessionId) + "::guest:g1");
  json::Object args;
  args.insert_or_assign("directory", f.worktree().string());
  const auto ask = [&](const std::string& token) { return call_tool(f, token, "get_app_url", args).text; };
  const std::string https_answer =
      "Your web application is available at https://shop-a1.zorv (through the local HTTPS proxy; use the URL "
      "exactly as given, port included). Use this URL instead of localhost or 127.0.0.1.";
  EXPECT_EQ(ask(f.token), https_answer);

  auto registration = terminal_commands::register_sandboxed_terminal(f.state(), kSessionId);
  ASSERT_TRUE(registration) << registration.error().display();
  struct Unregister {
    ~Unregister() { terminal_commands::unregister_sandbox_session(kSessionId); }
  } unregister;
  const std::string local = "http://localhost:" + std::to_string(app.port());
  const std::string answer = ask(f.token);
  EXPECT_EQ(answer, "Your web application is available at " + local +
                        " inside your sandbox, the only address the sandbox reaches it at (use the URL exactly as "
                        "given, port included). The user's browser opens it at https://shop-a1.zorv.");
  EXPECT_EQ(ask(guest), https_answer);

  // The address as the answer gives it, through the filter with the token.
  const std::string given = answer.substr(std::min(answer.find("http://"), answer.size()), local.size());
  auto out = platform::run_process(
      {.program = "curl",
       .args = {"-sS", "--max-time", "10", "-w", " %{http_code}", "-x",
                "http://" + registration->token + ":x@127.0.0.1:" + std::to_string(registration->port), given + "/"},
       .env_remove = {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                      "no_proxy"}});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->stdout_text, "the app 200") << out->stderr_text;
}

}  // namespace
}  // namespace quaverlin::mcp::testing
