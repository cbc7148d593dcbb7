// The workspace replay's writes (whole or not at all, with the file's
// executable bit), the undo of a session used since the migration, and the
// scan keeping the user's acceptance of a skip.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "environment/repository.hpp"
#include "files/read_file.hpp"
#include "ids/short_sid.hpp"
#include "legacy_fixture.hpp"
#include "migration/workspace_replay.hpp"
#include "startup_migration/migration_state_file.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::migration::testing {
namespace {

namespace fs = std::filesystem;
using quaverlin::testing::RepoBuilder;
using quaverlin::testing::TempDir;

constexpr const char* kPure = "b1111111-1111-4111-8111-111111111111";
constexpr const char* kTopic = "b3333333-3333-4333-8333-333333333333";

std::string sid(const char* id) { return ids::derive_short_sid(id); }

void write_text(const fs::path& path, std::string_view text, fs::perms mode = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

std::string read_text(const fs::path& path) { return files::read_file(path).value_or("<unreadable>"); }

bool executable(const fs::path& path) {
  return (fs::symlink_status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// A checkout with an executable file and a plain one.
struct Checkout {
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
  EXPECT_EQ(*replayed, 2u);
  EXPECT_EQ(read_text(c.worktree / "run.sh"), "echo changed\n");
  for (const char* name : {"run.sh", "tool.sh"}) EXPECT_TRUE(executable(c.worktree / name)) << name;
  EXPECT_FALSE(executable(c.worktree / "big.txt"));
  auto as_migrated = worktree_as_migrated(c.worktree, c.legacy);
  ASSERT_TRUE(as_migrated) << as_migrated.error().text();
  EXPECT_TRUE(*as_migrated);
  // A mode changed since the replay is the user's.
  fs::permissions(c.worktree / "run.sh", fs::perms(0644));
  EXPECT_EQ(worktree_as_migrated(c.worktree, c.legacy).value_or(true), false);
}

TEST(WorkspaceReplay, AWriteThatFailsLeavesTheFileAsItWasAndTheRetryWritesItWhole) {
  Checkout c;
  write_text(c.legacy / "run.sh", "echo old\n", fs::perms(0755));
  write_text(c.legacy / "tool.sh", "echo tool\n");
  const std::string big(256 * 1024, 'x');
  write_text(c.legacy / "big.txt", big);
  // Files may grow to 4 KiB only: the write of big.txt fails midway.
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = c.replay();
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(read_text(c.worktree / "big.txt"), "small\n");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(c.worktree)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{".git", "big.txt", "run.sh", "tool.sh"}));
  auto retried = c.replay();
  ASSERT_TRUE(retried) << retried.error().text();
  const auto whole = read_text(c.worktree / "big.txt");
  EXPECT_TRUE(whole == big) << whole.size() << " of " << big.size() << " bytes";
}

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
  auto trim = [](std::string text) { return text.substr(0, text.find_last_not_of('\n') + 1); };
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
  EXPECT_NE(undo.out.find("  sessions touched    1\n"), std::string::npos) << undo.out;
  const auto after = f.refs();
  for (const auto& [name, id] : before) {
    if (name.find("/" + sid(kPure) + "/") == std::string::npos) continue;
    EXPECT_TRUE(after.contains(name) && after.at(name) == id) << name;
  }
  EXPECT_FALSE(after.contains("refs/quaverlin/sessions/" + sid(kTopic) + "/meta"));
  EXPECT_NE(state_text(f).find("\"status\": \"migrated\""), std::string::npos);
}

TEST(MigrateScan, ARescanKeepsTheUsersAcceptanceOfASkip) {
  LegacyFixture f;
  populate(f);
  ASSERT_EQ(f.run({"scan"}).status, 0);
  auto state = startup_migration::load_startup_migration_state(f.home);
  ASSERT_TRUE(state && *state);
  auto& entry = (*state)->sessions.at(kPure);
  entry.status = "skipped";
  entry.flags.emplace_back(startup_migration::kSkipAcceptedFlag);
  ASSERT_TRUE(startup_migration::save_startup_migration_state(f.home, **state));
  ASSERT_EQ(f.run({"scan"}).status, 0);
  EXPECT_EQ(startup_migration::count_accepted_migration_entries(f.home).value_or(99), 1u);
}

}  // namespace
}  // namespace quaverlin::migration::testing
