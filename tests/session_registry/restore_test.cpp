/*
 * Brings soft-deleted sessions back through restore_deleted_session against a real bare
 * repository, database and session manager. Most tests prepare the deleted state by hand, while
 * the review tests run the program's own deletion so that the worktree really goes away. A restore
 * is then checked wherever the session lives: its sessions_v2 row, the manager's memory, the refs
 * and, for a review, the worktree under home. Refusals are held to the opposite, with the row
 * still marked deleted and the manager still without the session.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "db/app_settings.hpp"
#include "db/sessions.hpp"
#include "events/event_emitter.hpp"
#include "records/record.hpp"
#include "session_registry/code_consent.hpp"
#include "session_fixture.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_deletion.hpp"
#include "session_registry/session_restore.hpp"
#include "substrate/ids.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/worktree/materialize.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::session_registry::testing {
namespace {

// Strips only trailing newlines, so ids printed by git compare equal and output with no match
// comes out empty.
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class SessionRestore : public SessionProject {
 protected:
  // A session on `branch`, then soft-deleted with its branch renamed to
  // `stored_branch` (as the deletion leaves it).
  void deleted_session(const std::string& id, const std::string& branch, const std::string& stored_branch) {
    // Only the row is changed: no git branch is made or renamed here. A test that needs the
    // set-aside branch to exist must create it itself.
    CreateSessionRecordRequest r;
    r.session_id = id;
    r.agent_config_id = "cfg-codex";
    r.project_id = project_id_;
    r.project_name = "My App";
    r.branch_name = branch;
    ASSERT_TRUE(create_session_record(*manager_, r));
    // The 'x' only has to be non-null to mark the row deleted. Being no real time, it also shows
    // later whether a refused restore left the column untouched.
    ASSERT_TRUE(db::execute_write(db_, "UPDATE sessions_v2 SET deleted_at = 'x', branch_name = ? WHERE id = ?",
                                  {stored_branch, id}));
    // Creation put the session into the manager too. Unless it is removed, a later lookup would
    // find the old record and prove nothing about the restore.
    manager_->remove_session(id);
  }
  // The column text goes into the SELECT as it stands, so an expression such as a CAST works too,
  // and the alias v gives it one name to read by. Null comes back as nullopt, and so does a
  // missing row, but that also fails the row count check.
  std::optional<std::string> stored(const std::string& column, const std::string& id) {
    auto rows = db_.pool->fetch_all("SELECT " + column + " AS v FROM sessions_v2 WHERE id = ?", {id},
                                    [](db::Row& r) { return r.optional_text("v"); });
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && !rows->empty() ? (*rows)[0] : std::nullopt;
  }
  RestorePlaces places() { return RestorePlaces{bare_, home_}; }
  bool branch_exists(const std::string& name) {
    // The pattern also matches names below it at a slash, so asking for "feature" would say yes
    // when only feature/x exists. Pass the whole branch name.
    return !trimmed(run_git(bare_, {"for-each-ref", "--end-of-options", "refs/heads/" + name})).empty();
  }
};

TEST_F(SessionRestore, BringsBackTheRowBranchRecordAndClearsTheTombstone) {
  const std::string id = "f0000000-0000-4000-8000-000000000001";
  const std::string sid = substrate::short_sid_for(id);
  // Made at main's commit, so the test can later check that the restored branch still points at
  // the same commit.
  run_git(bare_, {"branch", "quaverlin/deleted/3/feature/x", "main"});
  deleted_session(id, "feature/x", "quaverlin/deleted/3/feature/x");
  auto device = db::ensure_device_id(db_);
  ASSERT_TRUE(device);
  ASSERT_TRUE(substrate::lifecycle::write_session_tombstone(bare_, sid, *device, "deleted", false));
  // Confirms the tombstone is there first, otherwise its absence after the restore would mean
  // nothing.
  ASSERT_TRUE(substrate::lifecycle::tombstone_exists(bare_, sid));

  auto app = std::make_shared<events::EventEmitter>();
  // Subscribed before the restore, and the first event received must be the announcement, so an
  // event emitted earlier by the restore itself would fail the test.
  auto receiver = app->bus().subscribe();
  manager_->set_app_handle(app);
  auto restored = restore_deleted_session(*manager_, id, places());
  ASSERT_TRUE(restored) << restored.error().display();
  // Announcing is a separate call that takes the restored record. A caller that leaves it out
  // restores without this step.
  announce_session_restored(*manager_, *restored);

  // The set-aside prefix and its number are dropped: quaverlin/deleted/3/feature/x becomes
  // feature/x.
  EXPECT_EQ(restored->branch_name, "feature/x");
  EXPECT_EQ(restored->status, "ready");
  EXPECT_EQ(stored("deleted_at", id), std::nullopt);
  EXPECT_EQ(stored("branch_name", id), "feature/x");
  EXPECT_TRUE(branch_exists("feature/x"));
  // The branch is moved back, not copied, so the set-aside name must be gone.
  EXPECT_FALSE(branch_exists("quaverlin/deleted/3/feature/x"));
  EXPECT_EQ(trimmed(run_git(bare_, {"rev-parse", "feature/x"})), trimmed(run_git(bare_, {"rev-parse", "main"})));
  ASSERT_TRUE(manager_->get_session_state(id));
  EXPECT_EQ(manager_->get_session_state(id)->branch_name, "feature/x");
  EXPECT_FALSE(substrate::lifecycle::tombstone_exists(bare_, sid));
  auto event = receiver.try_recv();
  ASSERT_TRUE(event.is_event());
  EXPECT_EQ(event.event().event, "sessions:restored");
  // The payload is the whole record as JSON, the same one the restore returned.
  EXPECT_EQ(event.event().payload, records::to_json(*restored));
}

// A session made while another was deleted may be given the deleted one's
// name; the restored one must not take it back (one name, two routes), nor
// come back "running" with nothing started or routed.
TEST_F(SessionRestore, ComesBackUnderAFreeNameWithItsDomainOff) {
  const std::string a = "f2000000-0000-4000-8000-000000000001";
  const std::string b = "f2000000-0000-4000-8000-000000000002";
  CreateSessionRecordRequest r;
  r.session_id = a;
  r.agent_config_id = "cfg-codex";
  r.project_id = project_id_;
  r.project_name = "My App";
  r.branch_name = "feat/login";
  // Both sessions are web apps, as the request is reused for the second one, and their subdomains
  // are what this test sets against each other.
  r.web_app = true;
  ASSERT_TRUE(create_session_record(*manager_, r));
  // Deleted while its domain was on, as a deletion leaves the row.
  ASSERT_TRUE(db::set_session_domain_active(db_, a, true));
  ASSERT_TRUE(db::execute_write(db_, "UPDATE sessions_v2 SET deleted_at = 'x' WHERE id = ?", {a}));
  // With the row marked deleted and the record out of memory, the first session no longer holds
  // its name, so the second may be given it.
  manager_->remove_session(a);
  r.session_id = b;
  // Only the last part of the branch goes into the subdomain: fix/login in "My App" gives
  // login.my-app, and feat/login leads to the same name.
  r.branch_name = "fix/login";
  ASSERT_TRUE(create_session_record(*manager_, r));
  ASSERT_EQ(stored("subdomain", b), "login.my-app");

  auto restored = restore_deleted_session(*manager_, a, places());
  ASSERT_TRUE(restored) << restored.error().display();
  // The name is taken by now, so the restored session gets the next free one with a number added,
  // while the open session keeps its own.
  EXPECT_EQ(stored("subdomain", a), "login-2.my-app");
  EXPECT_EQ(stored("subdomain", b), "login.my-app");
  // The flag is cast to text because the helper reads text columns.
  EXPECT_EQ(stored("CAST(domain_active AS TEXT)", a), "0");
  const auto record = manager_->get_session_state(a);
  ASSERT_TRUE(record);
  // The new name and the switched-off domain must be in the manager's record as well as in the
  // row.
  EXPECT_EQ(record->subdomain, "login-2.my-app");
  EXPECT_FALSE(record->domain_active);
}

// Each refusal must leave the session exactly as it was, so that the user can clear the cause and
// try again.
TEST_F(SessionRestore, RefusalsChangeNothing) {
  const std::string open_id = "f1000000-0000-4000-8000-000000000001";
  CreateSessionRecordRequest open;
  open.session_id = open_id;
  open.agent_config_id = "cfg-codex";
  open.project_id = project_id_;
  open.project_name = "My App";
  open.branch_name = "held";
  ASSERT_TRUE(create_session_record(*manager_, open));
  auto not_deleted = restore_deleted_session(*manager_, open_id, places());
  ASSERT_FALSE(not_deleted);
  // A session that exists but is still open gets the same answer as one that is not found among
  // the deleted.
  EXPECT_EQ(not_deleted.error().text(), "Deleted session not found: " + open_id);

  // The entries are filled in by position, so the order of these fields matters. branch is the
  // name the session is created with, stored_branch the one its row holds when the restore runs.
  struct Case {
    const char* name;
    std::string id;
    std::string branch, stored_branch;
    std::string agent_type;
    std::string message;
  } cases[] = {
      {"branch held by an open session", "f1000000-0000-4000-8000-000000000002", "held", "held", "codex",
       "Cannot restore: branch 'held' is used by another active session"},
      {"agent type unknown", "f1000000-0000-4000-8000-000000000003", "free", "free", " unknown ",
       "Cannot restore session f1000000-0000-4000-8000-000000000003: agent_type is missing or unresolvable."},
      {"restored name taken", "f1000000-0000-4000-8000-000000000004", "taken", "quaverlin/deleted/1/taken", "codex",
       "Cannot restore: a branch named 'taken' already exists"},
  };
  run_git(bare_, {"branch", "taken", "main"});
  // Both names exist in git, so moving the set-aside branch back to "taken" would collide with a
  // branch that belongs to no session here.
  run_git(bare_, {"branch", "quaverlin/deleted/1/taken", "main"});
  for (const auto& c : cases) {
    deleted_session(c.id, c.branch, c.stored_branch);
    // Set after creation because the record gets its agent type there. The padded " unknown " is
    // the one value that must not resolve.
    ASSERT_TRUE(db::execute_write(db_, "UPDATE sessions_v2 SET agent_type = ? WHERE id = ?", {c.agent_type, c.id}));
    auto result = restore_deleted_session(*manager_, c.id, places());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.message) << c.name;
    EXPECT_EQ(stored("deleted_at", c.id), "x") << c.name;
    // An unchanged stored name shows that the row was not half restored before the refusal.
    EXPECT_EQ(stored("branch_name", c.id), c.stored_branch) << c.name;
    EXPECT_FALSE(manager_->get_session_state(c.id)) << c.name;
  }
  // The name collision must not cost the set-aside branch: it still stands under its deleted name.
  EXPECT_TRUE(branch_exists("quaverlin/deleted/1/taken"));
}

// An open session of another project on a branch of the same name holds
// nothing of this project's: the deleted session comes back onto its branch.
TEST_F(SessionRestore, ASessionOfAnotherProjectOnTheSameBranchNameDoesNotHoldItsBranch) {
  auto other = db::insert_project_row(db_, db::CreateProject{.name = "Other App", .path = (temp_ / "other").string()});
  ASSERT_TRUE(other) << other.error().display();
  CreateSessionRecordRequest open;
  open.session_id = "f3000000-0000-4000-8000-000000000011";
  open.agent_config_id = "cfg-codex";
  // Differs from the refused "held" case only in the project of the open session, which is what
  // makes this restore succeed.
  open.project_id = other->id;
  open.project_name = "Other App";
  open.branch_name = "feature/x";
  ASSERT_TRUE(create_session_record(*manager_, open));
  const std::string id = "f3000000-0000-4000-8000-000000000001";
  // The stored name equals the original one, so there is no prefix to take off.
  deleted_session(id, "feature/x", "feature/x");

  auto restored = restore_deleted_session(*manager_, id, places());
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(restored->branch_name, "feature/x");
  EXPECT_EQ(stored("deleted_at", id), std::nullopt);
  ASSERT_TRUE(manager_->get_session_state(id));
}

// A pull request's review has no substrate refs: its worktree comes back on
// its review ref, or the restore says it cannot and the session stays
// deleted.
TEST_F(SessionRestore, AReviewComesBackWithItsWorktreeOrNotAtAll) {
  for (const bool buildable : {true, false}) {
    SCOPED_TRACE(buildable ? "buildable" : "not buildable");
    // Each round uses its own id and branch, so the session restored in the first round cannot get
    // in the way of the second.
    const std::string id = buildable ? "f3000000-0000-4000-8000-000000000001" : "f3000000-0000-4000-8000-000000000002";
    const std::string sid = substrate::short_sid_for(id);
    CreateSessionRecordRequest r;
    r.session_id = id;
    r.agent_config_id = "cfg-claude";
    r.project_id = project_id_;
    r.project_name = "My App";
    r.branch_name = buildable ? "feature/review" : "feature/other-review";
    ASSERT_TRUE(create_session_record(*manager_, r));
    // The pull request number turns an ordinary record into a review, and the restored record then
    // reports is_pr_only.
    ASSERT_TRUE(db::execute_write(db_, "UPDATE sessions_v2 SET pr_number = 7 WHERE id = ?", {id}));
    // Builds the worktree at home/w/<short id> from main, which is why HEAD is compared with main
    // after the restore.
    ASSERT_TRUE(substrate::worktree::ensure_review_worktree(bare_, home_, sid, "main"));
    auto removed = soft_delete_session(*manager_, id);
    // Checks both layers, the call having worked and a record having been returned, since that
    // record is passed on to the next step.
    ASSERT_TRUE(removed && *removed);
    (void)user_delete_session(*manager_, id, **removed, UserDeleteOptions{.home = home_});
    // The worktree must really be gone, or the restore could pass by finding the old one.
    ASSERT_FALSE(std::filesystem::exists(home_ / "w" / sid));
    // A file where the worktree goes is neither reused nor set aside.
    if (!buildable) std::ofstream(home_ / "w" / sid) << "not a folder";

    auto restored = restore_deleted_session(*manager_, id, places());
    if (buildable) {
      ASSERT_TRUE(restored) << restored.error().display();
      ASSERT_TRUE(std::filesystem::exists(home_ / "w" / sid / ".git"));
      EXPECT_EQ(restored->working_directory, (home_ / "w" / sid).string());
      EXPECT_TRUE(restored->is_pr_only);
      EXPECT_EQ(trimmed(run_git(home_ / "w" / sid, {"rev-parse", "HEAD"})),
                trimmed(run_git(bare_, {"rev-parse", "main"})));
    } else {
      ASSERT_FALSE(restored);
      // Only the start of the message is fixed, as what follows is the underlying reason for the
      // failed build.
      EXPECT_TRUE(restored.error().text().starts_with("Cannot restore session " + id +
                                                      ": its review worktree could not be built again: "))
          << restored.error().text();
      // The real deletion wrote its own time here, so the test asks only that the column is still
      // set.
      EXPECT_TRUE(stored("deleted_at", id));
      EXPECT_FALSE(manager_->get_session_state(id));
    }
  }
}

// A restored session's direnv and mise files are trusted under the
// project's consent, a review of the project's own branch's too; a fork's
// under review never are, whatever that consent.
TEST_F(SessionRestore, AForksReviewComesBackWithItsFilesUntrusted) {
  // Consent is given for the whole project, so a missing allow call in the fork's case cannot be
  // put down to missing consent.
  ASSERT_TRUE(allow_project_code_for_created_project(db_, project_id_));
  auto seed = RepoBuilder::open(temp_ / "seed");
  seed.commit_file(".envrc", "export A=1\n", "envrc");
  seed.git({"push", "-q", "origin", "main"});
  // Moves the bare repository's own main, not a tracking ref, to the commit with .envrc. The
  // review worktrees are built from that main, so without this step they would hold no file to
  // allow.
  run_git(bare_, {"fetch", "-q", "origin", "+refs/heads/main:refs/heads/main"});
  // A stand-in direnv, alone on the PATH with git, that records each call.
  const auto bin = temp_ / "bin";
  const auto calls = temp_ / "calls";
  std::filesystem::create_directories(bin);
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before anything runs it. It appends its arguments as one line per call.
  std::ofstream(bin / "direnv") << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\n";
  std::filesystem::permissions(bin / "direnv", std::filesystem::perms::owner_all);
  quaverlin::testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  struct Case {
    std::string id;
    std::string branch;
    bool trusted;
  };
  // Both sessions get pull request number 7 below, so it is the branch name that tells them apart:
  // pr-7/feature is treated as a fork's, feature/own-review as the project's own.
  const Case cases[] = {
      {"f4000000-0000-4000-8000-000000000001", "pr-7/feature", false},
      {"f4000000-0000-4000-8000-000000000002", "feature/own-review", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    const std::string sid = substrate::short_sid_for(c.id);
    CreateSessionRecordRequest r;
    r.session_id = c.id;
    r.agent_config_id = "cfg-claude";
    r.project_id = project_id_;
    r.project_name = "My App";
    r.branch_name = c.branch;
    ASSERT_TRUE(create_session_record(*manager_, r));
    ASSERT_TRUE(db::execute_write(db_, "UPDATE sessions_v2 SET pr_number = 7 WHERE id = ?", {c.id}));
    ASSERT_TRUE(substrate::worktree::ensure_review_worktree(bare_, home_, sid, "main"));
    auto removed = soft_delete_session(*manager_, c.id);
    ASSERT_TRUE(removed && *removed);
    (void)user_delete_session(*manager_, c.id, **removed, UserDeleteOptions{.home = home_});
    // Forgets calls made while the session was created and deleted, so the log holds only those of
    // the restore. A log that does not exist is no error here.
    std::filesystem::remove(calls);

    auto restored = restore_deleted_session(*manager_, c.id, places());
    ASSERT_TRUE(restored) << restored.error().display();
    // Without the file in the worktree, an empty log would prove nothing about trust.
    ASSERT_TRUE(std::filesystem::exists(home_ / "w" / sid / ".envrc"));
    std::ifstream in(calls);
    // If direnv was never called the file is missing and this reads as an empty string, just what
    // the fork's case expects. The extra parentheses keep the line from being parsed as a function
    // declaration.
    const std::string made((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The whole log is compared, so a second call or one for another path fails as well.
    EXPECT_EQ(made, c.trusted ? "allow " + (home_ / "w" / sid / ".envrc").string() + "\n" : "");
  }
}

}  // namespace
}  // namespace quaverlin::session_registry::testing
