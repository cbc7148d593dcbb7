// Moving a session's line onto a newer base: the claim between devices, the
// replay with a conflict settled by the user, and the finalisation.
#include "substrate/base_update/base_update.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/checkout.hpp"
#include "substrate/worktree/restore.hpp"
#include "support/lock_waiters.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using namespace base_update;

class BaseUpdate : public ::testing::Test {
 protected:
  BaseUpdate() : sid_(project_.create_session("12345678-9abc-4def-8123-456789abcdef")), wt_(project_.worktree(sid_)) {}

  std::string save(const std::string& file, const std::string& text, const std::string& title) {
    write_file(wt_ / file, text);
    checkpoint::CheckpointRequest request;
    request.worktree = wt_;
    request.session_id = sid_;
    request.title = title;
    request.scrollback = "scrollback " + title;
    return checkpoint::substrate_create_checkpoint(request).value().id;
  }

  void advance_base(const std::string& readme) {
    auto upstream = RepoBuilder::clone(project_.origin.string(), project_.temp / "upstream");
    upstream.write("README.md", readme);
    upstream.commit_file("upstream.txt", "from upstream\n", "upstream work");
    upstream.git({"push", "origin", "main"});
    project_.git({"fetch", "origin"});
    project_.git({"update-ref", "refs/heads/main", project_.git({"rev-parse", "refs/remotes/origin/main"}).substr(0, 40)});
  }

  // What `upstream` committed becomes origin's main and the project's.
  void publish(RepoBuilder& upstream) {
    upstream.git({"push", "-q", "origin", "main"});
    project_.git({"fetch", "origin"});
    project_.git({"update-ref", "refs/heads/main", project_.git({"rev-parse", "refs/remotes/origin/main"}).substr(0, 40)});
  }

  // The session moves onto the project's main, as when it starts there.
  void start_on_main() {
    ASSERT_TRUE(finalize_base_update(project_.bare, wt_,
                                     plan_base_update_replay(project_.bare, sid_, "main").value().value(),
                                     project_.git({"rev-parse", "main"}).substr(0, 40)));
  }

  // The tree `git rebase --onto` makes of the line's commits.
  std::string rebased_tree(const ReplayPlan& plan, const std::string& tip) {
    const fs::path scratch = project_.temp / "rebase";
    project_.git({"worktree", "add", "-q", "--detach", scratch.string(), tip});
    run_git(scratch, {"-c", "user.name=T", "-c", "user.email=t@example.test", "rebase", "-q", "--onto", plan.new_base,
                      plan.old_base});
    return run_git(scratch, {"ls-tree", "-r", "HEAD"});
  }

  SubstrateProject project_;
  std::string sid_;
  fs::path wt_;
};

TEST(BaseUpdateClaim, IsALeaseBetweenDevices) {
  SubstrateProject project;
  const std::string sid = project.create_session("0000000000000042");
  auto mine = acquire_base_update_claim(project.bare, sid, "device-a", 1000).value();
  ASSERT_TRUE(std::holds_alternative<Acquired>(mine));
  auto other = acquire_base_update_claim(project.bare, sid, "device-b", 1000 + kClaimStaleAfterMs - 1).value();
  ASSERT_TRUE(std::holds_alternative<HeldByOther>(other));
  EXPECT_EQ(std::get<HeldByOther>(other).claim.device_id, "device-a");
  auto renewed = acquire_base_update_claim(project.bare, sid, "device-a", 5000).value();
  EXPECT_FALSE(std::get<Acquired>(renewed).previous);
  auto taken = acquire_base_update_claim(project.bare, sid, "device-b", 5000 + kClaimStaleAfterMs).value();
  ASSERT_TRUE(std::holds_alternative<Acquired>(taken));
  EXPECT_EQ(std::get<Acquired>(taken).previous->device_id, "device-a");
  const std::string ref = session_ref_prefix(sid) + "base-update-claim";
  EXPECT_EQ(project.git({"rev-list", "--count", ref}), "3\n");
  EXPECT_EQ(project.git({"rev-parse", ref}).substr(0, 40), std::get<Acquired>(taken).commit);
  // Each device deletes its own claim only: device-b's stays when device-a
  // lets go of the update.
  ASSERT_TRUE(delete_base_update_claim(project.bare, sid, "device-a"));
  EXPECT_EQ(project.git({"rev-parse", ref}).substr(0, 40), std::get<Acquired>(taken).commit);
  ASSERT_TRUE(delete_base_update_claim(project.bare, sid, "device-b"));
  EXPECT_EQ(project.git({"for-each-ref", ref}), "");
  ASSERT_TRUE(delete_base_update_claim(project.bare, sid, "device-b"));
}

