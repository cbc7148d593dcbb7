// The workspace replay's writes (whole or not at all, with the file's
// executable bit, whatever the file's name or size), names as long as a
// folder takes in deltas and workspaces, the undo of a session used since
// the migration, and the scan keeping the user's acceptance of a skip.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "db/forge_tokens.hpp"
#include "environment/repository.hpp"
#include "environment/worktree_entry.hpp"
#include "files/fresh_file.hpp"
#include "files/read_file.hpp"
#include "ids/short_sid.hpp"
#include "legacy_fixture.hpp"
#include "migration/artifacts.hpp"
#include "migration/workspace_replay.hpp"
#include "startup_migration/migration_state_file.hpp"
#include "support/git_http_server.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::migration::testing {
namespace {

namespace fs = std::filesystem;
using quaverlin::testing::RepoBuilder;
using quaverlin::testing::TempDir;

// Ids as the legacy database and the legacy workspaces folder have them. Refs and worktree folders
// carry sid() of the id instead, so a test that mixes the two forms looks in the wrong place.
constexpr const char* kPure = "b1111111-1111-4111-8111-111111111111";
constexpr const char* kTopic = "b3333333-3333-4333-8333-333333333333";

std::string sid(const char* id) { return ids::derive_short_sid(id); }

// The stream is a temporary, closed at the end of its statement, so the bytes are in the file
// before its mode is set. Setting the mode explicitly makes it independent of the umask and
// replaces the mode of a file that was there before. Parent folders are not made: in a missing
// folder fs::permissions throws.
void write_text(const fs::path& path, std::string_view text, fs::perms mode = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// A missing or unreadable file gives a text no test writes, so a comparison fails and shows why.
std::string read_text(const fs::path& path) { return files::read_file(path).value_or("<unreadable>"); }

bool executable(const fs::path& path) {
  return (fs::symlink_status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// A checkout with an executable file and a plain one.
struct Checkout {
  // Must stay the first member: the two paths below are built from it.
  TempDir dir;
  fs::path legacy = dir / "legacy";
  fs::path worktree = dir / "worktree";
  Checkout() {
    auto repo = RepoBuilder::init(worktree);
    write_text(worktree / "run.sh", "echo old\n", fs::perms(0755));
    write_text(worktree / "tool.sh", "echo tool\n");
    write_text(worktree / "big.txt", "small\n");
    repo.commit("checkout");
    fs::create_directories(legacy);
  }
  // Opens the repository anew on each call, so a test can replay twice over the same checkout. The
  // result is the number of files the replay changed, 0 when the worktree already matches.
  Result<std::uint64_t> replay() {
    auto repo = environment::open_repository(worktree);
    EXPECT_TRUE(repo);
    return replay_workspace_files(legacy, worktree, repo->get());
  }
};

TEST(WorkspaceReplay, CarriesTheExecutableBitAndCountsItAsAChange) {
  Checkout c;
  write_text(c.legacy / "run.sh", "echo changed\n", fs::perms(0755));  // changed, still executable
  write_text(c.legacy / "tool.sh", "echo tool\n", fs::perms(0755));    // the same bytes, made executable
  write_text(c.legacy / "big.txt", "small\n");
  auto replayed = c.replay();
  ASSERT_TRUE(replayed) << replayed.error().text();
  // run.sh counts for its bytes and tool.sh for its mode alone; big.txt is the same in both
  // folders and does not count.
  EXPECT_EQ(*replayed, 2u);
  EXPECT_EQ(read_text(c.worktree / "run.sh"), "echo changed\n");
  for (const char* name : {"run.sh", "tool.sh"}) EXPECT_TRUE(executable(c.worktree / name)) << name;
  EXPECT_FALSE(executable(c.worktree / "big.txt"));
  // The worktree comes first here and the legacy folder second, the reverse of
  // replay_workspace_files; both are paths, so the compiler does not catch a swap.
  auto as_migrated = worktree_as_migrated(c.worktree, c.legacy);
  ASSERT_TRUE(as_migrated) << as_migrated.error().text();
  EXPECT_TRUE(*as_migrated);
  // A mode changed since the replay is the user's.
  fs::permissions(c.worktree / "run.sh", fs::perms(0644));
  // The fallback is the answer the test does not want, so an error fails it as well.
  EXPECT_EQ(worktree_as_migrated(c.worktree, c.legacy).value_or(true), false);
}

TEST(WorkspaceReplay, AWriteThatFailsLeavesTheFileAsItWasAndTheRetryWritesItWhole) {
  Checkout c;
  // run.sh and tool.sh match the checkout in bytes and mode, which leaves big.txt as the one file
  // the replay has to write.
  write_text(c.legacy / "run.sh", "echo old\n", fs::perms(0755));
  write_text(c.legacy / "tool.sh", "echo tool\n");
  // 262144 bytes, 64 times the limit of 4096 set below. The legacy copy has to be written before
  // that limit holds, or this setup would fail in place of the replay.
  const std::string big(256 * 1024, 'x');
  write_text(c.legacy / "big.txt", big);
  // Files may grow to 4 KiB only: the write of big.txt fails midway.
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
  // error that the replay can return.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Copied from the old limits so that only the soft one changes; with the hard limit left as it
  // was, the soft one can be raised again afterwards.
  struct rlimit small = was;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // No assertion may stand between this call and the two restoring calls: a failed ASSERT returns
  // from the test and would leave the small limit on every later test in the process.
  auto failed = c.replay();
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(read_text(c.worktree / "big.txt"), "small\n");
  // The folder's exact contents are compared, so a partly written temporary file left under any
  // name fails the test.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(c.worktree)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{".git", "big.txt", "run.sh", "tool.sh"}));
  auto retried = c.replay();
  ASSERT_TRUE(retried) << retried.error().text();
  const auto whole = read_text(c.worktree / "big.txt");
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not 256 KiB of text.
  EXPECT_TRUE(whole == big) << whole.size() << " of " << big.size() << " bytes";
}

TEST(WorkspaceReplay, RemovesWhatAKilledWriteLeftAndKeepsTheUsersFiles) {
  Checkout c;
  write_text(c.legacy / "run.sh", "echo old\n", fs::perms(0755));
  write_text(c.legacy / "tool.sh", "echo tool\n");
  write_text(c.legacy / "big.txt", "small\n");
  // The child exists only to yield a process id that has ended. It leaves by _exit, which skips
  // the exit handlers and the flushing of buffers it shares in copy with the test.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Until it is waited for, an ended child still holds its process id and would look alive to a
  // check by id.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // The owner's process id is part of the name: for child 4321 this is .quaverlin-tmp-4321-3. The
  // replay removes this one and keeps the one named for the running process, which may still be
  // writing it.
  const auto left = ".quaverlin-tmp-" + std::to_string(child) + "-3";  // of a process that ended
  const auto under_way = files::temporary_entry_name();        // of this one
  for (const auto& name : {left, under_way, std::string("mine.txt")}) write_text(c.worktree / name, "bytes\n");
  auto replayed = c.replay();
  ASSERT_TRUE(replayed) << replayed.error().text();
  // Removing a leftover is not a change to the workspace's files, so it does not count.
  EXPECT_EQ(*replayed, 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(c.worktree / left)));
  EXPECT_TRUE(fs::exists(c.worktree / under_way));
  EXPECT_TRUE(fs::exists(c.worktree / "mine.txt"));
}

// 85 characters of 3 bytes each: 255 bytes, the longest name most file
// systems take.
std::string longest_name() {
  std::string name;
  for (int i = 0; i < 85; ++i) name += "\xe6\x96\x87";
  return name;
}

// A file named as long as a folder takes, in a checkpoint's delta, in a
// work-in-progress row's, or in the legacy workspace (changed there, or
// new), converts under its own name.
TEST(MigrateReplay, NamesAsLongAsAFolderTakesConvert) {
  const auto name = longest_name();
  enum class Where { checkpoint, work_in_progress, workspace };
  const std::vector<std::pair<Where, std::string>> cases = {
      {Where::checkpoint, "checkpoint"}, {Where::work_in_progress, "work in progress"}, {Where::workspace, "workspace"}};
  // A lambda returning void, so a failed ASSERT ends its own case and the remaining cases still
  // run. Each case builds a fresh fixture and puts the long name in one place, with short names
  // elsewhere.
  const auto check = [&](Where where, const std::string& label) {
    LegacyFixture f;
    const auto in_c1 = where == Where::checkpoint ? name : std::string("one.txt");
    // The limit is on one name, not on the path: under sub/ the long name still has its full 255
    // bytes.
    const auto in_w1 = "sub/" + (where == Where::work_in_progress ? name : std::string("two.txt"));
    f.add_session({.id = kPure, .title = "Long names", .branch_name = "feature/long", .current_checkpoint_id = "c1"});
    f.add_checkpoint(kPure, {.id = "c1", .operations = "[" + add_op(in_c1, "in c1\n") + "]"});
    f.add_checkpoint(kPure, {.id = "w1", .parent = "c1", .kind = "auto_update", .created_at = "2024-05-01T11:00:00+00:00",
                             .operations = "[" + add_op(in_w1, "in the wip\n") + "]"});
    const auto workspace = f.data / "workspaces" / kPure;
    const auto added = fs::path("new") / (where == Where::workspace ? std::string(255, 'n') : std::string("n.txt"));
    fs::create_directories(workspace / "new");
    // The file is in c1 with other text. The commit must keep "in c1" while the worktree gets the
    // edit, which the checks below read separately. In the checkpoint case this is also the long
    // name changed in the workspace.
    write_text(workspace / in_c1, "edited in the workspace\n");
    write_text(workspace / added, "new\n");
    const auto run = f.run({"migrate"});
    ASSERT_EQ(run.status, 0) << label << run.err << run.out;
    const auto state = state_text(f);
    EXPECT_NE(state.find("\"status\": \"migrated\""), std::string::npos) << label << state;
    const auto refs = f.refs();
    const auto line = "refs/quaverlin/sessions/" + sid(kPure) + "/lines/" + ids::derive_short_sid("c1");
    const auto wip = "refs/quaverlin/wip/" + sid(kPure) + "/" + ids::derive_short_sid("w1");
    // Checked first because at() throws on a missing ref, which would end the whole test and not
    // just this case.
    ASSERT_TRUE(refs.contains(line) && refs.contains(wip)) << label;
    EXPECT_EQ(f.git({"show", refs.at(line) + ":" + in_c1}), "in c1\n") << label;
    EXPECT_EQ(f.git({"show", refs.at(wip) + ":" + in_w1}), "in the wip\n") << label;
    const auto worktree = f.home / "w" / sid(kPure);
    EXPECT_EQ(read_text(worktree / in_c1), "edited in the workspace\n") << label;
    EXPECT_EQ(read_text(worktree / added), "new\n") << label;
  };
  for (const auto& [where, label] : cases) check(where, label);
}

// Both files hold the same bytes, compared in blocks.
bool same_bytes(const fs::path& a, const fs::path& b) {
  // Reads 1 MiB at a time. Two files of 2.5 MiB take three rounds; the last gets half a block from
  // each and sets end of file on both, so the loop stops and the answer is true. Different lengths
  // show as different counts. A file that cannot be opened never reaches its end, so the answer is
  // false.
  std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
  std::string x(1 << 20, '\0'), y(1 << 20, '\0');
  while (left && right) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (left.gcount() != right.gcount() || x.compare(0, left.gcount(), y, 0, right.gcount()) != 0) return false;
  }
  return left.eof() && right.eof();
}

// A workspace file larger than any record the migration reads is the
// user's (a data file, an image): copied whole, and found the same again.
// Sparse, so that it takes next to no disk.
TEST(MigrateReplay, AWorkspaceFileOfAnySizeIsCopiedWhole) {
  LegacyFixture f;
  f.add_session({.id = kPure, .title = "Big", .branch_name = "feature/big", .current_checkpoint_id = "c1"});
  f.add_checkpoint(kPure, {.id = "c1", .operations = "[" + add_op("one.txt", "one\n") + "]"});
  const auto workspace = f.data / "workspaces" / kPure;
  fs::create_directories(workspace / "data");
  write_text(workspace / "one.txt", "one\n");
  const auto big = workspace / "data" / "big.bin";
  // One byte past the record limit, the smallest size that a limit wrongly applied to workspace
  // files would refuse.
  const auto size = static_cast<off_t>(kMaxArtifactBytes) + 1;
  {
    std::ofstream(big, std::ios::binary) << "head";
    // Lengthens the closed file with a hole that reads as zeros.
    ASSERT_EQ(::truncate(big.c_str(), size), 0);
    // Opened for reading and writing because opening for output alone would cut the file back to
    // nothing. "tail" fills the last 4 bytes, so a copy that stops early differs at its end.
    std::fstream(big, std::ios::binary | std::ios::in | std::ios::out).seekp(size - 4) << "tail";
  }
  const auto run = f.run({"migrate"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  const auto state = state_text(f);
  EXPECT_NE(state.find("\"status\": \"migrated\""), std::string::npos) << state << run.out;
  const auto worktree = f.home / "w" / sid(kPure);
  std::error_code ec;
  ASSERT_EQ(fs::file_size(worktree / "data" / "big.bin", ec), static_cast<std::uintmax_t>(size)) << ec.message();
  EXPECT_TRUE(same_bytes(big, worktree / "data" / "big.bin"));
  // Replayed again, the copy is found the same, and the worktree as migrated.
  auto again = replay_legacy_workspace(*f.db.pool, kPure, sid(kPure), f.bare, f.home, f.data, std::string("c1"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(worktree_as_migrated(worktree, workspace).value_or(false), true);
}

// One session with two checkpoints in a chain, the second current, and one with none, so that an
// undo can treat the two differently.
void populate(LegacyFixture& f) {
  f.add_session({.id = kPure, .title = "Pure", .branch_name = "feature/pure", .current_checkpoint_id = "c2"});
  f.add_checkpoint(kPure, {.id = "c1", .operations = "[" + add_op("one.txt", "one\n") + "]"});
  f.add_checkpoint(kPure, {.id = "c2", .parent = "c1", .created_at = "2024-05-01T11:00:00+00:00",
                           .operations = "[" + add_op("two.txt", "two\n") + "]"});
  f.add_session({.id = kTopic, .title = "Topic", .branch_name = "topic"});
}

TEST(MigrateUndo, ASessionWithACheckpointMadeSinceKeepsItsRefs) {
  LegacyFixture f;
  populate(f);
  ASSERT_EQ(f.run({"migrate"}).status, 0);
  // A checkpoint made in the application: the session's line moves on.
  const auto line = "refs/quaverlin/sessions/" + sid(kPure) + "/lines/" + ids::derive_short_sid("c2");
  ASSERT_TRUE(f.refs().contains(line)) << line;
  // git ends the id with a newline, which must not reach update-ref. A text of newlines alone
  // becomes empty, since npos plus 1 is 0.
  auto trim = [](std::string text) { return text.substr(0, text.find_last_not_of('\n') + 1); };
  // The new commit has the same tree as its parent, so only the line's commit id tells that the
  // session was used. The identity is given here because commit-tree needs one and the machine may
  // have none set.
  const auto next = trim(f.git({"-c", "user.name=U", "-c", "user.email=u@example.com", "commit-tree", line + "^{tree}", "-p",
                                 line, "-m", "checkpoint"}));
  f.git({"update-ref", line, next});
  const auto before = f.refs();

  const auto undo = f.run({"undo"});
  ASSERT_EQ(undo.status, 0) << undo.err;
  EXPECT_NE(undo.out.find("  session " + std::string(kPure) + ": line " + line +
                          " holds changes made since the migration; left alone\n"),
            std::string::npos)
      << undo.out;
  // Only the topic session is taken back; the one whose line moved is not counted.
  EXPECT_NE(undo.out.find("  sessions touched    1\n"), std::string::npos) << undo.out;
  const auto after = f.refs();
  for (const auto& [name, id] : before) {
    if (name.find("/" + sid(kPure) + "/") == std::string::npos) continue;
    EXPECT_TRUE(after.contains(name) && after.at(name) == id) << name;
  }
  EXPECT_FALSE(after.contains("refs/quaverlin/sessions/" + sid(kTopic) + "/meta"));
  EXPECT_NE(state_text(f).find("\"status\": \"migrated\""), std::string::npos);
}

// A session migrated with a worktree of the migration's making and its refs
// pushed, to an origin whose server, once armed, writes into that worktree
// when a push reaches it: the user at work while the undo deletes on origin.
struct PushedSession {
  // Declared before the fixture, so it outlives the server the fixture holds, whose callback reads
  // it. The worktree path comes after the fixture because it is built from its home folder.
  std::atomic<bool> armed{false};
  LegacyFixture f;
  fs::path worktree = f.home / "w" / sid(kPure);

  PushedSession() {
    const auto on_request = [this](const quaverlin::testing::HttpRequestRecord& r) {
      // A push talks to git-receive-pack, a fetch does not. The folder must still be there, as
      // write_text cannot make it; once the undo has removed the worktree, the callback writes
      // nothing.
      if (armed && r.target.find("git-receive-pack") != std::string::npos && fs::is_directory(worktree)) {
        write_text(worktree / "edited.txt", "the user's\n");
      }
    };
    f.server = std::make_unique<quaverlin::testing::GitHttpServer>(quaverlin::testing::GitHttpServerOptions{
        .project_root = f.upstream.parent_path(), .before_answer = on_request});
    f.git({"remote", "set-url", "origin", f.server->url("upstream.git")});
    // The port is part of the account's host name and is known only once the server runs, so the
    // account is added after it and before the push that needs its token.
    EXPECT_TRUE(db::insert_forge_token(f.db, {.id = "t1", .hostname = "127.0.0.1:" + std::to_string(f.server->port()),
                                              .forge_type = "github", .token = "forge-secret"}));
    f.add_session({.id = kPure, .title = "Pure", .branch_name = "feature/pure", .current_checkpoint_id = "c1"});
    f.add_checkpoint(kPure, {.id = "c1", .operations = "[" + add_op("one.txt", "one\n") + "]"});
    fs::create_directories(f.data / "workspaces" / kPure);
    write_text(f.data / "workspaces" / kPure / "one.txt", "one, edited before the migration\n");
    const auto migrated = f.run({"migrate", "--push"});
    EXPECT_EQ(migrated.status, 0) << migrated.err;
    EXPECT_TRUE(fs::is_directory(worktree));
    // Shows that the refs did reach origin, so that finding none there later means the undo
    // deleted them.
    EXPECT_NE(origin_refs().find("refs/quaverlin/sessions/" + sid(kPure) + "/meta"), std::string::npos);
  }
  std::string origin_refs() const {
    return quaverlin::testing::run_git(f.upstream, {"for-each-ref", "--format=%(refname)", "refs/quaverlin/"});
  }
  // 0 while the session is migrated and 1 once its row is put back. A failed query gives -1, which
  // matches neither.
  std::int64_t legacy_rows() const {
    auto n = f.db.pool->fetch_optional("SELECT COUNT(*) AS n FROM sessions WHERE id = ?", {kPure},
                                       [](db::Row& r) { return r.int64("n"); });
    return n && *n ? **n : -1;
  }
};

TEST(MigrateUndo, ASessionIsTakenBackBeforeItsRefsGoSoWorkDuringThePushCannotSplitIt) {
  PushedSession s;
  // Armed only now, as the migration's own push in the constructor must not trigger the edit.
  s.armed = true;
  const auto undo = s.f.run({"undo", "--push"});
  ASSERT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(undo.out.find("== Errors =="), std::string::npos) << undo.out;
  EXPECT_EQ(s.legacy_rows(), 1);
  // Had the push gone first, the callback would have found the worktree and put edited.txt into
  // it.
  EXPECT_FALSE(fs::exists(s.worktree));
  EXPECT_EQ(s.origin_refs(), "");
  EXPECT_FALSE(s.f.refs().contains("refs/quaverlin/sessions/" + sid(kPure) + "/meta"));
  EXPECT_NE(state_text(s.f).find("\"status\": \"pending\""), std::string::npos);
}

TEST(MigrateUndo, ASessionWhoseRowsCannotBePutBackKeepsItsRefsHereAndOnOrigin) {
  PushedSession s;
  // Drops a required field from the saved row, so that putting the session back fails while the
  // rest of the undo log stays as it was.
  ASSERT_TRUE(s.f.db.pool->execute("UPDATE migration_undo SET row_data = json_remove(row_data, '$.agent_config_id') "
                                   "WHERE source_table = 'sessions'",
                                   {}));
  const auto refs = s.f.refs();
  const auto origin = s.origin_refs();
  const auto undo = s.f.run({"undo", "--push"});
  // The command ends with status 0 even though this session failed; the failure shows only in the
  // printed text and in what was left in place.
  ASSERT_EQ(undo.status, 0) << undo.err;
  EXPECT_NE(undo.out.find("  undo SQL restore for session " + std::string(kPure) + " (short_sid " + sid(kPure) +
                          ") failed: undo log sessions row missing required field 'agent_config_id' "
                          "(cannot restore)\n"),
            std::string::npos)
      << undo.out;
  // Names and commit ids are both compared here; for origin only the names are.
  EXPECT_EQ(s.f.refs(), refs);
  EXPECT_EQ(s.origin_refs(), origin);
  EXPECT_EQ(s.legacy_rows(), 0);
  EXPECT_NE(state_text(s.f).find("\"status\": \"migrated\""), std::string::npos);
}

TEST(MigrateScan, ARescanKeepsTheUsersAcceptanceOfASkip) {
  LegacyFixture f;
  populate(f);
  ASSERT_EQ(f.run({"scan"}).status, 0);
  auto state = startup_migration::load_startup_migration_state(f.home);
  ASSERT_TRUE(state && *state);
  // A reference into the loaded state, so the edits below are part of what is saved.
  auto& entry = (*state)->sessions.at(kPure);
  entry.status = "skipped";
  entry.flags.emplace_back(startup_migration::kSkipAcceptedFlag);
  ASSERT_TRUE(startup_migration::save_startup_migration_state(f.home, **state));
  ASSERT_EQ(f.run({"scan"}).status, 0);
  // An error counts as 99 and fails the test. The other session was never accepted, so exactly one
  // entry is expected.
  EXPECT_EQ(startup_migration::count_accepted_migration_entries(f.home).value_or(99), 1u);
}

}  // namespace
}  // namespace quaverlin::migration::testing
