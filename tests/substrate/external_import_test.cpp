// Commits a teammate pushed to the session's branch, imported into the
// session the worktree is on.
#include "substrate/publish/external_commits.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "environment/credentials.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/user_git_config.hpp"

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

// The imported commit's files reach the worktree with the bytes the commit
// holds: the project's line-ending and keyword attributes, and the user's
// own line-ending setting, convert nothing, so the next checkpoint holds
// only what the session changed after the import.
TEST(ExternalImport, TheImportWritesTheCommitsBytes) {
  struct Case {
    const char* name;
    const char* attributes;   // the .gitattributes the teammate commits, or empty
    const char* user_config;  // the user's ~/.gitconfig
    const char* file;
    const char* bytes;
  };
  const Case cases[] = {
      {"line endings by attribute", "*.txt text eol=crlf\n", "", "theirs.txt", "alpha\nbeta\n"},
      {"keyword expansion", "* ident\n", "", "id.c", "/* $Id$ */\n"},
      {"line endings by the user's setting", "", "[core]\n\tautocrlf = true\n", "notes.md", "one\ntwo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quaverlin::testing::UserGitConfig user(c.user_config);
    SubstrateProject project;
    const std::string sid = project.create_session("e5e5e5e5-0000-4000-8000-000000000000");
    const fs::path wt = project.worktree(sid);
    (void)project.save_checkpoint(sid, "mine\n");
    const auto tokens = environment::account_token(std::nullopt);
    ASSERT_TRUE(publish::publish_session_line(project.bare, sid, "feature/ext", tokens, false));
    auto outside = RepoBuilder::clone(project.origin.string(), project.temp / "outside");
    outside.checkout("feature/ext");
    if (*c.attributes != '\0') outside.write(".gitattributes", c.attributes);
    outside.write(c.file, c.bytes);
    outside.commit("a teammate's file");
    outside.git({"push", "-q", "origin", "feature/ext"});
    auto imported = publish::import_external_commits(project.bare, project.home, sid, "feature/ext", tokens);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(read_file(wt / c.file), c.bytes);
    EXPECT_EQ(read_file(wt / "a.txt"), "mine\n");

    write_file(wt / "other.txt", "other\n");
    checkpoint::CheckpointRequest request;
    request.worktree = wt;
    request.session_id = sid;
    request.title = "one edit";
    auto saved = checkpoint::substrate_create_checkpoint(request);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(project.git({"diff-tree", "-r", "--name-only", saved->id + "^", saved->id}), "other.txt\n");
  }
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

// Origin's branch rewritten from outside no longer goes on from the
// publish: what it lists is what a discard drops there (origin's commits the
// publish does not hold, oldest first), never the history both share.
TEST(ExternalImport, ARewrittenBranchListsOnlyTheCommitsADiscardDrops) {
  struct Case {
    const char* name;
    int newer_main;  // commits origin's main gets, that the rewrite is based on
  };
  const Case cases[] = {{"rewritten on the publish's base", 0}, {"rebased onto a newer main", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubstrateProject project;
    const std::string sid = project.create_session("e4e4e4e4-0000-4000-8000-000000000000");
    (void)project.save_checkpoint(sid, "mine");
    const auto tokens = environment::account_token(std::nullopt);
    ASSERT_TRUE(publish::publish_session_line(project.bare, sid, "feature/ext", tokens, false));
    auto outside = RepoBuilder::clone(project.origin.string(), project.temp / "outside");
    std::vector<std::string> dropped;
    for (int i = 0; i < c.newer_main; ++i) {
      dropped.push_back(outside.commit_file("main.txt", std::to_string(i), "main " + std::to_string(i)));
    }
    outside.git({"push", "-q", "origin", "main"});
    outside.git({"checkout", "-q", "-B", "feature/ext", "main"});
    dropped.push_back(outside.commit_file("theirs.txt", "theirs\n", "the teammate's version"));
    outside.git({"push", "-q", "--force", "origin", "feature/ext"});

    auto state = publish::inspect_external_commits(project.bare, sid, "feature/ext", tokens);
    ASSERT_TRUE(state) << state.error().message;
    ASSERT_TRUE(*state);
    std::vector<std::string> listed;
    for (const auto& commit : (*state)->commits) listed.push_back(commit.oid);
    EXPECT_EQ(listed, dropped);
    EXPECT_FALSE((*state)->importable);
    EXPECT_EQ((*state)->import_block_reason,
              "the remote branch is not a straight continuation of the last Quaverlin publish");
  }
}

}  // namespace
}  // namespace quaverlin::substrate::testing
