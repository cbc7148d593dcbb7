/*
 * Exercises how agent histories are seeded, imported, rewritten, exported and cleared, mostly
 * through an `opencode` executable found on PATH. One group of cases puts a small shell script
 * there, so that a session is just a file named by its id; another runs the installed CLI and
 * skips when it is missing. Both set PATH and HOME in the process environment before the first
 * call, because that is where the code under test finds the binary and the home folder. The
 * longest case joins the steps: it imports a conversation, reads it back, starts an agent with it
 * under a second id and compares the two exports.
 */
#include "agents/opencode_session.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agents/agent_start.hpp"
#include "agents/real_opencode.hpp"
#include "json/parse.hpp"
#include "support/file_text.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;

using quaverlin::testing::read_file;

// A stand-in for the OpenCode CLI that keeps imported sessions in a folder.
class OpenCodeTest : public ::testing::Test {
 protected:
  OpenCodeTest() {
    // The system folders stay behind the temp folder because the script itself needs cat, sed, cp
    // and rm.
    env.set("PATH", (temp / "bin").string() + ":/usr/bin:/bin");
    env.set("HOME", temp.path().string());
    fs::create_directories(temp / "bin");
    fs::create_directories(store);
    // Unknown ids make `export` exit with 1 and a text on stderr, which is how a missing session
    // shows. `import` takes the session id out of the document with sed; its greedy match picks
    // the last "id" on a line, so it suits a document without messages, such as a seeded one. It
    // also notes the folder it was run from in a .cwd file, for the test to check.
    std::ofstream(temp / "bin" / "opencode")
        << "#!/bin/sh\n"
        << "store=" << store.string() << "\n"
        << "case \"$1\" in\n"
        << "  --version) echo ' 1.2.3 ';;\n"
        << "  export) [ -f \"$store/$2\" ] && cat \"$store/$2\" || { echo 'not found' >&2; exit 1; };;\n"
        << "  import) id=$(sed -n 's/.*\"id\":\"\\([^\"]*\\)\".*/\\1/p' \"$2\"); cp \"$2\" \"$store/$id\"; "
           "pwd > \"$store/$id.cwd\";;\n"
        << "  session) rm -f \"$store/$3\";;\n"
        << "  hang) sleep 20; echo done;;\n"
        << "esac\n";
    // The stream above is a temporary that closes at the end of its statement, so the script is
    // complete and no longer open for writing when it is run. A file made by ofstream has no
    // execute bit until it is set here.
    fs::permissions(temp / "bin" / "opencode", fs::perms::owner_all);
  }

  // Declared before `store`, whose initializer reads it. Members are destroyed in reverse order,
  // so the folder outlives the other two.
  quaverlin::testing::TempDir temp;
  fs::path store = temp / "store";
  quaverlin::testing::ScopedEnv env;
};

// Takes one id through its whole life: unknown, seeded, known, cleared. Seeding and clearing
// return an optional error text, so nullopt means success.
TEST_F(OpenCodeTest, SeedingMakesAnEmptySessionKnown) {
  const std::string id = generate_opencode_session_id();
  // The prefix "ses_" takes 4 characters, which leaves 26 for the rest of the id.
  ASSERT_EQ(id.size(), 30u);
  EXPECT_TRUE(id.starts_with("ses_"));
  EXPECT_FALSE(opencode_session_exists(id));
  // The import is run from inside this folder, as the .cwd file read below shows, so the folder
  // has to exist first.
  fs::create_directories(temp / "wt");
  ASSERT_EQ(seed_opencode_session(id, temp / "wt"), std::nullopt);
  EXPECT_TRUE(opencode_session_exists(id));
  // The script copies the imported document unchanged, so this reads exactly what seeding wrote.
  auto document = json::parse(read_file(store / id));
  ASSERT_TRUE(document);
  const json::Value* info = document->find("info");
  // The script prints the version as " 1.2.3 " and a newline; the blanks around it must be gone
  // before it goes into the document.
  EXPECT_EQ(info->find("version")->as_string(), "1.2.3");
  EXPECT_EQ(info->find("directory")->as_string(), (temp / "wt").string());
  EXPECT_TRUE(document->find("messages")->as_array().empty());
  // The newline comes from `pwd`, not from the path.
  EXPECT_EQ(read_file(store / (id + ".cwd")), (temp / "wt").string() + "\n");

  // Clearing goes through the script's `session` branch, which deletes the file named by its third
  // argument; `export` then fails for the id, and the session counts as unknown.
  ASSERT_EQ(clear_native_agent_history("opencode", id, temp / "wt"), std::nullopt);
  EXPECT_FALSE(opencode_session_exists(id));
}