// The claim is weighed and written in one step under the session's lock: a
// claim of another device that lands while the acquisition waits for the
// lock is seen, and refuses it, instead of being overwritten.
TEST(BaseUpdateClaim, IsWeighedAndWrittenUnderTheSessionLock) {
  SubstrateProject project;
  const std::string sid = project.create_session("0000000000000043");
  const std::string ref = session_ref_prefix(sid) + "base-update-claim";
  ASSERT_TRUE(std::holds_alternative<Acquired>(acquire_base_update_claim(project.bare, sid, "device-b", 1000).value()));
  const std::string theirs = project.git({"rev-parse", ref}).substr(0, 40);
  ASSERT_TRUE(delete_base_update_claim(project.bare, sid, "device-b"));

  auto lock = SessionWriteLock::acquire(project.bare, sid);
  ASSERT_TRUE(lock);
  std::optional<SessionWriteLock> held(std::move(*lock));
  std::atomic<bool> done = false;
  BaseUpdateResult<ClaimOutcome> outcome = std::unexpected(BaseUpdateError{BaseUpdateError::Kind::git_step, "not run"});
  std::thread mine([&] {
    outcome = acquire_base_update_claim(project.bare, sid, "device-a", 2000);
    done = true;
  });
  const bool waited = quaverlin::testing::wait_for_lock_waiter(project.bare / "quaverlin-locks" / (sid + ".lock"),
                                                               [&] { return done.load(); });
  // Device B's claim arrives (as a fetch brings it) while A waits.
  project.git({"update-ref", ref, theirs});
  held.reset();
  mine.join();
  EXPECT_TRUE(waited) << "the claim was acquired without the session's lock";
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(std::holds_alternative<HeldByOther>(*outcome));
  EXPECT_EQ(std::get<HeldByOther>(*outcome).claim.device_id, "device-b");
  EXPECT_EQ(project.git({"rev-parse", ref}).substr(0, 40), theirs);
}

// Each progress write names the commit its writer saw last: a writer that
// is behind (another run moved or removed the ref) fails and changes nothing.
TEST(BaseUpdateProgress, MovesOnlyFromTheCommitTheWriterSawLast) {
  SubstrateProject project;
  const std::string sid = project.create_session("0000000000000044");
  const std::string ref = session_ref_prefix(sid) + "base-update-progress";
  auto snapshot = [&](const std::string& tip) {
    ProgressSnapshot s;
    s.short_sid = sid;
    s.line_refname = line_ref_name(sid, sid);
    s.rewritten_tip = tip;
    s.device_id = "device-a";
    return s;
  };
  auto at = [&] { return project.git({"for-each-ref", "--format=%(objectname)", ref}).substr(0, 40); };
  auto first = write_base_update_progress(project.bare, snapshot("aaaaaaaa"), std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(at(), *first);
  auto second = write_base_update_progress(project.bare, snapshot("bbbbbbbb"), *first);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(project.git({"rev-parse", *second + "^"}).substr(0, 40), *first);

  struct Stale {
    const char* what;
    std::optional<std::string> expected;
  };
  for (const Stale& stale : {Stale{"a writer that saw no progress", std::nullopt},
                             Stale{"a writer one commit behind", *first}}) {
    auto refused = write_base_update_progress(project.bare, snapshot("cccccccc"), stale.expected);
    ASSERT_FALSE(refused) << stale.what;
    EXPECT_EQ(refused.error().kind, BaseUpdateError::Kind::ref_changed) << stale.what;
    EXPECT_NE(refused.error().message.find("was changed by another writer"), std::string::npos) << refused.error().message;
    EXPECT_EQ(at(), *second) << stale.what;
    EXPECT_EQ(read_base_update_progress(project.bare, sid).value()->rewritten_tip, "bbbbbbbb") << stale.what;
  }
  // A new run cleared the progress: the old run's next write does not bring it back.
  ASSERT_TRUE(clear_base_update_progress(project.bare, sid));
  auto gone = write_base_update_progress(project.bare, snapshot("dddddddd"), *second);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, BaseUpdateError::Kind::ref_changed);
  EXPECT_EQ(at(), "");
}

