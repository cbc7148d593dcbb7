// Sessions whose branch vanished from origin, against a real origin over
// HTTP and seen through the program's own fetch: a rename is adopted (never
// onto a branch another session holds), a deletion clears the publish
// pointers, and sessions never seen upstream or still present are left
// alone.

#include "session_registry/remote_branch_prune.hpp"

#include <gtest/gtest.h>

#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "environment/fetch.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "session_fixture.hpp"
#include "session_registry/session_creation.hpp"
#include "substrate/session_meta.hpp"

namespace quaverlin::session_registry::testing {
namespace {

// Strips trailing newlines and nothing else, because git ends its output with one while the ids it
// is compared with carry none: "abc\n" becomes "abc". Empty output stays empty, as the emptiness
// test runs before back().
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Each test gets its own project, bare repository, database and manager from SessionProject. The
// helpers stand for the two halves of a cycle: fetch() moves the tracking refs, and the refresh
// called by the test then reacts to them. A test that pushes but skips fetch() would leave the
// refresh nothing new to see.
class RemoteBranchPrune : public SessionProject {
 protected:
  CreatedSubstrateSession create(const std::string& id, const std::string& branch) {
    CreateSubstrateSessionRequest request;
    request.record.session_id = id;
    request.record.agent_config_id = "cfg-claude";
    request.record.project_id = project_id_;
    request.record.project_name = "My App";
    request.record.branch_name = branch;
    request.record.base_branch = "main";
    request.bare = bare_;
    request.home = home_;
    auto created = create_substrate_backed_session(*manager_, request);
    // EXPECT rather than ASSERT, since gtest's fatal assertions return without a value and so
    // cannot stand in a function that returns one.
    EXPECT_TRUE(created) << created.error().display();
    return *created;
  }

  // The program's own fetch of the project's repository: what origin no
  // longer has goes from its tracking refs.
  void fetch() {
    // A failed ASSERT only leaves this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE, or they would go on with stale refs.
    auto repo = environment::open_repository(bare_);
    ASSERT_TRUE(repo) << repo.error().display();
    auto fetched = environment::fetch_all_remotes(repo->get(), {});
    ASSERT_TRUE(fetched) << fetched.error().display();
  }

  db::SessionTransactionalStateRow state_of(const std::string& id) {
    auto row = db::fetch_session_transactional_state(*db_.pool, id);
    // Two layers are checked: the query may fail, or succeed and find no row. The state is read
    // from the database, not from the manager's memory.
    EXPECT_TRUE(row && *row);
    return **row;
  }

  // Empties the receiver without waiting and returns the events whose name starts with the prefix,
  // in the order received. Other events are dropped, not put back, so a later drain sees only what
  // was emitted since this one.
  std::vector<events::WebRemoteEvent> drain(events::EventReceiver& receiver, std::string_view prefix) {
    std::vector<events::WebRemoteEvent> seen;
    for (auto got = receiver.try_recv(); got.kind() != events::Received::Kind::empty; got = receiver.try_recv()) {
      if (got.is_event() && got.event().event.starts_with(prefix)) seen.push_back(got.event());
    }
    return seen;
  }

