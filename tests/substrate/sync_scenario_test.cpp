// Sessions travelling between devices through an origin over HTTP:
// pushing session refs, fetching and reconciling them, divergent lines,
// publishing a session's line to its branch.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "environment/copied_files.hpp"
#include "environment/credentials.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/repository.hpp"
#include "substrate/bare_fetch.hpp"
#include "substrate/base_update/base_update.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/checkpoint/list_checkpoints.hpp"
#include "substrate/publish/external_commits.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/publish/session_push_queue.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_create.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/materialize.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "support/git_http_server.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using quaverlin::testing::GitHttpServer;
using quaverlin::testing::GitHttpServerOptions;

const environment::ForgeTokenLookup kNoTokens = environment::account_token(std::nullopt);
constexpr std::string_view kSessionId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class SyncScenario : public ::testing::Test {
 protected:
  SyncScenario()
      : server_(GitHttpServerOptions{project_.temp / "origin"}),
        url_(server_.url("project.git")),
        device_b_(clone_device(project_.temp / "device-b", url_)) {
    run_git(project_.bare, {"remote", "set-url", "origin", url_});
  }

  checkpoint::SessionCheckpointRow save(const fs::path& worktree, const std::string& file, const std::string& text,
                                        const std::string& title) {
    write_file(worktree / file, text);
    checkpoint::CheckpointRequest request;
    request.worktree = worktree;
    request.session_id = std::string(kSessionId);
    request.title = title;
    request.scrollback = "scrollback of " + title;
    auto row = checkpoint::substrate_create_checkpoint(request);
    EXPECT_TRUE(row) << (row ? "" : row.error().display());
    return row.value_or(checkpoint::SessionCheckpointRow{});
  }

  std::string origin_rev(const std::string& ref) { return run_git(project_.origin, {"rev-parse", ref}); }
  // Another clone pushes a commit to origin's main, which this device then
  // fetches and takes as its own main: a base for a base update.
  void advance_upstream_main() {
    auto upstream = RepoBuilder::clone(url_, project_.temp / "upstream");
    upstream.commit_file("upstream.txt", "up", "upstream");
    upstream.git({"push", "origin", "main"});
    run_git(project_.bare, {"fetch", "origin"});
    run_git(project_.bare, {"update-ref", "refs/heads/main", "refs/remotes/origin/main"});
  }

  // This device's base update of the session's one checkpoint `saved` onto
  // a main another clone moved on, done here and not pushed: its plan and
  // the line's new tip (empty when a step failed).
  std::pair<base_update::ReplayPlan, std::string> update_base_here(const std::string& sid, const std::string& saved) {
    advance_upstream_main();
    auto plan = base_update::plan_base_update_replay(project_.bare, sid, "origin/main").value().value();
    EXPECT_EQ(plan.replay_commits.size(), 1u);
    auto rewritten =
        base_update::rewrite_line_commit(project_.bare, plan, {plan.new_base, saved, 0, {}, 1, "device-a"});
    EXPECT_TRUE(rewritten);
    if (!rewritten) return {plan, ""};
    std::string tip = std::get<base_update::Rewritten>(*rewritten).rewritten_commit;
    const bool finalized =
        base_update::finalize_base_update(project_.bare, project_.worktree(sid), plan, tip).has_value();
    EXPECT_TRUE(finalized);
    if (!finalized) tip.clear();
    return {plan, tip};
  }

  SubstrateProject project_;
  GitHttpServer server_;
  std::string url_;
  Device device_b_;
};