TEST_F(OpenCodeTest, WithoutTheCliNothingRuns) {
  // Replaces the PATH from the fixture, so even the script is out of reach.
  env.set("PATH", "/nonexistent");
  EXPECT_EQ(run_opencode_cli({"--version"}, std::nullopt).error, "OpenCode binary not found");
  // The import hands the same text back as its own result, where the plain run above puts it in
  // the `error` field.
  EXPECT_EQ(import_opencode_session("{}", temp.path()), "OpenCode binary not found");
}

TEST_F(OpenCodeTest, ACliThatDoesNotEndIsEndedAndReportedAsAnError) {
  // Session creation runs it under the project's lock: it must not wait forever.
  const auto run = run_opencode_cli({"hang"}, std::nullopt, std::chrono::milliseconds(300));
  // The script would sleep for 20 seconds, far beyond the 300 ms limit. The streamed text is
  // evaluated on failure alone, when `output` does hold a value, so the dereference is not reached
  // on an empty one.
  EXPECT_FALSE(run.output) << run.output->stdout_text;
  // The error names the command with its argument list, so that a log shows which call ran out of
  // time.
  EXPECT_EQ(run.error, "run opencode [\"hang\"]: timed out");
}

// These two agents keep their histories as plain files, which are found by folder and file name
// without running a CLI.
TEST_F(OpenCodeTest, NativeHistoriesOfCodexAndClaudeAreCleared) {
  env.set("CODEX_HOME", (temp / "codex").string());
  fs::create_directories(temp / "codex" / "sessions" / "2025" / "01" / "01");
  // The id is the end of the file name, "t1" here, and the file lies three date folders deep, so
  // the search has to go down from `sessions`.
  const fs::path rollout = temp / "codex" / "sessions" / "2025" / "01" / "01" / "rollout-x-t1.jsonl";
  // Differs from the first in its id and lies directly in `sessions`; clearing "t1" must leave it
  // alone.
  const fs::path other = temp / "codex" / "sessions" / "rollout-x-t2.jsonl";
  std::ofstream(rollout) << "x";
  std::ofstream(other) << "x";
  ASSERT_EQ(clear_native_agent_history("codex", "t1", "/w"), std::nullopt);
  EXPECT_FALSE(fs::exists(rollout));
  EXPECT_TRUE(fs::exists(other));

  // The project folder is named after the working directory with the slash turned into a dash:
  // "/w" gives "-w". It is looked for under HOME, which the fixture points at the temp folder.
  const fs::path log = temp / ".claude" / "projects" / "-w" / "c1.jsonl";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << "x";
  ASSERT_EQ(clear_native_agent_history("claude-code", "c1", "/w"), std::nullopt);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(clear_native_agent_history("claude-code", "c1", "/w"), std::nullopt) << "already gone counts as deleted";
}

