// Forking a session at a moment of its terminal recording over the web
// remote: the new session starts at the source's checkpoint of that moment,
// is registered, announced and carries its fork origin and scrollback.

#include <gtest/gtest.h>

#include <fstream>

#include "db/project_tables.hpp"
#include "projects/config_branch.hpp"
#include "projects/publish_session.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "session_remote_fixture.hpp"
#include "time/clock.hpp"

namespace quaverlin::session_commands::testing {
namespace {

// A captured recording holding `text`, in a file of its own.
std::filesystem::path write_tape(const std::filesystem::path& folder, const std::string& text) {
  // The number keeps every call's file apart, as several saves of one test write into the same
  // folder: the first call gives captured-1.cast, the next captured-2.cast.
  static int counter = 0;
  const auto file = folder / ("captured-" + std::to_string(++counter) + ".cast");
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // tape is complete on disk before its path is handed on.
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

// Builds one request for the remote's list of steps; callers join steps with commas and read the
// first step's answer at index 1. The moment goes in as a bare number of Unix milliseconds, not as
// an offset into the recording.
std::string fork_step(const std::string& id, std::int64_t ms) {
  return SessionRemote::request("fork_session_from_recording_time", R"({"session_id":)" + json_string(id) +
                                                                        R"(,"recording_abs_time_ms":)" +
                                                                        std::to_string(ms) + "}");
}

TEST(SessionFork, StartsAtTheCheckpointOfTheMomentAndIsAnnounced) {
  SessionRemote fx;
  // The id is copied into a string within this statement, because the answers it is read from are
  // temporaries that end with it.
  const std::string source = result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string();
  // Gives the source a known title, from which the fork's expected title "fork of Login" follows.
  fx.run(SessionRemote::request("rename_session", R"({"session_id":)" + json_string(source) + R"(,"title":"Login"})"));
  const auto worktree = fx.worktree_of(source);
  // Writes the text into a.txt and takes a checkpoint as if the time were `now_ms`. The clock is
  // put back before the result is looked at, so a failed save does not leave it pinned for later
  // cases.
  auto save = [&](const std::string& text, std::int64_t now_ms) {
    time::set_now_for_testing(time::from_unix_millis(now_ms));
    std::ofstream(worktree / "a.txt") << text;
    substrate::checkpoint::CheckpointRequest request{worktree, source, text};
    // The same instant as the tape header's timestamp, which counts seconds: 1700000000 * 1000. A
    // checkpoint taken at 1700000010000 is therefore 10 seconds into the recording.
    request.recording_started_at_ms = 1700000000000;
    // The tape lies beside the worktree, not in it, so it does not turn up among the session's own
    // files. The text is pasted into the JSON event as it is, so it must hold no quotes,
    // backslashes or line breaks.
    request.recording = write_tape(worktree.parent_path(), "{\"version\": 2, \"timestamp\": 1700000000}\n[1.0, \"o\", \"" + text + "\"]\n");
    request.scrollback = "scrollback at " + text;
    auto row = substrate::checkpoint::substrate_create_checkpoint(request);
    time::set_now_for_testing(std::nullopt);
    // Throws rather than asserts, since gtest's ASSERT macros return without a value and cannot
    // stand in a lambda that returns an id.
    if (!row) throw std::runtime_error(row.error().display());
    return row->id;
  };
  // Two checkpoints, at 10 and 20 seconds. Only the first one's id is kept, as the fork below must
  // start there.
  const std::string first = save("first", 1700000010000);
  save("second", 1700000020000);

  // The first moment, 15 seconds in, lies between the checkpoints, so the one at 10 seconds
  // applies. The second lies before the recording began, and the last names an unknown session.
  // The answers land at 1 (fork), 2 (drained events), 3 and 4 (errors).
  auto results = fx.run(fork_step(source, 1700000015000) + "," + SessionRemote::drain("sessions:created") + "," +
                        fork_step(source, 1600000000000) + "," + fork_step("nope", 1))
                     .as_array();
  const auto& forked = result_of(results[1]);
  const std::string id = forked.find("id")->as_string();
  EXPECT_NE(id, source);
  EXPECT_EQ(forked.find("title")->as_string(), "fork of Login");
  const auto source_record = fx.manager->get_session_state(source);
  // Checked apart from the comparison below, which an empty branch name would also pass.
  EXPECT_FALSE(forked.find("branch_name")->as_string().empty());
  EXPECT_NE(forked.find("branch_name")->as_string(), source_record->branch_name.value_or(""));
  // The last event is the one that counts, so any session announced before the fork does not
  // disturb the check.
  const auto& created = results[2].as_array().back();
  EXPECT_EQ(created.find("payload")->find("id")->as_string(), id);

  std::ifstream in(fx.worktree_of(id) / "a.txt");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The source's own a.txt holds "second" by now, so "first" can only have come from the
  // checkpoint and not from a copy of the source's present files.
  EXPECT_EQ(content, "first");
  ASSERT_TRUE(fx.manager->get_session_state(id));
  EXPECT_EQ(fx.manager->get_session_state(id)->environment_id, source_record->environment_id);

  auto db = fx.state().db().get();
  // The texts are optional so that a NULL column stays distinct from an empty one. Of the
  // scrollback only its presence is read, through the query's alias `s`.
  struct Origin {
    std::optional<std::string> session, checkpoint, kind;
    bool has_scrollback;
  };
  auto origin = db->pool->fetch_optional(
      "SELECT forked_from_session_id, forked_from_checkpoint_id, fork_kind, terminal_scrollback IS NOT NULL AS s "
      "FROM sessions_v2 WHERE id = ?",
      {id}, [](db::Row& r) {
        return Origin{r.optional_text("forked_from_session_id"), r.optional_text("forked_from_checkpoint_id"),
                      r.optional_text("fork_kind"), r.flag("s")};
      });
  // Two layers are checked before the row is used: the outer one says whether the query worked,
  // the inner one whether a row was found.
  ASSERT_TRUE(origin && *origin);
  EXPECT_EQ((*origin)->session, source);
  EXPECT_EQ((*origin)->checkpoint, first);
  EXPECT_EQ((*origin)->kind, "dvr_continue");
  EXPECT_TRUE((*origin)->has_scrollback);

  // A moment before the first checkpoint is refused; the fork does not fall forward to the
  // earliest one.
  EXPECT_EQ(error_of(results[3]),
            "No substrate commit exists at or before that recording point; the session may have had no commits "
            "captured yet at that moment.");
  EXPECT_EQ(error_of(results[4]), "Not found: Session nope not found");
}

// A fork from the recording is a line of its own: publishing it leaves
// the source's branch on origin where the source published it.
TEST(SessionFork, FromTheRecordingPublishesOnABranchOfItsOwn) {
  SessionRemote fx;
  const std::string source = result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string();
  const auto worktree = fx.worktree_of(source);
  // Takes the folder and session id as arguments, unlike the helper of the case above, because
  // here both the source and its fork are saved. The tape's content is fixed, as this case looks
  // only at branches and files.
  auto save = [&](const std::filesystem::path& folder, const std::string& id, const std::string& text,
                  std::int64_t now_ms) {
    time::set_now_for_testing(time::from_unix_millis(now_ms));
    std::ofstream(folder / "a.txt") << text;
    substrate::checkpoint::CheckpointRequest request{folder, id, text};
    request.recording_started_at_ms = 1700000000000;
    request.recording =
        write_tape(folder.parent_path(), "{\"version\": 2, \"timestamp\": 1700000000}\n[1.0, \"o\", \"x\"]\n");
    auto row = substrate::checkpoint::substrate_create_checkpoint(request);
    time::set_now_for_testing(std::nullopt);
    if (!row) throw std::runtime_error(row.error().display());
  };
  save(worktree, source, "first", 1700000010000);
  save(worktree, source, "second", 1700000020000);
  ASSERT_TRUE(projects::publish_session(fx.state(), source, false, {}));
  const std::string source_branch = fx.manager->get_session_state(source)->branch_name.value_or("");
  // The commit the source's branch has on origin before the fork exists; the fork's publish is
  // measured against it.
  const std::string published = git_out(fx.origin_repo(), {"rev-parse", "refs/heads/" + source_branch});

  const std::string id = result_of(fx.run(fork_step(source, 1700000015000)).as_array()[1]).find("id")->as_string();
  // Gives the fork a change the source never had, at 30 seconds, so that a push to the wrong
  // branch would move the source's branch and show.
  save(fx.worktree_of(id), id, "fork's own", 1700000030000);
  auto pushed = projects::publish_session(fx.state(), id, false, {});
  ASSERT_TRUE(pushed) << pushed.error().display();
  // Comparing commit ids catches a forward move of the branch as well as a rewrite.
  EXPECT_EQ(git_out(fx.origin_repo(), {"rev-parse", "refs/heads/" + source_branch}), published);
  const std::string fork_branch = fx.manager->get_session_state(id)->branch_name.value_or("");
  EXPECT_NE(fork_branch, source_branch);
  // Reads the file out of the fork's branch in origin's repository, which shows that the fork's
  // content arrived there and not merely that a branch was made.
  EXPECT_EQ(git_out(fx.origin_repo(), {"show", "refs/heads/" + fork_branch + ":a.txt"}), "fork's own");
}

// Names the checkpoint by id instead of by time. The id is quoted as any text, so malformed ones
// such as "nope" reach the command too.
std::string checkpoint_fork_step(const std::string& id, const std::string& checkpoint) {
  return SessionRemote::request("fork_session_from_checkpoint", R"({"session_id":)" + json_string(id) +
                                                                    R"(,"checkpoint_id":)" + json_string(checkpoint) + "}");
}

// A checkpoint left on another line by a restore forks as it was (not the
// current line's state at that time), on a branch of the fork's own; an id
// that is none of the session's checkpoints is refused.
TEST(SessionFork, AtACheckpointOfAnotherLineStartsThereOnABranchOfItsOwn) {
  SessionRemote fx;
  const std::string source = result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string();
  const auto worktree = fx.worktree_of(source);
  auto save = [&](const std::string& text) {
    std::ofstream(worktree / "a.txt") << text;
    // Neither a recording nor a pinned clock is needed here, as these forks are chosen by id
    // alone.
    auto row = substrate::checkpoint::substrate_create_checkpoint({worktree, source, text});
    if (!row) throw std::runtime_error(row.error().display());
    return row->id;
  };
  const std::string first = save("first");
  const std::string second = save("second");
  // Going back to the first checkpoint before saving again is what splits the history: the third
  // checkpoint then follows "first", and "second" is left on the other line. Without the restore
  // all three would lie on one line and the case would prove nothing.
  auto restored = fx.run(SessionRemote::request("restore_session_checkpoint", R"({"session_id":)" + json_string(source) +
                                                                                  R"(,"checkpoint_id":)" +
                                                                                  json_string(first) + "}"))
                      .as_array();
  ASSERT_FALSE(restored[1].find("error")) << json::to_string(restored[1]);
  save("third, on a new line");

  // Three kinds of id: a real checkpoint off the current line, a well-formed id of 40 characters
  // that names nothing, and text that is no id. The last two get different errors.
  auto results = fx.run(checkpoint_fork_step(source, second) + "," + checkpoint_fork_step(source, std::string(40, 'a')) +
                        "," + checkpoint_fork_step(source, "nope"))
                     .as_array();
  const auto& forked = result_of(results[1]);
  const std::string id = forked.find("id")->as_string();
  std::ifstream in(fx.worktree_of(id) / "a.txt");
  // The source's file says "third, on a new line" at this point, so "second" shows that the fork
  // took the named checkpoint and not the latest one.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "second");
  const auto source_branch = fx.manager->get_session_state(source)->branch_name.value_or("");
  const auto fork_branch = forked.find("branch_name")->as_string();
  EXPECT_FALSE(fork_branch.empty());
  EXPECT_NE(fork_branch, source_branch);
  EXPECT_EQ(error_of(results[2]), "Not found: Checkpoint not found: " + std::string(40, 'a'));
  EXPECT_NE(error_of(results[3]).find("Not a checkpoint id"), std::string::npos) << error_of(results[3]);
}

// Only a checkpoint the session's timeline lists forks, as only such a one
// restores or drops: a commit of the base branch the session's line stands
// on, or a checkpoint dropped since the timeline was read, is answered as
// no checkpoint (the answer on which the timeline reads itself again), and
// no session is made for it.
TEST(SessionFork, AtACommitThatIsNoneOfTheSessionsCheckpointsIsNotFound) {
  SessionRemote fx;
  const std::string source = result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string();
  const auto worktree = fx.worktree_of(source);
  // Read before the first save, while HEAD is still the commit the session was created on. It is a
  // real commit in the repository, so its refusal below cannot be put down to a missing object.
  const std::string base = git_out(worktree, {"rev-parse", "HEAD"});
  auto save = [&](const std::string& text) {
    std::ofstream(worktree / "a.txt") << text;
    auto row = substrate::checkpoint::substrate_create_checkpoint({worktree, source, text});
    if (!row) throw std::runtime_error(row.error().display());
    return row->id;
  };
  save("first");
  // The newest checkpoint is the one dropped, so "first" stays and the session still has a
  // checkpoint when the forks are refused.
  const std::string second = save("second");
  auto dropped = fx.run(SessionRemote::request("drop_checkpoint_with_cascade", R"({"session_id":)" +
                                                                                   json_string(source) +
                                                                                   R"(,"checkpoint_id":)" +
                                                                                   json_string(second) + "}"))
                     .as_array();
  ASSERT_FALSE(dropped[1].find("error")) << json::to_string(dropped[1]);
  // Counts the rows in the database rather than the manager's sessions, so a row left behind by a
  // refused fork would show even if it was never registered.
  auto sessions = [&] {
    auto db = fx.state().db().get();
    return db->pool
        ->fetch_optional("SELECT COUNT(*) AS n FROM sessions_v2", {}, [](db::Row& r) { return r.int64("n"); })
        .value()
        .value_or(-1);
  };
  // Taken once the source exists, so its row is in both counts and any difference comes from the
  // refused forks.
  const auto before = sessions();

  auto results = fx.run(checkpoint_fork_step(source, base) + "," + checkpoint_fork_step(source, second)).as_array();
  EXPECT_EQ(error_of(results[1]), "Not found: Checkpoint not found: " + base);
  EXPECT_EQ(error_of(results[2]), "Not found: Checkpoint not found: " + second);
  EXPECT_EQ(sessions(), before);
}

// A fork at a checkpoint starts with the staging the user had when it was
// taken, as a restore of the checkpoint gives it back: what was left
// unstaged or added with intent to add stays so, and only what was staged
// is staged.
TEST(SessionFork, AtACheckpointStartsWithTheStagingKeptWithIt) {
  SessionRemote fx;
  const std::string source = result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string();
  const auto worktree = fx.worktree_of(source);
  // One file for each state git tells apart: a tracked file changed but not staged, a new file
  // staged, a new file only announced to the index, and one git does not track.
  std::ofstream(worktree / "README.md") << "changed, not staged\n";
  std::ofstream(worktree / "staged.txt") << "staged\n";
  std::ofstream(worktree / "intended.txt") << "intended\n";
  std::ofstream(worktree / "untracked.txt") << "untracked\n";
  git_out(worktree, {"add", "staged.txt"});
  // With -N the index gets the path but not the content, a state that a plain "add everything" or
  // "unstage everything" in the fork would lose.
  git_out(worktree, {"add", "-N", "intended.txt"});
  auto row = substrate::checkpoint::substrate_create_checkpoint({worktree, source, "partly staged"});
  ASSERT_TRUE(row) << row.error().display();
  // The listing holds mode, blob id and path of each index entry, so equal text means equal staged
  // content. The status below adds how the working files differ from that index; all untracked
  // files are listed singly, whatever git's configuration says.
  const std::string index = git_out(worktree, {"ls-files", "--stage"});
  const std::string status = git_out(worktree, {"status", "--porcelain", "--untracked-files=all"});

  const std::string id = result_of(fx.run(checkpoint_fork_step(source, row->id)).as_array()[1]).find("id")->as_string();
  const auto fork = fx.worktree_of(id);
  // The fork stands on the checkpoint's own commit, not on a copy of it with a new id.
  EXPECT_EQ(git_out(fork, {"rev-parse", "HEAD"}), row->id);
  EXPECT_EQ(git_out(fork, {"ls-files", "--stage"}), index);
  EXPECT_EQ(git_out(fork, {"status", "--porcelain", "--untracked-files=all"}), status);
}

// The fork's set-up is done when the fork answers: the project's stored
// files are in the new worktree, a file the worktree already holds is kept,
// and a stored path that leaves the worktree writes nothing.
TEST(SessionFork, TheNewWorktreeHoldsTheProjectsStoredFilesWhenTheForkAnswers) {
  SessionRemote fx;
  const std::string source = result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string();
  const auto worktree = fx.worktree_of(source);
  // The fork below is chosen by time, so the checkpoint needs a fixed one: saved at 10 seconds,
  // forked at 15.
  time::set_now_for_testing(time::from_unix_millis(1700000010000));
  std::ofstream(worktree / "a.txt") << "first";
  substrate::checkpoint::CheckpointRequest request{worktree, source, "first"};
  request.recording_started_at_ms = 1700000000000;
  request.recording = write_tape(worktree.parent_path(), "{\"version\": 2, \"timestamp\": 1700000000}\n[1.0, \"o\", \"x\"]\n");
  auto row = substrate::checkpoint::substrate_create_checkpoint(request);
  time::set_now_for_testing(std::nullopt);
  ASSERT_TRUE(row) << row.error().display();
  const std::string row_id = row->id;

  auto db = fx.state().db().get();
  // The span only views the bytes of `content`, which lives until the call returns. A failed
  // ASSERT in here leaves this lambda and not the test, but the case is still marked as failed.
  auto store = [&](const std::string& pattern, const std::string& content) {
    auto stored = db::upsert_copy_pattern_file(
        *db, fx.project_id, pattern,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    ASSERT_TRUE(stored) << stored.error().display();
  };
  // Four cases: a file at the top, one whose folders have to be made first, one the commit already
  // supplies, and one whose path climbs out of the worktree.
  store(".env", "SECRET=1\n");
  store("config/local/settings.json", "{}\n");
  store("README.md", "not the committed one\n");
  store("../escaped.txt", "outside\n");
  // The patterns the project's configuration lists: only those are seeded.
  project_config::ProjectConfig config;
  // All four are listed, the last two as well, so that their absence from the fork is owed to the
  // rules for writing and not to a pattern nobody asked for.
  for (const char* pattern : {".env", "config/local/settings.json", "README.md", "../escaped.txt"}) {
    config.copy_patterns.push_back({pattern, false});
  }
  ASSERT_TRUE(projects::save_config_to_branch(fx.bare, config, "Patterns", {}, {}));

  // The files are read straight after this answer, without waiting for background tasks, since a
  // wait would hide a set-up that finishes late.
  auto results = fx.run(fork_step(source, 1700000015000)).as_array();
  const std::string id = result_of(results[1]).find("id")->as_string();
  const auto forked = fx.worktree_of(id);
  // Gives an empty string for a file that is not there, so a missing file fails the comparisons
  // below as wrong content would.
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read(forked / ".env"), "SECRET=1\n");
  EXPECT_EQ(read(forked / "config" / "local" / "settings.json"), "{}\n");
  EXPECT_EQ(read(forked / "README.md"), "hello\n");
  // Seen from the fork's worktree, "../escaped.txt" would land in its parent folder, so that is
  // the place looked at.
  EXPECT_FALSE(std::filesystem::exists(forked.parent_path() / "escaped.txt"));

  // Its transactional state names where it came from, with every key present.
  auto state = fx.run(SessionRemote::request("get_session_transactional_state",
                                             R"({"session_id":)" + json_string(id) + "}"))
                   .as_array();
  const auto& tx = result_of(state[1]);
  // The keys are compared as a list, so a missing key, an extra one or a changed order each fail
  // the case.
  std::vector<std::string> keys;
  for (const auto& entry : tx.as_object()) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "session_id", "publish_anchor_oid", "last_seen_remote_oid", "rewrite_state",
                      "current_checkpoint_id", "last_published_checkpoint_id", "last_publish_commit_message",
                      "upstream_base_tip_oid", "agent_turn_seq", "command_seq", "forked_from_session_id",
                      "forked_from_checkpoint_id", "fork_kind", "pre_base_merge_checkpoint_id", "pre_base_merge_oid",
                      "pre_base_merge_manifests_json"}));
  EXPECT_EQ(tx.find("fork_kind")->as_string(), "dvr_continue");
  EXPECT_EQ(tx.find("forked_from_session_id")->as_string(), source);
  EXPECT_EQ(tx.find("forked_from_checkpoint_id")->as_string(), row_id);
  EXPECT_EQ(tx.find("rewrite_state")->as_string(), "clean");
  // A value that does not apply is sent as null and its key is kept, as the list above demands.
  EXPECT_TRUE(tx.find("pre_base_merge_oid")->is_null());
}