TEST_F(SyncScenario, TwoDevicesSyncAndKeepDivergentWorkOnANewLine) {
  const std::string sid = project_.create_session(std::string(kSessionId));
  const auto first = save(project_.worktree(sid), "a.txt", "from A", "first");
  ASSERT_TRUE(publish::push_session_refs(project_.bare, sid, kNoTokens)) << "push from A";
  EXPECT_EQ(origin_rev(line_ref_name(sid, sid)), first.id + "\n");

  ASSERT_TRUE(fetch_substrate_refs(device_b_.bare, url_, kNoTokens));
  auto wt_b = worktree::ensure_session_worktree(device_b_.bare, device_b_.home, sid);
  ASSERT_TRUE(wt_b) << wt_b.error().message;
  EXPECT_EQ(read_file(*wt_b / "a.txt"), "from A");
  EXPECT_EQ(read_file(zorv::session_state_dir(*wt_b) / "scrollback"), "scrollback of first");

  // Both devices go on from the same checkpoint.
  const auto a2 = save(project_.worktree(sid), "a.txt", "A again", "A second");
  ASSERT_TRUE(publish::push_session_refs(project_.bare, sid, kNoTokens));
  const auto b2 = save(*wt_b, "b.txt", "from B", "B second");
  ASSERT_TRUE(fetch_substrate_refs(device_b_.bare, url_, kNoTokens));
  // Origin's line keeps its id; B's work lives on a new line that B's worktree follows.
  EXPECT_EQ(run_git(device_b_.bare, {"rev-parse", line_ref_name(sid, sid)}), a2.id + "\n");
  const std::string head = read_file(device_b_.bare / "worktrees" / sid / "HEAD");
  ASSERT_TRUE(head.starts_with("ref: " + lines_prefix(sid))) << head;
  const std::string b_line = head.substr(5, head.size() - 6);
  EXPECT_NE(b_line, line_ref_name(sid, sid));
  EXPECT_EQ(run_git(device_b_.bare, {"rev-parse", b_line}), b2.id + "\n");
  EXPECT_EQ(read_file(*wt_b / "b.txt"), "from B");

  // B's line reaches A through origin; both see all three checkpoints.
  ASSERT_TRUE(publish::push_session_refs(device_b_.bare, sid, kNoTokens));
  ASSERT_TRUE(fetch_substrate_refs(project_.bare, url_, kNoTokens));
  EXPECT_EQ(run_git(project_.bare, {"rev-parse", b_line}), b2.id + "\n");
  auto rows_a = checkpoint::list_substrate_checkpoints(project_.worktree(sid), kSessionId, std::nullopt);
  ASSERT_TRUE(rows_a);
  EXPECT_EQ(rows_a->size(), 3u);
  // A sync without changes pushes nothing.
  auto again = publish::push_session_meta_refs(project_.bare, kNoTokens);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, 0u);
  project_.expect_fsck_clean();
  expect_fsck_clean_at(device_b_.bare);
  expect_fsck_clean_at(project_.origin);
  EXPECT_TRUE(run_git(project_.bare, {"for-each-ref", "refs/quaverlin/incoming/"}).empty());
}

TEST_F(SyncScenario, PublishesTheLineAndRefusesToClobberExternalCommits) {
  const std::string sid = project_.create_session(std::string(kSessionId));
  const auto saved = save(project_.worktree(sid), "feature.txt", "feature", "feature done");
  auto published = publish::publish_session_line(project_.bare, sid, "feature/x", kNoTokens, false);
  ASSERT_TRUE(published) << published.error().message;
  EXPECT_EQ(published->line_tip, saved.id);
  EXPECT_EQ(origin_rev("refs/heads/feature/x"), saved.id + "\n");
  EXPECT_EQ(origin_rev(published_ref_name(sid)), saved.id + "\n");
  EXPECT_EQ(origin_rev(publish_log_ref_name(sid)), published->publish_log_commit + "\n");
  EXPECT_EQ(origin_rev(payload_ref_name(sid, saved.id)),
            run_git(project_.bare, {"rev-parse", payload_ref_name(sid, saved.id)}));
  const std::string log = run_git(project_.bare, {"show", publish_log_ref_name(sid) + ":publish.json"});
  EXPECT_TRUE(log.starts_with("{\n  \"schema_version\": 1,\n  \"short_sid\": \"" + sid + "\",\n")) << log;

  // Someone pushes to the branch outside the system.
  auto outside = RepoBuilder::clone(url_, project_.temp / "outside");
  outside.checkout("feature/x");
  outside.commit_file("outside.txt", "x", "outside change");
  outside.git({"push", "origin", "feature/x"});
  const auto next = save(project_.worktree(sid), "feature.txt", "feature v2", "second");
  auto refused = publish::publish_session_line(project_.bare, sid, "feature/x", kNoTokens, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, publish::PublishError::Kind::external_commits);
  EXPECT_NE(refused.error().message.find("locally-tracked published tip Some(\"" + saved.id + "\")"), std::string::npos)
      << refused.error().message;
  // Force replaces only what this device has seen of the branch: the outside
  // commit, not fetched yet, stays.
  auto unseen = publish::publish_session_line(project_.bare, sid, "feature/x", kNoTokens, true);
  ASSERT_FALSE(unseen);
  EXPECT_EQ(unseen.error().kind, publish::PublishError::Kind::external_commits);
  EXPECT_EQ(origin_rev("refs/heads/feature/x"), outside.rev("HEAD") + "\n");
  run_git(project_.bare, {"fetch", "--quiet", "origin"});
  auto forced = publish::publish_session_line(project_.bare, sid, "feature/x", kNoTokens, true);
  ASSERT_TRUE(forced) << forced.error().message;
  EXPECT_EQ(origin_rev("refs/heads/feature/x"), next.id + "\n");
  EXPECT_EQ(run_git(project_.bare, {"rev-parse", publish_log_ref_name(sid) + "^1"}), published->publish_log_commit + "\n");
  project_.expect_fsck_clean();
  expect_fsck_clean_at(project_.origin);
}