TEST_F(BaseUpdate, ReplaysTheLineWithAConflictSettledByTheUser) {
  const std::string c1 = save("README.md", "hello from the session\n", "edit readme");
  write_file(wt_ / "tool.sh", "#!/bin/sh\necho hi\n");
  ::chmod((wt_ / "tool.sh").c_str(), 0755);
  const std::string c2 = save("notes.txt", "notes\n", "add tool");
  advance_base("hello from upstream\n");

  auto plan = plan_base_update_replay(project_.bare, sid_, "origin/main");
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_TRUE(*plan);
  EXPECT_EQ((*plan)->replay_commits, (std::vector<std::string>{c1, c2}));
  EXPECT_EQ((*plan)->planned_tip, c2);

  RewriteRequest first{(*plan)->new_base, c1, 1700000000000, {c2}, 2, "device-a"};
  auto blocked = rewrite_line_commit(project_.bare, **plan, first);
  ASSERT_TRUE(blocked) << blocked.error().message;
  ASSERT_TRUE(std::holds_alternative<BlockedCommit>(*blocked));
  const auto& block = std::get<BlockedCommit>(*blocked);
  EXPECT_EQ(block.merge.conflict_paths, std::vector<std::string>{"README.md"});
  EXPECT_EQ(block.snapshot.remaining_commit_oids, (std::vector<std::string>{c1, c2}));
  ASSERT_TRUE(write_base_update_progress(project_.bare, block.snapshot, std::nullopt));
  auto progress = read_base_update_progress(project_.bare, sid_).value();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->rewritten_tip, (*plan)->new_base);

  auto mismatch = write_resolved_commit(project_.bare, sid_, (*plan)->new_base, c1, block.merge,
                                        {{"README.md", std::string("x")}, {"other.txt", std::nullopt}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message,
            "resolution path set does not match blocked file set: missing: []; extra: [\"other.txt\"]");
  auto resolved = write_resolved_commit(project_.bare, sid_, (*plan)->new_base, c1, block.merge,
                                        {{"README.md", std::string("hello from both\n")}});
  ASSERT_TRUE(resolved) << resolved.error().message;
  const std::string r1 = resolved->rewritten_commit;
  EXPECT_TRUE(project_.git({"cat-file", "commit", r1}).ends_with("\nQuaverlin-Rebased-From-Oid: " + c1 + "\n"));
  EXPECT_EQ(project_.git({"rev-parse", payload_ref_name(sid_, r1)}), project_.git({"rev-parse", payload_ref_name(sid_, c1)}));

  auto second = rewrite_line_commit(project_.bare, **plan, {r1, c2, 1700000000000, {}, 2, "device-a"});
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_TRUE(std::holds_alternative<Rewritten>(*second));
  const std::string r2 = std::get<Rewritten>(*second).rewritten_commit;
  EXPECT_EQ(project_.git({"ls-tree", r2, "tool.sh"}).substr(0, 6), "100755");

  ASSERT_TRUE(finalize_base_update(project_.bare, wt_, **plan, r2));
  EXPECT_EQ(project_.git({"rev-parse", line_ref_name(sid_, sid_)}), r2 + "\n");
  EXPECT_EQ(project_.git({"rev-parse", *publish::base_update_archive_ref_name(line_ref_name(sid_, sid_), c2)}), c2 + "\n");
  EXPECT_EQ(read_file(wt_ / "README.md"), "hello from both\n");
  EXPECT_EQ(read_file(wt_ / "upstream.txt"), "from upstream\n");
  EXPECT_FALSE(read_base_update_progress(project_.bare, sid_).value());
  EXPECT_FALSE(plan_base_update_replay(project_.bare, sid_, "main").value());
  project_.expect_fsck_clean();
}

// Replays every commit of the plan cleanly and answers the last rewritten
// commit.
std::string replay_all(const fs::path& bare, const ReplayPlan& plan) {
  std::string tip = plan.new_base;
  for (std::size_t i = 0; i < plan.replay_commits.size(); ++i) {
    std::vector<std::string> later(plan.replay_commits.begin() + static_cast<std::ptrdiff_t>(i) + 1, plan.replay_commits.end());
    auto outcome = rewrite_line_commit(bare, plan, {tip, plan.replay_commits[i], 0, later, plan.replay_commits.size(), "d"});
    if (!outcome) throw std::runtime_error(outcome.error().message);
    if (!std::holds_alternative<Rewritten>(*outcome)) throw std::runtime_error("blocked on " + plan.replay_commits[i]);
    tip = std::get<Rewritten>(*outcome).rewritten_commit;
  }
  return tip;
}

// A checkpoint imported from a teammate keeps the teammate's commit as its
// second parent: the replay takes the line's checkpoints alone, along first
// parents, and the rewritten line still holds the teammate's file.
TEST_F(BaseUpdate, AReplayFollowsTheLineAlongFirstParents) {
  const std::string c1 = save("notes.txt", "notes\n", "notes");
  const auto [teammate, imported] = project_.import_teammate_commit(sid_, "teammate.txt", "teammate\n");
  advance_base("readme from upstream\n");

  auto plan = plan_base_update_replay(project_.bare, sid_, "main").value().value();
  EXPECT_EQ(plan.replay_commits, (std::vector<std::string>{c1, imported})) << "teammate " << teammate;
  const std::string rewritten = replay_all(project_.bare, plan);
  for (const char* file : {"notes.txt", "teammate.txt", "upstream.txt"}) {
    EXPECT_NO_THROW(project_.git({"cat-file", "-e", rewritten + ":" + file})) << file;
  }
}

