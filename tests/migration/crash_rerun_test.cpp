// The migration killed at random points and run again: the same ref tips as
// an uninterrupted migration, every commit once, a repository git accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "ids/short_sid.hpp"
#include "legacy_fixture.hpp"
#include "migration_state/state_file_lock.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"

namespace quaverlin::migration::testing {
namespace {

constexpr int kSessions = 4;
constexpr int kCheckpoints = 12;

std::string session_id(int i) { return "5555555" + std::to_string(i) + "-5555-4555-8555-555555555555"; }

void populate(LegacyFixture& f) {
  for (int s = 0; s < kSessions; ++s) {
    const auto id = session_id(s);
    f.add_session({.id = id, .title = "Session " + std::to_string(s), .branch_name = "work/" + std::to_string(s)});
    // Unsaved work in the legacy workspace, replayed into the worktree.
    const auto workspace = f.data / "workspaces" / id;
    std::filesystem::create_directories(workspace);
    std::ofstream(workspace / "unsaved.txt") << "unsaved " << s << "\n";
    for (int c = 0; c < kCheckpoints; ++c) {
      const std::string cp = "s" + std::to_string(s) + "c" + std::to_string(c);
      std::optional<std::string> parent;
      if (c > 0) parent = "s" + std::to_string(s) + "c" + std::to_string(c - 1);
      const std::string ops = "[{\"op\":\"Add\",\"path\":\"f" + std::to_string(c % 5) + ".txt\",\"content\":\"" +
                              base64(cp + "\n") + "\"}]";
      f.add_checkpoint(id, {.id = cp, .parent = parent,
                            .created_at = "2024-06-01T10:" + std::string(c < 10 ? "0" : "") + std::to_string(c) +
                                          ":00+00:00",
                            .operations = ops});
    }
  }
}

// Every session ref but the meta refs, and the payload refs by name only:
// their commits carry the time of their writing. A payload ref is named by
// its checkpoint's commit, so equal names mean the same checkpoints.
std::map<std::string, std::string> tips(const LegacyFixture& f) {
  std::map<std::string, std::string> out;
  for (const auto& [name, id] : f.refs()) {
    if (!name.starts_with("refs/quaverlin/") || name.ends_with("/meta")) continue;
    out[name] = name.find("/payloads/") == std::string::npos ? id : std::string("(payload)");
  }
  return out;
}

// What `git fsck` finds wrong with the bare repository, but the session
// worktrees' HEADs: they name line refs, outside refs/heads, on purpose.
std::vector<std::string> fsck_problems(const LegacyFixture& f) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"--git-dir", f.bare.string(), "fsck", "--strict", "--no-dangling", "--no-progress"};
  auto out = platform::run_process(spec);
  if (!out) return {"cannot run git fsck: " + out.error().text()};
  std::vector<std::string> problems;
  std::istringstream lines(out->stdout_text + out->stderr_text);
  for (std::string line; std::getline(lines, line);) {
    const bool worktree_head = line.find("worktrees/") != std::string::npos &&
                               line.find("/HEAD points to something strange (refs/quaverlin/sessions/") !=
                                   std::string::npos;
    if (!line.empty() && !worktree_head) problems.push_back(line);
  }
  return problems;
}