  std::shared_ptr<events::EventEmitter> app_ = std::make_shared<events::EventEmitter>();
};

TEST_F(RemoteBranchPrune, AdoptsARenameClearsADeletionAndLeavesTheRestAlone) {
  manager_->set_app_handle(app_);
  ASSERT_TRUE(db::execute_write(db_, "UPDATE projects SET clone_url = ? WHERE id = ?",
                                {server_->url("project.git"), project_id_}));
  // Each variable is named after the fate its branch meets upstream below. All four sessions exist
  // before the first push, so none has been seen on origin yet.
  auto renamed = create("11111111-0000-4000-8000-000000000001", "feature/old-name");
  auto deleted = create("22222222-0000-4000-8000-000000000002", "feature/gone");
  auto present = create("33333333-0000-4000-8000-000000000003", "feature/stays");
  auto unseen = create("44444444-0000-4000-8000-000000000004", "feature/never-pushed");

  // Three branches reach origin; the project fetches and every state is refreshed.
  auto other = RepoBuilder::clone(server_->url("project.git"), temp_ / "other");
  // This branch gets a commit of its own, so its tip differs from main and the new name can be
  // recognised by the commit it shares with the old one.
  other.git({"checkout", "-q", "-b", "feature/old-name"});
  other.commit_file("a.txt", "a\n", "a");
  other.git({"push", "-q", "origin", "feature/old-name"});
  // Started from main again, not from old-name, so that main can later be fast-forwarded onto this
  // branch's single commit.
  other.git({"checkout", "-q", "-b", "feature/gone", "main"});
  other.commit_file("g.txt", "g\n", "g");
  other.git({"push", "-q", "origin", "feature/gone"});
  // Creates the remote branch straight from main, with no local branch. feature/never-pushed is
  // deliberately given no push at all.
  other.git({"push", "-q", "origin", "main:feature/stays"});
  ASSERT_NO_FATAL_FAILURE(fetch());
  auto first = refresh_project_transactional_states(*manager_, project_id_, home_);
  ASSERT_TRUE(first) << first.error().display();
  // One state per session, the never-pushed one included: having no upstream branch is not an
  // error.
  ASSERT_EQ(first->size(), 4u);
  const std::string gone_tip = trimmed(run_git(bare_, {"rev-parse", "refs/remotes/origin/feature/gone"}));
  // The pass must have recorded the tip as seen, since a branch that was never seen upstream is
  // not treated as deleted when it is missing.
  ASSERT_EQ(state_of(deleted.record.id).last_seen_remote_oid, gone_tip);
  // The publish pointer lives in two places, the database row and a ref in the bare repository.
  // Both are set by hand, so that finding them empty at the end proves they were cleared.
  ASSERT_TRUE(db::write_session_last_published_checkpoint(db_, deleted.record.id, gone_tip));
  run_git(bare_, {"update-ref", "refs/quaverlin/sessions/" + deleted.short_sid + "/published", gone_tip});

  // Upstream: old-name is renamed; gone is merged into main by fast-forward
  // and deleted (main at its commit is never taken for a rename); stays moves on.
  other.git({"push", "-q", "origin", "feature/old-name:feature/new-name", ":feature/old-name"});
  // After this push origin's main stands at exactly the commit last seen for feature/gone, the
  // same picture a rename would leave. The pass must still report a deletion.
  other.git({"push", "-q", "origin", "feature/gone:main", ":feature/gone"});
  // origin/main already points at the merged commit here, because the push above updated the
  // clone's tracking ref.
  other.git({"checkout", "-q", "-b", "feature/stays", "origin/main"});
  other.commit_file("s.txt", "s\n", "s");
  other.git({"push", "-q", "-f", "origin", "feature/stays"});
  ASSERT_NO_FATAL_FAILURE(fetch());
  // Subscribed after the first refresh, so the events drained below come from the second one.
  auto receiver = app_->bus().subscribe();
  const auto stays_before = state_of(present.record.id);
  auto second = refresh_project_transactional_states(*manager_, project_id_, home_);
  ASSERT_TRUE(second) << second.error().display();

  auto events = drain(receiver, "session:remote_branch");
  // Exactly two: the branch that moved on and the one never pushed must raise no event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "session:remote_branch_renamed");
  // The payload is compared as a whole string, so key names, key order and spacing are all fixed
  // by this test.
  EXPECT_EQ(events[0].payload, R"({"sessionId":")" + renamed.record.id +
                                   R"(","oldBranchName":"feature/old-name","newBranchName":"feature/new-name"})");
  EXPECT_EQ(events[1].event, "session:remote_branch_deleted");
  // The event carries the checkpoint id that was cleared, which can no longer be read from the row
  // afterwards.
  EXPECT_EQ(events[1].payload, R"({"sessionId":")" + deleted.record.id +
                                   R"(","branchName":"feature/gone","clearedPublishedCheckpointId":")" + gone_tip +
                                   R"("})");

  // An adopted name has to reach three places: the manager's memory, the sessions_v2 row and the
  // session meta in the bare repository. A change that updates only some of them fails one of the
  // checks below.
  EXPECT_EQ(manager_->get_session_state(renamed.record.id)->branch_name, "feature/new-name");
  auto stored = db_.pool->fetch_optional("SELECT branch_name FROM sessions_v2 WHERE id = ?", {renamed.record.id},
                                         [](db::Row& r) { return r.text("branch_name"); });
  // A failed query, a missing row or a null name all compare as an empty string, so they fail the
  // check instead of being dereferenced.
  EXPECT_EQ(stored && *stored ? **stored : "", "feature/new-name");
  EXPECT_EQ(substrate::read_session_meta(bare_, renamed.short_sid)->branch_name, "feature/new-name");
  for (const char* vanished : {"refs/remotes/origin/feature/old-name", "refs/remotes/origin/feature/gone"}) {
    // for-each-ref prints nothing for a ref that does not exist, where rev-parse would report an
    // error.
    EXPECT_EQ(run_git(bare_, {"for-each-ref", vanished}), "") << vanished;
  }

  const auto gone = state_of(deleted.record.id);
  EXPECT_FALSE(gone.last_seen_remote_oid);
  EXPECT_FALSE(gone.last_published_checkpoint_id);
  // Deletion upstream clears the pointers only. The session keeps its branch name, and its
  // worktree stays on disk.
  EXPECT_EQ(manager_->get_session_state(deleted.record.id)->branch_name, "feature/gone");
  EXPECT_EQ(run_git(bare_, {"for-each-ref", "refs/quaverlin/sessions/" + deleted.short_sid + "/published"}), "");
  EXPECT_TRUE(std::filesystem::is_directory(deleted.worktree));

  EXPECT_EQ(manager_->get_session_state(present.record.id)->branch_name, "feature/stays");
  // The recorded tip follows a branch that is still present, which shows the pass also updated
  // this session.
  EXPECT_NE(state_of(present.record.id).last_seen_remote_oid, stays_before.last_seen_remote_oid);
  EXPECT_EQ(manager_->get_session_state(unseen.record.id)->branch_name, "feature/never-pushed");
  EXPECT_FALSE(state_of(unseen.record.id).last_seen_remote_oid);

  // A later pass finds nothing more to do.
  auto third = refresh_project_transactional_states(*manager_, project_id_, home_);
  ASSERT_TRUE(third);
  // The receiver was emptied above, so anything found here would be a rename or deletion reported
  // twice.
  EXPECT_TRUE(drain(receiver, "session:remote_branch").empty());
}