// Links and modes survive a replay as `git rebase --onto` keeps them: a
// link made in the session stays a link, a mode the base changed on a file
// the session left alone stays changed, and the final checkout writes no
// file through a link on disk.
TEST_F(BaseUpdate, AReplayKeepsLinksAndModesAsGitRebaseDoes) {
  fs::create_symlink("README.md", wt_ / "readme-link");
  const std::string c1 = save("notes.txt", "notes\n", "link and notes");
  auto upstream = RepoBuilder::clone(project_.origin.string(), project_.temp / "upstream");
  upstream.git({"update-index", "--chmod=+x", "README.md"});
  upstream.git({"commit", "-q", "-m", "README becomes executable"});
  upstream.git({"push", "-q", "origin", "main"});
  project_.git({"fetch", "origin"});
  project_.git({"update-ref", "refs/heads/main", project_.git({"rev-parse", "refs/remotes/origin/main"}).substr(0, 40)});

  auto plan = plan_base_update_replay(project_.bare, sid_, "main").value().value();
  const std::string rewritten = replay_all(project_.bare, plan);

  const fs::path scratch = project_.temp / "rebase";
  project_.git({"worktree", "add", "-q", "--detach", scratch.string(), c1});
  run_git(scratch, {"-c", "user.name=T", "-c", "user.email=t@example.test", "rebase", "-q", "--onto", plan.new_base,
                    plan.old_base});
  EXPECT_EQ(project_.git({"ls-tree", "-r", rewritten}), run_git(scratch, {"ls-tree", "-r", "HEAD"}));
  EXPECT_EQ(project_.git({"ls-tree", rewritten, "readme-link"}).substr(0, 6), "120000");
  EXPECT_EQ(project_.git({"ls-tree", rewritten, "README.md"}).substr(0, 6), "100755");

  ASSERT_TRUE(finalize_base_update(project_.bare, wt_, plan, rewritten));
  EXPECT_TRUE(fs::is_symlink(wt_ / "readme-link"));
  EXPECT_EQ(fs::read_symlink(wt_ / "readme-link"), "README.md");
}

// A submodule entry the base adds names a commit of another repository,
// which this one does not hold: the replay keeps the entry as git does.
TEST_F(BaseUpdate, ABaseThatAddsASubmoduleEntryReplaysLikeGitRebase) {
  const std::string c1 = save("notes.txt", "notes\n", "notes");
  auto upstream = RepoBuilder::clone(project_.origin.string(), project_.temp / "upstream");
  upstream.git({"update-index", "--add", "--cacheinfo", "160000,1234567890123456789012345678901234567890,vendor/lib"});
  upstream.write(".gitmodules", "[submodule \"lib\"]\n\tpath = vendor/lib\n\turl = https://example.test/lib.git\n");
  upstream.git({"add", ".gitmodules"});
  upstream.git({"commit", "-q", "-m", "a submodule"});
  upstream.git({"push", "-q", "origin", "main"});
  project_.git({"fetch", "origin"});
  project_.git({"update-ref", "refs/heads/main", project_.git({"rev-parse", "refs/remotes/origin/main"}).substr(0, 40)});

  auto plan = plan_base_update_replay(project_.bare, sid_, "main").value().value();
  const std::string rewritten = replay_all(project_.bare, plan);
  const fs::path scratch = project_.temp / "rebase";
  project_.git({"worktree", "add", "-q", "--detach", scratch.string(), c1});
  run_git(scratch, {"-c", "user.name=T", "-c", "user.email=t@example.test", "rebase", "-q", "--onto", plan.new_base,
                    plan.old_base});
  EXPECT_EQ(project_.git({"ls-tree", "-r", rewritten}), run_git(scratch, {"ls-tree", "-r", "HEAD"}));
}

// A file the base moved and the session changed (and one the session moved
// and the base changed) merge at the new place, as git's rename detection
// follows them: no modify/delete conflict.
TEST_F(BaseUpdate, RenamesAreFollowedAsGitRebaseFollowsThem) {
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "line " + std::to_string(i) + "\n";
  auto upstream = RepoBuilder::clone(project_.origin.string(), project_.temp / "upstream");
  upstream.write("guide.txt", lines).write("moved-by-session.txt", lines).commit("two guides");
  upstream.git({"push", "-q", "origin", "main"});
  project_.git({"fetch", "origin"});
  project_.git({"update-ref", "refs/heads/main", project_.git({"rev-parse", "refs/remotes/origin/main"}).substr(0, 40)});
  // The session starts on that base: its worktree moves there.
  ASSERT_TRUE(finalize_base_update(project_.bare, wt_,
                                   plan_base_update_replay(project_.bare, sid_, "main").value().value(),
                                   project_.git({"rev-parse", "main"}).substr(0, 40)));

  write_file(wt_ / "guide.txt", "line 0 changed by the session\n" + lines.substr(lines.find('\n') + 1));
  fs::rename(wt_ / "moved-by-session.txt", wt_ / "renamed-by-session.txt");
  const std::string c1 = save("notes.txt", "notes\n", "edit and move");
  upstream.git({"mv", "guide.txt", "docs-guide.txt"});
  upstream.write("moved-by-session.txt", lines + "line added upstream\n");
  upstream.commit("move the guide, extend the other");
  upstream.git({"push", "-q", "origin", "main"});
  project_.git({"fetch", "origin"});
  project_.git({"update-ref", "refs/heads/main", project_.git({"rev-parse", "refs/remotes/origin/main"}).substr(0, 40)});

  auto plan = plan_base_update_replay(project_.bare, sid_, "main").value().value();
  const std::string rewritten = replay_all(project_.bare, plan);
  const fs::path scratch = project_.temp / "rebase";
  project_.git({"worktree", "add", "-q", "--detach", scratch.string(), c1});
  run_git(scratch, {"-c", "user.name=T", "-c", "user.email=t@example.test", "rebase", "-q", "--onto", plan.new_base,
                    plan.old_base});
  EXPECT_EQ(project_.git({"ls-tree", "-r", rewritten}), run_git(scratch, {"ls-tree", "-r", "HEAD"}));
}