// A git outside the program holds the lock of origin's tracking ref for the
// branch: the publish origin took succeeds, and this device's records of it
// (published ref, publish log) move all the same.
TEST_F(SyncScenario, APublishOriginTookSucceedsWhileItsTrackingRefIsLocked) {
  const std::string sid = project_.create_session(std::string(kSessionId));
  const auto saved = save(project_.worktree(sid), "feature.txt", "feature", "feature done");
  fs::create_directories(project_.bare / "refs/remotes/origin/feature");
  write_file(project_.bare / "refs/remotes/origin/feature/x.lock", "");

  auto published = publish::publish_session_line(project_.bare, sid, "feature/x", kNoTokens, false);
  ASSERT_TRUE(published) << published.error().message;
  EXPECT_EQ(origin_rev("refs/heads/feature/x"), saved.id + "\n");
  EXPECT_EQ(run_git(project_.bare, {"rev-parse", published_ref_name(sid)}), saved.id + "\n");
  EXPECT_EQ(run_git(project_.bare, {"rev-parse", publish_log_ref_name(sid)}), published->publish_log_commit + "\n");
  EXPECT_EQ(run_git(project_.bare, {"for-each-ref", "refs/remotes/origin/feature/x"}), "");
}

TEST_F(SyncScenario, ExternalCommitsAreImportedAsCheckpointsOrDiscarded) {
  const std::string sid = project_.create_session(std::string(kSessionId));
  save(project_.worktree(sid), "feature.txt", "feature", "feature done");
  ASSERT_TRUE(publish::publish_session_line(project_.bare, sid, "feature/ext", kNoTokens, false));
  EXPECT_FALSE(publish::inspect_external_commits(project_.bare, sid, "feature/ext", kNoTokens).value());

  auto outside = RepoBuilder::clone(url_, project_.temp / "outside");
  outside.checkout("feature/ext");
  const std::string one = outside.commit_file("one.txt", "1", "outside one");
  const std::string two = outside.commit_file("two.txt", "2", "outside two");
  outside.git({"push", "origin", "feature/ext"});
  write_file(project_.worktree(sid) / "draft.txt", "uncommitted draft");
  // A file the program copied into the worktree (a stored .env) is no
  // checkpoint's: the import's checkout leaves it where it is.
  write_file(project_.worktree(sid) / "local.env", "TOKEN=1\n");
  ASSERT_TRUE(environment::record_copied_file(project_.worktree(sid), "local.env"));

  const std::string tip_of_the_draft = run_git(project_.worktree(sid), {"rev-parse", "HEAD"});
  auto state = publish::inspect_external_commits(project_.bare, sid, "feature/ext", kNoTokens).value();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->commits.size(), 2u);
  EXPECT_EQ(state->commits[0].oid, one);
  EXPECT_EQ(state->commits[1].title, "outside two");
  EXPECT_TRUE(state->importable);
  // The import pushes the session's refs in its push turn: after a push of
  // them under way (a checkpoint's), never beside it.
  auto bare = environment::open_repository(project_.bare);
  ASSERT_TRUE(bare);
  auto held = publish::wait_for_push_turn(bare->get(), sid);
  ASSERT_TRUE(held);
  auto importing = std::async(std::launch::async, [&] {
    return publish::import_external_commits(project_.bare, project_.home, sid, "feature/ext", kNoTokens);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (publish::push_waiters(bare->get(), sid) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(publish::push_waiters(bare->get(), sid), 1u) << "the import waits for the push under way";
  held.reset();
  auto imported = importing.get();
  ASSERT_TRUE(imported) << imported.error().message;
  ASSERT_TRUE(*imported);
  EXPECT_EQ((*imported)->imported_count, 2u);
  EXPECT_TRUE((*imported)->switched_current_line);
  EXPECT_EQ(origin_rev("refs/heads/feature/ext"), (*imported)->imported_tip + "\n");
  EXPECT_EQ(read_file(project_.worktree(sid) / "two.txt"), "2");
  EXPECT_EQ(read_file(project_.worktree(sid) / "local.env"), "TOKEN=1\n");
  EXPECT_TRUE(run_git(project_.bare, {"cat-file", "commit", (*imported)->imported_tip})
                  .ends_with("outside two\n\nQuaverlin-Kind: external\nQuaverlin-Imported-From-Oid: " + two + "\n"));
  // The uncommitted draft was kept in a capture before the checkout.
  const std::string wip = run_git(project_.bare, {"for-each-ref", "--format=%(objectname)", wip_prefix(sid)}).substr(0, 40);
  EXPECT_EQ(run_git(project_.bare, {"show", wip + ":draft.txt"}), "uncommitted draft");
  // ...made on the tip the draft was written on, before the line moved.
  EXPECT_EQ(run_git(project_.bare, {"rev-parse", wip + "^"}), tip_of_the_draft);

  // A merge pushed from outside cannot be imported, only discarded.
  outside.git({"fetch", "-q", "origin"});
  outside.git({"reset", "-q", "--hard", "origin/feature/ext"});
  outside.branch("side", "HEAD~1");
  outside.checkout("side");
  outside.commit_file("side.txt", "s", "side work");
  outside.checkout("feature/ext");
  outside.git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  outside.git({"push", "origin", "feature/ext"});
  auto blocked = publish::inspect_external_commits(project_.bare, sid, "feature/ext", kNoTokens).value();
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(blocked->importable);
  EXPECT_NE(blocked->import_block_reason->find("is a merge commit"), std::string::npos);
  auto refused = publish::import_external_commits(project_.bare, project_.home, sid, "feature/ext", kNoTokens);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, publish::PublishError::Kind::import_blocked);
  EXPECT_TRUE(publish::discard_external_commits(project_.bare, sid, "feature/ext", kNoTokens).value());
  EXPECT_EQ(origin_rev("refs/heads/feature/ext"), (*imported)->imported_tip + "\n");
  project_.expect_fsck_clean();
  expect_fsck_clean_at(project_.origin);
}

TEST_F(SyncScenario, ARewrittenLineAndItsClaimReachOrigin) {
  const std::string sid = project_.create_session(std::string(kSessionId));
  const auto saved = save(project_.worktree(sid), "mine.txt", "mine", "mine");
  ASSERT_TRUE(publish::push_session_refs(project_.bare, sid, kNoTokens));
  EXPECT_FALSE(publish::push_base_update_claim(project_.bare, sid, kNoTokens).value());
  ASSERT_TRUE(base_update::acquire_base_update_claim(project_.bare, sid, "device-a", 1));
  EXPECT_TRUE(publish::push_base_update_claim(project_.bare, sid, kNoTokens).value());
  const std::string claim = session_ref_prefix(sid) + "base-update-claim";
  EXPECT_FALSE(origin_rev(claim).empty());

  const auto [plan, tip] = update_base_here(sid, saved.id);
  ASSERT_FALSE(tip.empty());
  auto pushed = publish::push_rewritten_line(project_.bare, plan.line_refname, saved.id, tip, kNoTokens);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(origin_rev(plan.line_refname), tip + "\n");
  EXPECT_EQ(origin_rev(*publish::base_update_archive_ref_name(plan.line_refname, saved.id)), saved.id + "\n");
  // Pushed again, it finds the line on origin: delivered, nothing more owed.
  auto again = publish::push_rewritten_line(project_.bare, plan.line_refname, saved.id, tip, kNoTokens);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(origin_rev(plan.line_refname), tip + "\n");
  // A line origin has at neither tip is someone else's: it is left alone.
  run_git(project_.origin, {"update-ref", plan.line_refname, plan.new_base});
  auto raced = publish::push_rewritten_line(project_.bare, plan.line_refname, saved.id, tip, kNoTokens);
  ASSERT_FALSE(raced);
  EXPECT_EQ(origin_rev(plan.line_refname), plan.new_base + "\n");
  EXPECT_EQ(raced.error().kind, publish::PublishError::Kind::rewrite_race);
  EXPECT_TRUE(publish::delete_remote_base_update_claim(project_.bare, sid, kNoTokens).value());
  EXPECT_THROW(origin_rev(claim), std::runtime_error);
  project_.expect_fsck_clean();
  expect_fsck_clean_at(project_.origin);
}

// The rewritten line's push fails (origin out of reach); the next sync's
// fetch then finds origin's line still at the tip the update archived. The
// local line only looks diverged: the fetch keeps it, and the worktree on it,
// and the retry delivers the rewrite with its archive.
TEST_F(SyncScenario, ARewriteAFetchFindsBeforeItsPushIsKeptAndDeliveredByItsRetry) {
  const std::string sid = project_.create_session(std::string(kSessionId));
  const auto saved = save(project_.worktree(sid), "mine.txt", "mine", "mine");
  ASSERT_TRUE(publish::push_session_refs(project_.bare, sid, kNoTokens));
  const auto [plan, tip] = update_base_here(sid, saved.id);
  ASSERT_FALSE(tip.empty());
  {
    // Origin out of reach (the caller is stopping): the push fails.
    std::stop_source stopped;
    stopped.request_stop();
    environment::RemoteDeadline limit(std::chrono::seconds{20}, stopped.get_token());
    ASSERT_FALSE(publish::push_rewritten_line(project_.bare, plan.line_refname, saved.id, tip, kNoTokens));
  }
  ASSERT_TRUE(fetch_substrate_refs(project_.bare, url_, kNoTokens));
  EXPECT_EQ(run_git(project_.bare, {"rev-parse", plan.line_refname}), tip + "\n")
      << "the fetch took the line back to the tip the update replaced";
  EXPECT_EQ(read_file(project_.bare / "worktrees" / sid / "HEAD"), "ref: " + plan.line_refname + "\n")
      << "the fetch split the rewrite off to a line of its own";

  auto retried = publish::push_rewritten_line(project_.bare, plan.line_refname, saved.id, tip, kNoTokens);
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(origin_rev(plan.line_refname), tip + "\n");
  EXPECT_EQ(origin_rev(*publish::base_update_archive_ref_name(plan.line_refname, saved.id)), saved.id + "\n");
}

// Another device holds the line at the tip this device's base update
// replaced. Its fetch follows the rewrite; split off instead, the old tip
// would reach origin again as a line of its own. A worktree on the line
// still holds the old tip's files, so there it is kept on a line of its own.
TEST_F(SyncScenario, AnotherDeviceAtTheReplacedTipFollowsTheRewrite) {
  const std::string sid = project_.create_session(std::string(kSessionId));
  const auto saved = save(project_.worktree(sid), "mine.txt", "mine", "mine");
  ASSERT_TRUE(publish::push_session_refs(project_.bare, sid, kNoTokens));
  const Device device_c = clone_device(project_.temp / "device-c", url_);
  for (const Device* device : {static_cast<const Device*>(&device_b_), &device_c}) {
    ASSERT_TRUE(fetch_substrate_refs(device->bare, url_, kNoTokens));
  }
  ASSERT_TRUE(worktree::ensure_session_worktree(device_c.bare, device_c.home, sid));
  const auto [plan, tip] = update_base_here(sid, saved.id);
  ASSERT_FALSE(tip.empty());
  ASSERT_TRUE(publish::push_rewritten_line(project_.bare, plan.line_refname, saved.id, tip, kNoTokens));

  const auto lines_of = [&](const fs::path& bare) {
    return run_git(bare, {"for-each-ref", "--format=%(refname) %(objectname)", lines_prefix(sid)});
  };
  ASSERT_TRUE(fetch_substrate_refs(device_b_.bare, url_, kNoTokens));
  EXPECT_EQ(lines_of(device_b_.bare), plan.line_refname + " " + tip + "\n");
  ASSERT_TRUE(publish::push_session_refs(device_b_.bare, sid, kNoTokens));
  EXPECT_EQ(run_git(project_.origin, {"for-each-ref", "--format=%(objectname)", lines_prefix(sid)}), tip + "\n");

  ASSERT_TRUE(fetch_substrate_refs(device_c.bare, url_, kNoTokens));
  EXPECT_EQ(run_git(device_c.bare, {"rev-parse", plan.line_refname}), tip + "\n");
  const std::string head = read_file(device_c.bare / "worktrees" / sid / "HEAD");
  ASSERT_TRUE(head.starts_with("ref: " + lines_prefix(sid))) << head;
  EXPECT_NE(head, "ref: " + plan.line_refname + "\n");
  EXPECT_EQ(run_git(device_c.bare, {"rev-parse", head.substr(5, head.size() - 6)}), saved.id + "\n");
}

TEST_F(SyncScenario, PublishRefusesALineTipThatIsNoCheckpoint) {
  const std::string sid = project_.create_session(std::string(kSessionId));
  auto refused = publish::publish_session_line(project_.bare, sid, "feature/y", kNoTokens, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "session " + sid + " has no saved checkpoint to publish");
  auto no_branch = publish::publish_session_line(project_.bare, sid, "", kNoTokens, false);
  ASSERT_FALSE(no_branch);
  EXPECT_EQ(no_branch.error().kind, publish::PublishError::Kind::no_branch);
}

}  // namespace
}  // namespace quaverlin::substrate::testing