// Sharing the vanished branch's commit is not enough for a rename. The other name must also be
// free of sessions and be one that a session may take.
TEST_F(RemoteBranchPrune, AnotherSessionsBranchOrANameNoSessionMayTakeIsNoRenameAnUnsessionedBranchIs) {
  manager_->set_app_handle(app_);
  ASSERT_TRUE(db::execute_write(db_, "UPDATE projects SET clone_url = ? WHERE id = ?",
                                {server_->url("project.git"), project_id_}));
  auto merged = create("11111111-0000-4000-8000-000000000001", "feature/a");
  auto holder = create("22222222-0000-4000-8000-000000000002", "feature/b");

  // Both sessions' branches and a kept branch of a deleted session sit at one commit.
  auto other = RepoBuilder::clone(server_->url("project.git"), temp_ / "other");
  other.git({"checkout", "-q", "-b", "feature/a"});
  const std::string tip = other.commit_file("a.txt", "a\n", "a");
  // One push puts three names on the same commit, so the commit alone cannot tell them apart once
  // feature/a is gone.
  other.git({"push", "-q", "origin", "feature/a", "feature/a:feature/b", "feature/a:quaverlin/deleted/feature-c"});
  ASSERT_NO_FATAL_FAILURE(fetch());
  ASSERT_TRUE(refresh_project_transactional_states(*manager_, project_id_, home_));
  ASSERT_EQ(state_of(merged.record.id).last_seen_remote_oid, tip);

  // The forge deletes feature/a: it is gone, not renamed to either name.
  other.git({"push", "-q", "origin", ":feature/a"});
  ASSERT_NO_FATAL_FAILURE(fetch());
  auto receiver = app_->bus().subscribe();
  ASSERT_TRUE(refresh_project_transactional_states(*manager_, project_id_, home_));
  auto events = drain(receiver, "session:remote_branch");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "session:remote_branch_deleted");
  // The old name must survive in memory, row and meta alike, while the last seen tip is cleared.
  EXPECT_EQ(manager_->get_session_state(merged.record.id)->branch_name, "feature/a");
  auto stored = db_.pool->fetch_optional("SELECT branch_name FROM sessions_v2 WHERE id = ?", {merged.record.id},
                                         [](db::Row& r) { return r.text("branch_name"); });
  EXPECT_EQ(stored && *stored ? **stored : "", "feature/a");
  EXPECT_EQ(substrate::read_session_meta(bare_, merged.short_sid)->branch_name, "feature/a");
  EXPECT_FALSE(state_of(merged.record.id).last_seen_remote_oid);
  EXPECT_EQ(manager_->get_session_state(holder.record.id)->branch_name, "feature/b");

  // Published again, then renamed upstream to a branch no session holds: adopted.
  other.git({"push", "-q", "origin", "feature/a"});
  ASSERT_NO_FATAL_FAILURE(fetch());
  ASSERT_TRUE(refresh_project_transactional_states(*manager_, project_id_, home_));
  // The tip must be recorded again first, because the deletion cleared it and an unseen branch
  // could not be taken for renamed.
  ASSERT_EQ(state_of(merged.record.id).last_seen_remote_oid, tip);
  // feature/b and the kept branch still sit at this commit, so the pass has to pick staging out of
  // three candidates.
  other.git({"push", "-q", "origin", "feature/a:staging", ":feature/a"});
  ASSERT_NO_FATAL_FAILURE(fetch());
  ASSERT_TRUE(refresh_project_transactional_states(*manager_, project_id_, home_));
  events = drain(receiver, "session:remote_branch");
  // This drain covers two refreshes, so publishing the branch again raised no remote branch event
  // of its own.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"sessionId":")" + merged.record.id +
                                   R"(","oldBranchName":"feature/a","newBranchName":"staging"})");
  EXPECT_EQ(manager_->get_session_state(merged.record.id)->branch_name, "staging");
  EXPECT_EQ(manager_->get_session_state(holder.record.id)->branch_name, "feature/b");
}