// Both sides moved a file. To one place, it merges there with both edits;
// to two (git's rename/rename), neither move is taken: both places are
// conflicts holding both edits, and the user keeps one.
TEST_F(BaseUpdate, AFileBothSidesMovedMergesAtOnePlaceAndIsAConflictAtTwo) {
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "line " + std::to_string(i) + "\n";
  auto edited = [&](std::initializer_list<int> at) {
    std::string text;
    for (int i = 0; i < 20; ++i) {
      const bool edit = std::find(at.begin(), at.end(), i) != at.end();
      text += "line " + std::to_string(i) + (edit ? " edited" : "") + "\n";
    }
    return text;
  };
  auto upstream = RepoBuilder::clone(project_.origin.string(), project_.temp / "upstream");
  upstream.write("src/util.go", lines).write("src/helper.go", lines).commit("util and helper");
  publish(upstream);
  start_on_main();

  fs::create_directories(wt_ / "lib");
  fs::remove(wt_ / "src/util.go");
  write_file(wt_ / "src/strutil.go", edited({3}));
  fs::remove(wt_ / "src/helper.go");
  write_file(wt_ / "lib/helper.go", edited({2}));
  const std::string c1 = save("notes.txt", "notes\n", "move util and helper");
  upstream.remove("src/util.go").write("pkg/util.go", edited({10}));
  upstream.remove("src/helper.go").write("lib/helper.go", edited({15}));
  upstream.commit("move util and helper");
  publish(upstream);

  auto plan = plan_base_update_replay(project_.bare, sid_, "main").value().value();
  auto outcome = rewrite_line_commit(project_.bare, plan, {plan.new_base, c1, 0, {}, 1, "d"});
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(std::holds_alternative<BlockedCommit>(*outcome)) << "two copies of util.go, each with one edit";
  const auto& block = std::get<BlockedCommit>(*outcome);
  EXPECT_EQ(block.merge.conflict_paths, (std::vector<std::string>{"pkg/util.go", "src/strutil.go"}));
  for (const auto& file : block.merge.files) {
    if (file.clean) continue;
    EXPECT_EQ(file.description, "src/util.go was moved to src/strutil.go in the session and to pkg/util.go on the new "
                                "base; keep one: the merge keeps both sides' edits where it is used, and the side "
                                "without the file removes the other copy")
        << file.path;
    EXPECT_EQ(file.merged, edited({3, 10})) << file.path;
  }
  // Both edits merged cleanly: that is the file's merge at either place.
  EXPECT_EQ(block.merged_clean, (std::set<std::string>{"pkg/util.go", "src/strutil.go"}));

  auto resolved = write_resolved_commit(project_.bare, sid_, plan.new_base, c1, block.merge,
                                        {{"pkg/util.go", std::nullopt}, {"src/strutil.go", edited({3, 10})}});
  ASSERT_TRUE(resolved) << resolved.error().message;
  const std::string tree = resolved->rewritten_commit;
  const std::string listed = project_.git({"ls-tree", "-r", "--name-only", tree});
  for (const char* gone : {"src/util.go", "pkg/util.go", "src/helper.go"}) {
    EXPECT_EQ(listed.find(std::string(gone) + "\n"), std::string::npos) << gone;
  }
  EXPECT_EQ(project_.git({"show", tree + ":lib/helper.go"}), edited({2, 15}));
  EXPECT_EQ(project_.git({"show", tree + ":src/strutil.go"}), edited({3, 10}));
}

// One side moved a file that the other deleted (git's rename/delete): the
// replay stops on the new place, holding the mover's copy, and the user
// keeps the move or the deletion. Neither goes in without a word.
class MovedAndDeleted : public BaseUpdate, public ::testing::WithParamInterface<bool> {};