// In a web app's project a fork runs a server of its own: it gets a port and
// an address of its own, as a new session does.
TEST(SessionFork, InAWebAppProjectGetsAPortAndAnAddressOfItsOwn) {
  SessionRemote fx;
  {
    auto db = fx.state().db().get();
    // Set before the source is created, so that both the source and its fork are made in a web
    // app's project.
    ASSERT_TRUE(db::execute_write(*db, "UPDATE projects SET web_app = 1 WHERE id = ?", {fx.project_id}));
  }
  const std::string source = result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string();
  const auto worktree = fx.worktree_of(source);
  std::ofstream(worktree / "a.txt") << "first";
  auto row = substrate::checkpoint::substrate_create_checkpoint({worktree, source, "first"});
  ASSERT_TRUE(row) << row.error().display();
  auto results = fx.run(checkpoint_fork_step(source, row->id)).as_array();
  const std::string id = result_of(results[1]).find("id")->as_string();
  // Reads a session's address and port from its row. A failed query or a missing row gives a pair
  // of empty values, which the assertions below report before anything is dereferenced.
  auto domain = [&](const std::string& session) {
    auto db = fx.state().db().get();
    auto found = db->pool->fetch_optional(
        "SELECT subdomain, assigned_port FROM sessions_v2 WHERE id = ?", {session}, [](db::Row& r) {
          return std::pair(r.optional_text("subdomain"), r.optional_int64("assigned_port"));
        });
    return found && *found ? **found : std::pair<std::optional<std::string>, std::optional<std::int64_t>>{};
  };
  const auto source_domain = domain(source);
  const auto fork_domain = domain(id);
  ASSERT_TRUE(source_domain.first && source_domain.second);
  ASSERT_TRUE(fork_domain.first && fork_domain.second);
  EXPECT_NE(*fork_domain.first, *source_domain.first);
  EXPECT_NE(*fork_domain.second, *source_domain.second);
  // The manager's record in memory must carry the same port as the row.
  EXPECT_EQ(fx.manager->get_session_state(id)->assigned_port, *fork_domain.second);
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