// The pinned OpenCode CLI, in scratch home folders: what the program runs
// before an agent starts (possibly sandboxed) never loads the worktree's own
// configuration, whose plugins are the repository's code.
TEST(RealOpenCode, PreparingASessionRunsNoneOfTheRepositorysPlugins) {
  quaverlin::testing::TempDir temp;
  quaverlin::testing::ScopedEnv env;
  if (!use_real_opencode(temp.path(), env)) GTEST_SKIP() << "agent CLIs not installed; run scripts/install-deps.sh";
  const fs::path marker = temp / "plugin-ran";
  // Once loaded and called, the plugin adds the command line of its process to the marker file.
  // PrintToString puts the path in quotes, which makes it a string literal in the script.
  const std::string plugin = "import fs from \"fs\";\n"
                             "export const Mark = async () => {\n"
                             "  fs.appendFileSync(" +
                             ::testing::PrintToString(marker.string()) +
                             ", process.argv.join(\" \") + \"\\n\");\n"
                             "  return {};\n"
                             "};\n";
  auto repo = quaverlin::testing::RepoBuilder::init(temp / "repo");
  // Committed, so that the worktree starts out clean and the status check at the end can expect
  // empty output.
  repo.commit_file(".opencode/plugin/mark.js", plugin, "a plugin");

  const std::string id = random_opencode_session_id();
  ASSERT_EQ(seed_opencode_session(id, repo.path()), std::nullopt);
  EXPECT_TRUE(opencode_session_exists(id));
  ASSERT_EQ(clear_native_agent_history("opencode", id, repo.path()), std::nullopt);
  EXPECT_FALSE(opencode_session_exists(id));
  // If the marker does exist, its contents tell which commands loaded the plugin.
  EXPECT_FALSE(fs::exists(marker)) << read_file(marker);
  // With --ignored, files that a .gitignore would hide are listed as well, so an empty answer also
  // rules out leftovers of that kind.
  EXPECT_EQ(repo.git({"status", "--porcelain", "--ignored"}), "") << "the worktree is left as it was";
}

// What names a record follows it to its new id; what is no export is said so.
TEST(NormalizeOpenCodeHistory, ReferencesFollowTheNewIdsAndATextThatIsNoExportIsRefused) {
  // One message with two parts, named from several places: the revert entry names the message and
  // the first part, and the compaction part names the message in `tail_start_id`. Neither part has
  // a sessionID, and the second has no messageID either.
  const std::string stored =
      R"({"info":{"id":"ses_a","directory":"/old","revert":{"messageID":"msg_000000000001xxxxxxxxxxxxxx",)"
      R"("partID":"prt_000000000002xxxxxxxxxxxxxx"}},"messages":[)"
      R"({"info":{"id":"msg_000000000001xxxxxxxxxxxxxx","sessionID":"ses_a"},"parts":[)"
      R"({"id":"prt_000000000002xxxxxxxxxxxxxx","messageID":"msg_000000000001xxxxxxxxxxxxxx","type":"text"},)"
      R"({"id":"prt_000000000003xxxxxxxxxxxxxx","type":"compaction",)"
      R"("tail_start_id":"msg_000000000001xxxxxxxxxxxxxx"}]}]})";
  auto normalized = normalize_opencode_history(stored, "ses_b", "/new");
  ASSERT_TRUE(normalized) << normalized.error();
  const auto doc = json::parse(*normalized).value();
  const json::Value& info = *doc.find("info");
  EXPECT_EQ(info.find("id")->as_string(), "ses_b");
  EXPECT_EQ(info.find("directory")->as_string(), "/new");
  const json::Value& message = doc.find("messages")->as_array()[0];
  const std::string message_id = message.find("info")->find("id")->as_string();
  const auto& parts = message.find("parts")->as_array();
  // The first 16 characters stay and the 14 after them are replaced. That gives a new id of the
  // same length, 4 + 12 + 14 = 30, which still sorts where the old one did.
  EXPECT_TRUE(message_id.starts_with("msg_000000000001")) << message_id;
  EXPECT_NE(message_id, "msg_000000000001xxxxxxxxxxxxxx");
  EXPECT_EQ(message_id.size(), 30u);
  EXPECT_EQ(info.find("revert")->find("messageID")->as_string(), message_id);
  EXPECT_EQ(info.find("revert")->find("partID")->as_string(), parts[0].find("id")->as_string());
  EXPECT_EQ(parts[1].find("tail_start_id")->as_string(), message_id);
  // Holds for both parts, so the fields that were absent in the stored text have been filled in,
  // not just rewritten.
  for (const auto& part : parts) {
    EXPECT_EQ(part.find("messageID")->as_string(), message_id);
    EXPECT_EQ(part.find("sessionID")->as_string(), "ses_b");
  }

  // Four ways to be no export: two JSON documents on separate lines, an array at the top, an
  // object without `info`, and one whose `messages` is not an array.
  for (const std::string text : {"{\"sessionId\":\"x\"}\n{\"sessionId\":\"y\"}\n", "[]", R"({"messages":[]})",
                                 R"({"info":{},"messages":{}})"}) {
    EXPECT_FALSE(normalize_opencode_history(text, "ses_b", "/new")) << text;
  }
}