TEST_P(MovedAndDeleted, IsAConflictAtTheNewPlace) {
  const bool session_moves = GetParam();
  const std::string description =
      session_moves ? "a.txt was moved to b.txt in the session and deleted on the new base; keep one"
                    : "a.txt was deleted in the session and moved to b.txt on the new base; keep one";
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "line " + std::to_string(i) + "\n";
  const std::string moved = "line 0 edited by the mover\n" + lines.substr(lines.find('\n') + 1);
  auto upstream = RepoBuilder::clone(project_.origin.string(), project_.temp / "upstream");
  upstream.write("a.txt", lines).commit("a");
  publish(upstream);
  start_on_main();
  fs::remove(wt_ / "a.txt");
  if (session_moves) write_file(wt_ / "b.txt", moved);
  const std::string c1 = save("notes.txt", "notes\n", "move or delete a.txt");
  upstream.remove("a.txt");
  if (!session_moves) upstream.write("b.txt", moved);
  upstream.commit("move or delete a.txt");
  publish(upstream);

  auto plan = plan_base_update_replay(project_.bare, sid_, "main").value().value();
  // git rebase stops here too, with b.txt unmerged.
  const fs::path scratch = project_.temp / "rebase";
  project_.git({"worktree", "add", "-q", "--detach", scratch.string(), c1});
  EXPECT_THROW(run_git(scratch, {"-c", "user.name=T", "-c", "user.email=t@example.test", "rebase", "-q", "--onto",
                                 plan.new_base, plan.old_base}),
               std::runtime_error);
  EXPECT_NE(run_git(scratch, {"ls-files", "-u"}).find("\tb.txt\n"), std::string::npos);

  auto outcome = rewrite_line_commit(project_.bare, plan, {plan.new_base, c1, 0, {}, 1, "d"});
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(std::holds_alternative<BlockedCommit>(*outcome)) << "replayed as clean";
  const auto& block = std::get<BlockedCommit>(*outcome);
  EXPECT_EQ(block.merge.conflict_paths, (std::vector<std::string>{"b.txt"}));
  for (const auto& file : block.merge.files) {
    if (file.clean) continue;
    EXPECT_EQ(file.description, description);
    EXPECT_EQ(file.merged, moved);
  }
  // Keeping the deletion leaves the file at neither place.
  auto resolved = write_resolved_commit(project_.bare, sid_, plan.new_base, c1, block.merge,
                                        {{"b.txt", std::nullopt, session_moves ? TakenSide::theirs : TakenSide::ours}});
  ASSERT_TRUE(resolved) << resolved.error().message;
  const std::string listed = project_.git({"ls-tree", "-r", "--name-only", resolved->rewritten_commit});
  EXPECT_EQ(listed.find("a.txt"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("b.txt"), std::string::npos) << listed;
}

INSTANTIATE_TEST_SUITE_P(BaseUpdate, MovedAndDeleted, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SessionMovesBaseDeletes" : "SessionDeletesBaseMoves"; });

// A file one side moved keeps the mode the other side gave it, as git's
// rebase keeps it: a script made executable in the session that the base
// moved, and one the session moved that the base made executable.
TEST_F(BaseUpdate, AMovedFileKeepsTheOtherSidesModeChange) {
  auto upstream = RepoBuilder::clone(project_.origin.string(), project_.temp / "upstream");
  upstream.write("tools/run.sh", "#!/bin/sh\necho run\n").write("tools/go.sh", "#!/bin/sh\necho go\n").commit("scripts");
  publish(upstream);
  start_on_main();

  fs::permissions(wt_ / "tools/run.sh", fs::perms(0755));
  fs::create_directories(wt_ / "bin");
  fs::rename(wt_ / "tools/go.sh", wt_ / "bin/go.sh");
  const std::string c1 = save("notes.txt", "notes\n", "run.sh executable, go.sh moved");
  upstream.git({"mv", "tools/run.sh", "tools/run-all.sh"});
  fs::permissions(upstream.path() / "tools/go.sh", fs::perms(0755));
  upstream.commit("run.sh moved, go.sh executable");
  publish(upstream);

  auto plan = plan_base_update_replay(project_.bare, sid_, "main").value().value();
  const std::string rewritten = replay_all(project_.bare, plan);
  EXPECT_EQ(project_.git({"ls-tree", rewritten, "tools/run-all.sh"}).substr(0, 6), "100755");
  EXPECT_EQ(project_.git({"ls-tree", rewritten, "bin/go.sh"}).substr(0, 6), "100755");
  EXPECT_EQ(project_.git({"ls-tree", "-r", rewritten}), rebased_tree(plan, c1));
}

// A file where the other side keeps a folder, either way round: the session
// turned folder d into a file while the base added d/y, and the base turned
// folder e into a file while the session added e/new. Git stops on both;
// the replay blocks on both paths of each, and whichever the user keeps is
// in the tree, the other not.
TEST_F(BaseUpdate, AFileWhereTheOtherSideKeepsAFolderIsAConflict) {
  auto upstream = RepoBuilder::clone(project_.origin.string(), project_.temp / "upstream");
  upstream.write("d/x", "x\n").write("e/x", "x\n").commit("two folders");
  publish(upstream);
  start_on_main();

  fs::remove_all(wt_ / "d");
  write_file(wt_ / "e/new", "new in the session\n");
  const std::string c1 = save("d", "d is a file in the session\n", "d becomes a file, e/new");
  upstream.write("d/y", "y from the base\n").remove("e").write("e", "e is a file on the base\n");
  upstream.commit("d/y, e becomes a file");
  publish(upstream);

  auto plan = plan_base_update_replay(project_.bare, sid_, "main").value().value();
  auto outcome = rewrite_line_commit(project_.bare, plan, {plan.new_base, c1, 0, {}, 1, "d"});
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(std::holds_alternative<BlockedCommit>(*outcome)) << "a clean replay would drop d or e";
  const auto& block = std::get<BlockedCommit>(*outcome);
  EXPECT_EQ(block.merge.conflict_paths, (std::vector<std::string>{"d", "d/y", "e", "e/new"}));

  auto both = write_resolved_commit(project_.bare, sid_, plan.new_base, c1, block.merge,
                                    {{"d", std::string("d\n")}, {"d/y", std::string("y\n")}, {"e", std::nullopt},
                                     {"e/new", std::string("new\n")}});
  EXPECT_FALSE(both) << "d and d/y cannot both be in one tree";
  auto resolved = write_resolved_commit(project_.bare, sid_, plan.new_base, c1, block.merge,
                                        {{"d", std::string("d is a file in the session\n")}, {"d/y", std::nullopt},
                                         {"e", std::string("e is a file on the base\n")}, {"e/new", std::nullopt}});
  ASSERT_TRUE(resolved) << resolved.error().message;
  const std::string tree = resolved->rewritten_commit;
  EXPECT_EQ(project_.git({"show", tree + ":d"}), "d is a file in the session\n");
  EXPECT_EQ(project_.git({"show", tree + ":e"}), "e is a file on the base\n");
  const std::string listed = project_.git({"ls-tree", "-r", "--name-only", tree});
  for (const char* gone : {"d/x", "d/y", "e/x", "e/new"}) {
    EXPECT_EQ(listed.find(std::string(gone) + "\n"), std::string::npos) << gone;
  }
}

TEST_F(BaseUpdate, FinalisationRefusesALineThatMovedMeanwhile) {
  save("a.txt", "a\n", "a");
  advance_base("moved\n");
  auto plan = plan_base_update_replay(project_.bare, sid_, "main").value().value();
  auto rewritten = rewrite_line_commit(project_.bare, plan, {plan.new_base, plan.replay_commits[0], 0, {}, 1, "d"}).value();
  const std::string saved_meanwhile = save("b.txt", "b\n", "saved during the update");
  auto refused = finalize_base_update(project_.bare, wt_, plan, std::get<Rewritten>(rewritten).rewritten_commit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BaseUpdateError::Kind::line_ref_moved);
  EXPECT_EQ(project_.git({"rev-parse", line_ref_name(sid_, sid_)}), saved_meanwhile + "\n");
}

// A restore during the update moved the worktree to a new line: the update
// of the old line does not write its files there.
TEST_F(BaseUpdate, FinalisationRefusesAWorktreeRestoredMeanwhile) {
  const std::string first = save("a.txt", "a\n", "a");
  const std::string second = save("a.txt", "b\n", "b");
  advance_base("moved\n");
  auto plan = plan_base_update_replay(project_.bare, sid_, "main").value().value();
  const std::string rewritten = replay_all(project_.bare, plan);
  ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project_.bare, project_.home, sid_, first));
  auto refused = finalize_base_update(project_.bare, wt_, plan, rewritten);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BaseUpdateError::Kind::line_ref_moved);
  EXPECT_EQ(project_.git({"rev-parse", line_ref_name(sid_, sid_)}), second + "\n");
  EXPECT_EQ(read_file(wt_ / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(wt_ / "upstream.txt"));
}