// Calls the prune step directly. An unknown project id and a recorded path with no repository
// behind it both count as success with nothing to do.
TEST_F(RemoteBranchPrune, AProjectWhoseRepositoryIsGoneStillRefreshesNothingAndFailsNothing) {
  EXPECT_TRUE(prune_deleted_remote_branch_state_for_project(*manager_, "no-such-project"));
  std::filesystem::rename(bare_, temp_ / "moved.git");
  EXPECT_TRUE(prune_deleted_remote_branch_state_for_project(*manager_, project_id_));
}

// One failing project must not keep the others from being refreshed, and it must be named in the
// result. A project without sessions is no failure.
TEST_F(RemoteBranchPrune, ACycleOverEveryProjectRefreshesEachProjectsSessionsAndNamesTheProjectsThatFailed) {
  auto first = create("11111111-0000-4000-8000-000000000001", "feature/one");
  auto second = create("22222222-0000-4000-8000-000000000002", "feature/two");
  auto other = RepoBuilder::clone(server_->url("project.git"), temp_ / "other");
  // Both branches are created at main's commit, so a single tip serves for both sessions below.
  other.git({"push", "-q", "origin", "main:feature/one", "main:feature/two"});
  ASSERT_NO_FATAL_FAILURE(fetch());
  const std::string tip = trimmed(run_git(bare_, {"rev-parse", "refs/remotes/origin/feature/one"}));
  // A project whose folder is gone, with a session, and one without sessions.
  auto lost = db::insert_project_row(db_, db::CreateProject{"Lost", (temp_ / "lost.git").string()});
  ASSERT_TRUE(lost) << lost.error().display();
  // Shares the working repository's path, so only its lack of sessions sets it apart.
  auto empty = db::insert_project_row(db_, db::CreateProject{"Empty", bare_.string()});
  ASSERT_TRUE(empty) << empty.error().display();
  db::SessionRecord stranded;
  stranded.id = "33333333-0000-4000-8000-000000000003";
  stranded.project_id = lost->id;
  stranded.agent_type = "claude";
  stranded.branch_name = "feature/three";
  // Handed straight to the manager, since there is no repository in which its branch or worktree
  // could be made.
  manager_->put_session(stranded);

  auto projects = db::fetch_projects(*db_.pool);
  ASSERT_TRUE(projects) << projects.error().display();
  // The fixture's own project, Lost and Empty.
  ASSERT_EQ(projects->size(), 3u);
  const auto failures = refresh_transactional_states(*manager_, *projects, home_);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].project_id, lost->id);
  EXPECT_EQ(state_of(first.record.id).last_seen_remote_oid, tip);
  EXPECT_EQ(state_of(second.record.id).last_seen_remote_oid, tip);

  // A stop requested before the cycle refreshes nothing.
  other.git({"checkout", "-q", "-b", "feature/two", "origin/main"});
  // One commit on top of main, so the push is a plain fast-forward and moved differs from tip.
  const std::string moved = other.commit_file("two.txt", "two\n", "two");
  other.git({"push", "-q", "origin", "feature/two"});
  ASSERT_NO_FATAL_FAILURE(fetch());
  std::stop_source stop;
  stop.request_stop();
  // Even Lost is not reported, which shows that no project was visited. An empty result therefore
  // does not by itself mean that everything was refreshed.
  EXPECT_TRUE(refresh_transactional_states(*manager_, *projects, home_, stop.get_token()).empty());
  // The tracking ref has already moved, so the old tip here can only mean the refresh was skipped.
  EXPECT_EQ(state_of(second.record.id).last_seen_remote_oid, tip);
  // The same list without a stop token runs in full: Lost fails again and the moved tip is picked
  // up.
  EXPECT_EQ(refresh_transactional_states(*manager_, *projects, home_).size(), 1u);
  EXPECT_EQ(state_of(second.record.id).last_seen_remote_oid, moved);
}

}  // namespace
}  // namespace quaverlin::session_registry::testing