TEST(MigrateCrash, ARunKilledAtRandomPointsIsCompletedByTheNext) {
  LegacyFixture f;
  populate(f);
  ASSERT_EQ(f.run({"scan"}).status, 0);
  std::mt19937 random(20261219);
  int killed = 0;
  for (int round = 0; round < 10; ++round) {
    platform::ProcessSpec spec;
    spec.program = QUAVERLIN_MIGRATE_BIN;
    spec.args = {"migrate", "--resume"};
    auto child = platform::ChildProcess::spawn(
        spec, {.in = platform::Stdio::null(), .out = platform::Stdio::null(), .err = platform::Stdio::null()});
    ASSERT_TRUE(child) << child.error().text();
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60'000)(random)));
    child->signal(SIGKILL);
    auto status = child->wait();
    ASSERT_TRUE(status);
    if (!status->success()) ++killed;
  }
  EXPECT_GT(killed, 0);
  const auto rerun = f.run({"migrate", "--resume"});
  ASSERT_EQ(rerun.status, 0) << rerun.err << rerun.out;
  EXPECT_EQ(rerun.out.find("  failed"), std::string::npos) << rerun.out;
  EXPECT_EQ(fsck_problems(f), std::vector<std::string>{});
  // What the killed runs left in their scratch folders went with the rerun.
  EXPECT_FALSE(std::filesystem::exists(f.home / ".migration-scratch"));
  const auto after_crashes = tips(f);
  for (int s = 0; s < kSessions; ++s) {
    const auto sid = ids::derive_short_sid(session_id(s));
    EXPECT_TRUE(f.refs().contains("refs/quaverlin/sessions/" + sid + "/meta")) << s;
    auto rows = f.db.pool->fetch_optional(
        "SELECT (SELECT COUNT(*) FROM migration_undo WHERE short_sid = ?1) * 10 + "
        "(SELECT COUNT(*) FROM sessions_v2 WHERE id = ?1) AS n",
        {sid}, [](db::Row& r) { return r.int64("n"); });
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ(**rows, 71) << "five row snapshots, the line tips, the worktree's record and one v2 row for session " << s;
  }
  // Every checkpoint became exactly one commit, with one payload.
  std::size_t payloads = 0;
  for (const auto& [name, id] : after_crashes) payloads += name.find("/payloads/") != std::string::npos ? 1 : 0;
  EXPECT_EQ(payloads, static_cast<std::size_t>(kSessions * kCheckpoints));
  const auto messages = f.git({"log", "--all", "--format=%B"});
  for (int s = 0; s < kSessions; ++s) {
    for (int c = 0; c < kCheckpoints; ++c) {
      const std::string trailer =
          "Quaverlin-Migrated-From-Checkpoint: s" + std::to_string(s) + "c" + std::to_string(c) + "\n";
      std::size_t count = 0;
      for (auto at = messages.find(trailer); at != std::string::npos; at = messages.find(trailer, at + 1)) ++count;
      EXPECT_EQ(count, 1u) << trailer;
    }
  }
  // An uninterrupted migration of the same rows ends at the same tips.
  const auto undone = f.run({"undo", "--resume"});
  ASSERT_EQ(undone.status, 0) << undone.err << undone.out;
  EXPECT_TRUE(tips(f).empty()) << "what the undo said: " << undone.out << undone.err;
  // The worktrees that killed runs made went with the undo too.
  for (int s = 0; s < kSessions; ++s) {
    EXPECT_FALSE(std::filesystem::exists(f.home / "w" / ids::derive_short_sid(session_id(s)))) << s;
  }
  ASSERT_EQ(f.run({"migrate", "--resume"}).status, 0);
  EXPECT_EQ(tips(f), after_crashes);
}

// The data folder's files but the database's own, whose bytes change with
// every write. Those are not even opened: closing a descriptor of the
// database's shared-memory file would drop this process's SQLite locks on it.
std::string data_files(const LegacyFixture& f) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f.data)) {
    if (entry.path().filename().string().starts_with("quaverlin.db")) continue;
    std::string line = std::filesystem::relative(entry.path(), f.data).string();
    if (entry.is_regular_file() && !entry.is_symlink()) {
      std::ifstream in(entry.path(), std::ios::binary);
      line += " = " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    entries.push_back(std::move(line));
  }
  std::sort(entries.begin(), entries.end());
  std::string digest;
  for (const auto& line : entries) digest += line + "\n";
  return digest;
}

TEST(MigrateCrash, AnUndoKilledAtRandomPointsIsCompletedByTheNext) {
  LegacyFixture f;
  populate(f);
  const auto rows = sorted_lines(f.dump());
  const auto refs = f.refs();
  const auto files = data_files(f);
  std::mt19937 random(20261227);
  for (int round = 0; round < 6; ++round) {
    const auto migrated = f.run({"migrate"});
    ASSERT_EQ(migrated.status, 0) << "round " << round << "\n" << migrated.err << migrated.out;
    platform::ProcessSpec spec;
    spec.program = QUAVERLIN_MIGRATE_BIN;
    spec.args = {"undo"};
    auto child = platform::ChildProcess::spawn(
        spec, {.in = platform::Stdio::null(), .out = platform::Stdio::null(), .err = platform::Stdio::null()});
    ASSERT_TRUE(child) << child.error().text();
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40'000)(random)));
    child->signal(SIGKILL);
    ASSERT_TRUE(child->wait());
    const auto rerun = f.run({"undo"});
    ASSERT_EQ(rerun.status, 0) << rerun.err << rerun.out;
    EXPECT_EQ(rerun.out.find("== Errors =="), std::string::npos) << rerun.out;
    EXPECT_TRUE(sorted_lines(f.dump()) == rows) << "round " << round << ": the rows differ from before the migration";
    EXPECT_EQ(f.refs(), refs) << "round " << round;
    EXPECT_EQ(data_files(f), files) << "round " << round;
    for (int s = 0; s < kSessions; ++s) {
      EXPECT_FALSE(std::filesystem::exists(f.home / "w" / ids::derive_short_sid(session_id(s)))) << round << " " << s;
    }
  }
}

