// Commits a teammate pushed to the session's branch, imported into the
// session the worktree is on.
#include "substrate/publish/external_commits.hpp"

#include <gtest/gtest.h>

#include "environment/credentials.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;

// The imported files go in before the line moves. A line that cannot move
// then (a stale lock on it) puts the files back; a process killed while they
// are written leaves the line at the published tip, so the disk reads as the
// teammate's changes on it, never as the teammate's work undone.
TEST(ExternalImport, TheWorktreeTakesTheImportBeforeItsLineMoves) {
  SubstrateProject project;
  const std::string sid = project.create_session("e1e1e1e1-0000-4000-8000-000000000000");
  const fs::path wt = project.worktree(sid);
  const std::string published = project.save_checkpoint(sid, "mine");
  const auto tokens = environment::account_token(std::nullopt);
  ASSERT_TRUE(publish::publish_session_line(project.bare, sid, "feature/ext", tokens, false));
  auto outside = RepoBuilder::clone(project.origin.string(), project.temp / "outside");
  outside.checkout("feature/ext");
  outside.write("a.txt", "theirs");
  const std::string theirs = outside.commit_file("big.txt", std::string(64 * 1024, 'b'), "a big file");
  outside.git({"push", "-q", "origin", "feature/ext"});
  const std::string line = line_ref_name(sid, sid);
  const fs::path lock = project.bare / (line + ".lock");
  write_file(lock, "");
  ASSERT_FALSE(publish::import_external_commits(project.bare, project.home, sid, "feature/ext", tokens));
  EXPECT_EQ(read_file(wt / "a.txt"), "mine");
  EXPECT_FALSE(fs::exists(wt / "big.txt"));
  fs::remove(lock);

  // Origin took the import above: it is put back as the teammate left it.
  run_git(project.origin, {"update-ref", "refs/heads/feature/ext", theirs});
  run_git(project.origin, {"update-ref", line, published});
  run_git(project.origin, {"update-ref", published_ref_name(sid), published});
  ASSERT_TRUE(killed_while_writing(wt / "big.txt", [&] {
    (void)publish::import_external_commits(project.bare, project.home, sid, "feature/ext", tokens);
  }));
  EXPECT_EQ(project.git({"rev-parse", line}), published + "\n");
}

// A worktree whose git folder an agent pointed at another session's folder
// is not the import's to write: the forced checkout would replace that
// folder's files and delete its untracked ones. The import is refused
// before anything moves.
TEST(ExternalImport, RefusesAWorktreeRegisteredElsewhere) {
  SubstrateProject project;
  const std::string sid = project.create_session("e2e2e2e2-0000-4000-8000-000000000000");
  const std::string other = project.create_session("e3e3e3e3-0000-4000-8000-000000000000");
  const std::string published = project.save_checkpoint(sid, "mine");
  const auto tokens = environment::account_token(std::nullopt);
  ASSERT_TRUE(publish::publish_session_line(project.bare, sid, "feature/ext", tokens, false));
  auto outside = RepoBuilder::clone(project.origin.string(), project.temp / "outside");
  outside.checkout("feature/ext");
  const std::string theirs = outside.commit_file("theirs.txt", "theirs\n", "a teammate's file");
  outside.git({"push", "-q", "origin", "feature/ext"});
  const fs::path elsewhere = project.worktree(other);
  write_file(elsewhere / "draft.txt", "the other session's draft");
  project.register_worktree_at(sid, other);

  auto refused = publish::import_external_commits(project.bare, project.home, sid, "feature/ext", tokens);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("is registered for"), std::string::npos) << refused.error().message;
  EXPECT_EQ(read_file(elsewhere / "draft.txt"), "the other session's draft");
  EXPECT_FALSE(fs::exists(elsewhere / "theirs.txt"));
  EXPECT_EQ(project.git({"rev-parse", line_ref_name(sid, sid)}), published + "\n");
  EXPECT_EQ(run_git(project.origin, {"rev-parse", "refs/heads/feature/ext"}), theirs + "\n");
  EXPECT_EQ(project.git({"for-each-ref", "--format=%(refname)", session_ref_prefix(sid) + "payloads/"}),
            payload_ref_name(sid, published) + "\n");
}

}  // namespace
}  // namespace quaverlin::substrate::testing