// The line moves and the worktree follows under the session's lock: a
// checkpoint in between would commit the old files onto the new tip.
TEST_F(BaseUpdate, FinalisationHoldsTheSessionLock) {
  const std::string tip = save("a.txt", "a\n", "a");
  advance_base("moved\n");
  auto plan = plan_base_update_replay(project_.bare, sid_, "main").value().value();
  const std::string rewritten = replay_all(project_.bare, plan);
  std::optional<SessionWriteLock> held(SessionWriteLock::acquire(project_.bare, sid_).value());
  std::atomic<bool> done = false;
  BaseUpdateResult<FinalizedBaseUpdate> finished =
      std::unexpected(BaseUpdateError{BaseUpdateError::Kind::git_step, "not run"});
  std::thread finishing([&] {
    finished = finalize_base_update(project_.bare, wt_, plan, rewritten);
    done = true;
  });
  const bool waited = quaverlin::testing::wait_for_lock_waiter(project_.bare / "quaverlin-locks" / (sid_ + ".lock"),
                                                               [&] { return done.load(); });
  const std::string while_held = project_.git({"rev-parse", line_ref_name(sid_, sid_)});
  held.reset();
  finishing.join();
  EXPECT_TRUE(waited) << "the line moved without the session's lock";
  EXPECT_EQ(while_held, tip + "\n");
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_EQ(read_file(wt_ / "upstream.txt"), "from upstream\n");
}