// An undo deletes the refs of every session before it puts their rows back:
// one killed in between leaves sessions with no ref left to be found by,
// whose rows the next undo must still put back, as for every session there.
TEST(MigrateCrash, AnUndoKilledAfterItDeletedASessionsRefsPutsItsRowsBackOnTheNext) {
  struct Case {
    const char* name;
    int sessions_without_refs;
  };
  for (const Case& c : {Case{"one session's refs gone", 1}, Case{"every session's refs gone", kSessions}}) {
    SCOPED_TRACE(c.name);
    LegacyFixture f;
    populate(f);
    const auto rows = sorted_lines(f.dump());
    const auto refs = f.refs();
    ASSERT_EQ(f.run({"migrate"}).status, 0);
    for (int s = 0; s < c.sessions_without_refs; ++s) {
      // Its lines, checkpoints and meta, its work in progress and whatever else names it.
      const std::string sid = ids::derive_short_sid(session_id(s));
      for (const auto& [name, id] : f.refs()) {
        if (name.starts_with("refs/quaverlin/") && name.find("/" + sid) != std::string::npos) {
          f.git({"update-ref", "-d", name});
        }
      }
    }
    const auto rerun = f.run({"undo"});
    ASSERT_EQ(rerun.status, 0) << rerun.err << rerun.out;
    EXPECT_EQ(rerun.out.find("== Errors =="), std::string::npos) << rerun.out;
    EXPECT_TRUE(sorted_lines(f.dump()) == rows) << "the rows differ from before the migration\n" << rerun.out << rerun.err;
    EXPECT_EQ(f.refs(), refs);
    for (int s = 0; s < kSessions; ++s) {
      EXPECT_FALSE(std::filesystem::exists(f.home / "w" / ids::derive_short_sid(session_id(s)))) << s;
    }
  }
}

TEST(MigrateCrash, ARefLockThatAKilledRunLeftIsClearedAndASecondRunIsRefused) {
  LegacyFixture f;
  populate(f);
  ASSERT_EQ(f.run({"scan"}).status, 0);
  // A run killed while it wrote the first session's line ref left its lock.
  const auto sid = ids::derive_short_sid(session_id(0));
  const auto lock = f.bare / "refs" / "quaverlin" / "sessions" / sid / "lines" /
                    (ids::derive_short_sid("s0c" + std::to_string(kCheckpoints - 1)) + ".lock");
  std::filesystem::create_directories(lock.parent_path());
  std::ofstream(lock) << "0000000000000000000000000000000000000000\n";
  std::filesystem::last_write_time(lock, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(5));
  {
    auto held = migration_state::RunLock::try_acquire(f.home);
    ASSERT_TRUE(held);
    const auto refused = f.run({"migrate", "--resume"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("another migration run is in progress"), std::string::npos) << refused.err;
  }
  const auto run = f.run({"migrate", "--resume", "--verbose"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("  migrated " + session_id(0) + " " + std::to_string(kCheckpoints) + " cps materialized"),
            std::string::npos)
      << run.out;
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// An undo killed while it deleted a session's meta ref left that ref's lock:
// the next undo clears it and deletes the ref.
TEST(MigrateCrash, ARefLockThatAKilledUndoLeftIsClearedByTheNext) {
  LegacyFixture f;
  populate(f);
  const auto refs = f.refs();
  ASSERT_EQ(f.run({"migrate"}).status, 0);
  const auto sid = ids::derive_short_sid(session_id(0));
  const auto lock = f.bare / "refs" / "quaverlin" / "sessions" / sid / "meta.lock";
  ASSERT_TRUE(f.refs().contains("refs/quaverlin/sessions/" + sid + "/meta"));
  std::ofstream(lock) << "0000000000000000000000000000000000000000\n";
  std::filesystem::last_write_time(lock, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(5));
  const auto undo = f.run({"undo"});
  ASSERT_EQ(undo.status, 0) << undo.err << undo.out;
  EXPECT_EQ(undo.out.find("== Errors =="), std::string::npos) << undo.out;
  EXPECT_EQ(f.refs(), refs);
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// A session's ref folder that is a link out of the repository: the lock
// file found through it is someone else's, and stays as it is.
TEST(MigrateCrash, ALockReachedThroughALinkedFolderIsLeftAsItIs) {
  LegacyFixture f;
  populate(f);
  ASSERT_EQ(f.run({"migrate"}).status, 0);
  const auto sid = ids::derive_short_sid(session_id(0));
  const auto folder = f.bare / "refs" / "quaverlin" / "sessions" / sid;
  const auto elsewhere = f.data / "elsewhere";
  std::filesystem::rename(folder, elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, folder);
  const auto lock = elsewhere / "meta.lock";
  std::ofstream(lock) << "someone else's\n";
  std::filesystem::last_write_time(lock, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(5));
  f.run({"undo"});
  ASSERT_TRUE(std::filesystem::exists(lock));
  std::ifstream in(lock);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's\n");
}

}  // namespace
}  // namespace quaverlin::migration::testing