// A forked session's agent starts in the conversation the session it was
// forked from had at the fork, under the fork's own id: the start imports the
// stored export (the source's, taken over with the fork's checkpoints) made
// into the fork's. The source's conversation stays as and where it was.
TEST(RealOpenCode, AForksAgentResumesTheStoredConversationUnderItsOwnId) {
  quaverlin::testing::TempDir temp;
  quaverlin::testing::ScopedEnv env;
  if (!use_real_opencode(temp.path(), env)) GTEST_SKIP() << "agent CLIs not installed; run scripts/install-deps.sh";
  env.set("QUAVERLIN_HOME", (temp / "quaverlin").string());
  const fs::path source = temp / "source";
  const fs::path fork = temp / "fork";
  fs::create_directories(source);
  fs::create_directories(fork);
  const std::string a = random_opencode_session_id();
  const std::string b = random_opencode_session_id();
  // The digits after "msg_" end in 5f for the question and 60 for the answer, so the question
  // sorts first whatever follows them. The order check near the end relies on this.
  const std::string question = "msg_0a1b2c3d4e5fQuestionAAAAAA";
  const std::string answer = "msg_0a1b2c3d4e60AnswerAAAAAAAA";
  const std::string document =
      R"({"info":{"id":")" + a + R"(","slug":"s","projectID":"global","directory":")" + source.string() +
      R"(","title":"t","version":"1.0.0","time":{"created":1700000000000,"updated":1700000000000}},"messages":[)"
      R"({"info":{"id":")" + question + R"(","sessionID":")" + a +
      R"(","role":"user","time":{"created":1700000000001},"agent":"build","model":{"providerID":"p","modelID":"m"}},)"
      R"("parts":[{"id":"prt_0a1b2c3d4e5fQuestionPartAA","sessionID":")" + a + R"(","messageID":")" + question +
      R"(","type":"text","text":"what is it?"}]},)"
      R"({"info":{"id":")" + answer + R"(","sessionID":")" + a +
      R"(","role":"assistant","time":{"created":1700000000002},"parentID":")" + question +
      R"(","modelID":"m","providerID":"p","mode":"build","agent":"build","path":{"cwd":")" + source.string() +
      R"(","root":")" + source.string() +
      R"("},"cost":0,"tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}},)"
      R"("parts":[{"id":"prt_0a1b2c3d4e60AnswerPartAAAA","sessionID":")" + a + R"(","messageID":")" + answer +
      R"(","type":"text","text":"this"}]}]})";
  ASSERT_EQ(import_opencode_session(document, source), std::nullopt);
  // What a checkpoint of the source stores, and the fork's payload holds.
  const auto stored = read_agent_native_history("opencode", a, source);
  // Two layers: the outer one holds an error if the read failed, the inner one is empty if there
  // was no conversation. Both must be there before `**stored` is used below.
  ASSERT_TRUE(stored && *stored) << (stored ? "no export" : stored.error());

  terminal::PtyManager ptys;
  // The callbacks take the place of the application: no shim or tool folders, the fork's id `b` as
  // the CLI session whatever is asked for, and the source's export as the stored history.
  AgentStartContext context;
  context.ptys = &ptys;
  context.shim_dir = [] { return std::optional<fs::path>{}; };
  context.tool_dirs = [] { return std::vector<fs::path>{}; };
  context.cli_session_id = [&](std::string_view, std::string_view) { return std::optional<std::string>{b}; };
  context.opencode_history = [&](std::string_view, std::string_view) { return std::optional<std::string>{**stored}; };
  PtySpawnArgs start;
  start.session_id = "0123456789abc";
  // The command does nothing, since the case is about what happens to the conversation before the
  // agent runs.
  start.command = "/bin/true";
  start.cwd = fork.string();
  start.agent_type = "opencode";
  const auto started = spawn_session_pty(context, start);
  // Comes before the assertion, which leaves the test on failure; the terminals are ended either
  // way.
  ptys.shutdown_all();
  ASSERT_TRUE(started) << started.error().text();

  ASSERT_TRUE(opencode_session_exists(b));
  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a lambda
  // that returns one.
  const auto exported = [](const std::string& id) {
    const auto run = run_opencode_cli({"export", id}, std::nullopt);
    EXPECT_TRUE(run.output) << run.error;
    auto parsed = json::parse(run.output ? run.output->stdout_text : "");
    EXPECT_TRUE(parsed) << id;
    return parsed.value_or(json::Value{});
  };
  // The ids and texts of an export laid out as flat lists, so that a whole conversation can be
  // compared in one step.
  struct Seen {
    std::string directory;
    std::vector<std::string> texts, message_ids, sessions, part_messages, parents;
  };
  const auto seen = [](const json::Value& doc) {
    Seen out;
    out.directory = doc.find("info")->find("directory")->as_string();
    for (const auto& message : doc.find("messages")->as_array()) {
      const json::Value* info = message.find("info");
      out.message_ids.push_back(info->find("id")->as_string());
      out.sessions.push_back(info->find("sessionID")->as_string());
      // A question has no parent, so `parents` ends up with one entry for this conversation, from
      // the answer.
      if (const json::Value* parent = info->find("parentID")) out.parents.push_back(parent->as_string());
      for (const auto& part : message.find("parts")->as_array()) {
        out.texts.push_back(part.find("text")->as_string());
        out.sessions.push_back(part.find("sessionID")->as_string());
        out.part_messages.push_back(part.find("messageID")->as_string());
      }
    }
    return out;
  };
  const Seen forked = seen(exported(b));
  EXPECT_EQ(forked.directory, fork.string());
  EXPECT_EQ(forked.texts, (std::vector<std::string>{"what is it?", "this"}));
  // Four entries: two messages and one part in each, and all of them must carry the fork's id.
  EXPECT_EQ(forked.sessions, std::vector<std::string>(4, b));
  ASSERT_EQ(forked.message_ids.size(), 2u);
  // With one part per message, the two lists must match entry by entry.
  EXPECT_EQ(forked.part_messages, forked.message_ids);
  EXPECT_EQ(forked.parents, std::vector<std::string>{forked.message_ids[0]}) << "the answer names its question";
  EXPECT_NE(forked.message_ids[0], question);
  EXPECT_TRUE(forked.message_ids[0] < forked.message_ids[1]) << "in their order";

  // The source is exported after the fork was made, so a start that had moved or renamed it would
  // show here.
  const Seen kept = seen(exported(a));
  EXPECT_EQ(kept.directory, source.string());
  EXPECT_EQ(kept.message_ids, (std::vector<std::string>{question, answer}));
  EXPECT_EQ(kept.sessions, std::vector<std::string>(4, a));
}

}  // namespace
}  // namespace quaverlin::agents