// The last checkout fails (an ignored file the new base tracks cannot be
// moved aside): the line goes back to the tip the worktree still holds,
// and the update can run again once the cause is gone.
TEST_F(BaseUpdate, AFinalCheckoutThatFailsLeavesTheLineWhereTheWorktreeIs) {
  const std::string c1 = save(".gitignore", "*.log\n", "ignore logs");
  write_file(wt_ / "run.log", "the user's own log\n");
  auto upstream = RepoBuilder::clone(project_.origin.string(), project_.temp / "upstream");
  upstream.write("run.log", "tracked upstream\n");
  upstream.git({"add", "-f", "run.log"});
  upstream.git({"commit", "-q", "-m", "track the log"});
  upstream.git({"push", "-q", "origin", "main"});
  project_.git({"fetch", "origin"});
  project_.git({"update-ref", "refs/heads/main", project_.git({"rev-parse", "refs/remotes/origin/main"}).substr(0, 40)});
  const fs::path recovery = worktree::session_recovery_dir(wt_);
  fs::create_directories(recovery.parent_path());
  write_file(recovery, "a file where the recovery folder goes\n");

  auto plan = plan_base_update_replay(project_.bare, sid_, "main").value().value();
  const std::string rewritten = replay_all(project_.bare, plan);
  auto failed = finalize_base_update(project_.bare, wt_, plan, rewritten);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("run.log"), std::string::npos) << failed.error().message;
  EXPECT_EQ(project_.git({"rev-parse", line_ref_name(sid_, sid_)}), c1 + "\n");
  EXPECT_EQ(read_file(wt_ / "run.log"), "the user's own log\n");

  fs::remove(recovery);
  ASSERT_TRUE(finalize_base_update(project_.bare, wt_, plan, rewritten));
  EXPECT_EQ(project_.git({"rev-parse", line_ref_name(sid_, sid_)}), rewritten + "\n");
  EXPECT_EQ(read_file(wt_ / "run.log"), "tracked upstream\n");
}

// A final checkout undone after it moved an ignored file out of the new
// base's way (here the line cannot move: a stale lock on it) puts the file
// back: it is in no checkpoint and no WIP the rollback could take it from.
TEST_F(BaseUpdate, AnUndoneFinalCheckoutPutsTheIgnoredFilesItMovedBack) {
  const std::string c1 = save(".gitignore", "*.yml\n", "ignore yml");
  write_file(wt_ / "config/local.yml", "SECRET\n");
  auto upstream = RepoBuilder::clone(project_.origin.string(), project_.temp / "upstream");
  upstream.write("config/local.yml", "tracked upstream\n");
  upstream.git({"add", "-f", "config/local.yml"});
  upstream.git({"commit", "-q", "-m", "track the settings"});
  publish(upstream);
  auto plan = plan_base_update_replay(project_.bare, sid_, "main").value().value();
  const std::string rewritten = replay_all(project_.bare, plan);
  const fs::path lock = project_.bare / (line_ref_name(sid_, sid_) + ".lock");
  write_file(lock, "");

  auto failed = finalize_base_update(project_.bare, wt_, plan, rewritten);
  ASSERT_FALSE(failed);
  EXPECT_EQ(project_.git({"rev-parse", line_ref_name(sid_, sid_)}), c1 + "\n");
  EXPECT_EQ(read_file(wt_ / "config/local.yml"), "SECRET\n") << failed.error().message;
  const fs::path recovery = worktree::session_recovery_dir(wt_);
  EXPECT_TRUE(!fs::exists(recovery) || fs::is_empty(recovery)) << failed.error().message;

  fs::remove(lock);
  auto done = finalize_base_update(project_.bare, wt_, plan, rewritten);
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_TRUE(done->recovery_folder);
  EXPECT_EQ(read_file(*done->recovery_folder / "config/local.yml"), "SECRET\n");
}

// The rewritten files go in before the line moves. A line that cannot move
// then (a stale lock on it) puts the files back; a process killed while they
// are written leaves the line at its old tip, so the disk reads as the
// update's changes on it, never as the update undone.
TEST_F(BaseUpdate, TheFinalCheckoutComesBeforeTheLineMoves) {
  const std::string tip = save("a.txt", "a\n", "a");
  auto upstream = RepoBuilder::clone(project_.origin.string(), project_.temp / "upstream");
  upstream.write("README.md", "readme from upstream\n");
  upstream.commit_file("big.txt", std::string(64 * 1024, 'b'), "a big file");
  upstream.git({"push", "-q", "origin", "main"});
  project_.git({"fetch", "origin"});
  project_.git({"update-ref", "refs/heads/main", project_.git({"rev-parse", "refs/remotes/origin/main"}).substr(0, 40)});
  auto plan = plan_base_update_replay(project_.bare, sid_, "main").value().value();
  const std::string rewritten = replay_all(project_.bare, plan);
  const fs::path lock = project_.bare / (line_ref_name(sid_, sid_) + ".lock");
  write_file(lock, "");
  auto refused = finalize_base_update(project_.bare, wt_, plan, rewritten);
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_file(wt_ / "README.md"), "hello\n");
  EXPECT_FALSE(fs::exists(wt_ / "big.txt"));
  fs::remove(lock);

  ASSERT_TRUE(killed_while_writing(wt_ / "big.txt", [&] { (void)finalize_base_update(project_.bare, wt_, plan, rewritten); }));
  EXPECT_EQ(project_.git({"rev-parse", line_ref_name(sid_, sid_)}), tip + "\n");
}

}  // namespace
}  // namespace quaverlin::substrate::testing
