// Merging a session's published work into its parent branch, against a real
// origin over HTTP: each way the merge can go, and each way origin can have
// moved meanwhile. A base is only ever advanced on origin, never replaced.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "db/handle.hpp"
#include "environment/branch_turn.hpp"
#include "environment/fetch_turn.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/repository.hpp"
#include "paths/paths.hpp"
#include "projects/config_branch.hpp"
#include "environment/credentials.hpp"
#include "projects/publish_session.hpp"
#include "pull_request_commands/lifecycle_fixture.hpp"
#include "pull_request_commands/pull_request_lifecycle.hpp"
#include "records/record.hpp"
#include "session_registry/session_deletion.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/publish/session_push_queue.hpp"
#include "ids/short_sid.hpp"

namespace quaverlin::pull_request_commands {
namespace {

using project_commands::git_out;
using project_commands::kSessionId;
using testing::LifecycleProject;

// Runs `action` once, when the first push (or fetch, for `service`
// "git-upload-pack") after `arm()` asks origin for its refs.
struct BeforePush {
  std::atomic<bool> armed{false};
  std::string service = "git-receive-pack";
  std::function<void()> action;
  void operator()(const quaverlin::testing::HttpRequestRecord& request) {
    if (request.target.find("service=" + service) != std::string::npos && armed.exchange(false)) action();
  }
};

struct Case {
  const char* name;
  std::optional<bool> squash;
  std::optional<std::string> message;
  // What happens to origin before the merge (after the session published); may arm `before_push`.
  std::function<void(LifecycleProject&, BeforePush&)> meanwhile;
  // The expected failure's text ("" for success); a prefix when `prefix`.
  std::string error;
  bool prefix = false;
  // Text the failure must also hold, when not empty.
  std::string holds;
  // The local base holds a commit of the user's that origin lacks, which
  // it keeps.
  bool local_base_ahead = false;
};

std::string subject(const std::filesystem::path& repo, const std::string& rev) {
  return git_out(repo, {"log", "-1", "--format=%s", rev});
}

void push_from_outside(LifecycleProject& project, const std::string& name, const std::string& branch,
                       const std::string& file, const std::string& content) {
  auto outside = project.outside(name);
  if (branch != "main") outside.checkout(branch);
  outside.commit_file(file, content, "outside change to " + file);
  outside.git({"push", "--quiet", "origin", "HEAD:" + branch});
}

// A commit of the user's on the local base, never pushed.
void commit_on_local_main(LifecycleProject& project) {
  const auto& bare = project.source.bare;
  const std::string commit =
      git_out(bare, {"commit-tree", "refs/heads/main^{tree}", "-p", "refs/heads/main", "-m", "not pushed"});
  git_out(bare, {"update-ref", "refs/heads/main", commit});
}

TEST(MergeToParent, EachWayTheMergeGoes) {
  const std::vector<Case> cases = {
      {"fast-forward", std::nullopt, std::nullopt, {}, ""},
      {"squash", true, std::string("  Squashed work\n"), {}, ""},
      {"merge commit", false, std::nullopt,
       [](LifecycleProject& p, BeforePush&) { push_from_outside(p, "other", "main", "other.txt", "other\n"); }, ""},
      // The same change reached main another way: main holds the session's
      // tree but not its commits, which the merge joins to it.
      {"merge commit over a base holding the same tree", false, std::nullopt,
       [](LifecycleProject& p, BeforePush&) {
         push_from_outside(p, "same", "main", "feature.txt", "ours\n");
         p.carry_pull_request(9, "open");
       },
       ""},
      {"conflict", std::nullopt, std::nullopt,
       [](LifecycleProject& p, BeforePush&) { push_from_outside(p, "other", "main", "feature.txt", "theirs\n"); },
       "Git error: CONFLICT: Merge has conflicts that need to be resolved."},
      {"remote branch moved", std::nullopt, std::nullopt,
       [](LifecycleProject& p, BeforePush&) { push_from_outside(p, "other", "feature/x", "more.txt", "more\n"); },
       "Invalid operation: Remote branch 'feature/x' no longer matches its published checkpoint. Publish again "
       "before merging."},
      {"base moved on origin after the fetch", std::nullopt, std::nullopt,
       [](LifecycleProject& p, BeforePush& before_push) {
         auto outside = std::make_shared<quaverlin::testing::RepoBuilder>(p.outside("late"));
         outside->commit_file("late.txt", "late\n", "a late change");
         const std::string origin = p.origin_repo().string();
         before_push.action = [outside, origin] { outside->git({"push", "--quiet", origin, "HEAD:main"}); };
         before_push.armed = true;
       },
       "Git error: The merge was not pushed, and the local 'main' is as it was: ", true},
      {"origin silent at the push", std::nullopt, std::nullopt,
       [](LifecycleProject& p, BeforePush& before_push) {
         using namespace std::chrono_literals;
         environment::set_default_remote_silence_for_testing(300ms);
         // The push's pack is read and never answered.
         before_push.action = [&p] { p.fx.origin->stall(true); };
         before_push.armed = true;
       },
       // The pack went out: origin may hold the merge or not.
       "Git error: The merge may not have reached origin, and the local 'main' is as it was: ", true,
       "sent nothing for 0.3 s"},
      // The real silence limit holds: only the stop ends the push in time.
      {"the program stops while origin holds the push", std::nullopt, std::nullopt,
       [](LifecycleProject& p, BeforePush& before_push) {
         before_push.action = [&p] {
           p.fx.origin->stall(true);
           (void)p.state().runtime().shutdown(std::chrono::seconds(5));
         };
         before_push.armed = true;
       },
       "Merging 'feature/x' into 'main' stopped: Quaverlin is closing. The local 'main' is as it was, but origin may "
       "already hold the merge, which a new merge finds; merge again once it has started again."},
      {"the program stops while origin holds the fetch", std::nullopt, std::nullopt,
       [](LifecycleProject& p, BeforePush& before_fetch) {
         // A branch new on origin, so that the fetch asks for a pack.
         auto outside = p.outside("side");
         outside.commit_file("side.txt", "side\n", "side work");
         outside.git({"push", "--quiet", p.origin_repo().string(), "HEAD:refs/heads/side"});
         before_fetch.service = "git-upload-pack";
         before_fetch.action = [&p] {
           p.fx.origin->stall(true);
           (void)p.state().runtime().shutdown(std::chrono::seconds(5));
         };
         before_fetch.armed = true;
       },
       "Merging 'feature/x' into 'main' stopped: Quaverlin is closing. Merge again once it has started again."},
      {"squash without a message", true, std::string(" \t "), {},
       "Invalid operation: Enter a commit message before creating the squash merge."},
      // The push of the base would take the user's commit to origin with the
      // merge: refused before anything merges, as a promotion refuses it.
      {"the local base holds a commit origin lacks", std::nullopt, std::nullopt,
       [](LifecycleProject& p, BeforePush&) { commit_on_local_main(p); },
       "Git error: Local 'main' has 1 commit(s) not on origin — push or reset first", false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Reset {
      ~Reset() { environment::set_default_remote_silence_for_testing(std::nullopt); }
    } reset;
    auto before_push = std::make_shared<BeforePush>();
    LifecycleProject project([before_push](const auto& request) { (*before_push)(request); });
    const std::string main_before = project.origin_rev("refs/heads/main");
    const std::string tip = project.checkpoint("feature.txt", "ours\n");
    ASSERT_TRUE(projects::publish_session(project.state(), kSessionId, false, {}));
    ASSERT_EQ(project.origin_rev("refs/heads/feature/x"), tip);
    // The checkpoint's own push of the session's refs runs in the
    // background: once it has ended, the first push or fetch after an arm is
    // the merge's.
    project.settle_pushes();
    if (c.meanwhile) c.meanwhile(project, *before_push);
    const std::string main_meanwhile = project.origin_rev("refs/heads/main");
    const std::string branch_meanwhile = project.origin_rev("refs/heads/feature/x");
    const std::string local_meanwhile = git_out(project.source.bare, {"rev-parse", "refs/heads/main"});

    const auto started = std::chrono::steady_clock::now();
    auto merged = merge_to_parent(project.state(), kSessionId, "main", c.squash, c.message);
    // No case may wait a silence limit out that it does not set short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    if (!c.error.empty()) {
      ASSERT_FALSE(merged);
      if (c.prefix) {
        EXPECT_TRUE(merged.error().display().starts_with(c.error)) << merged.error().display();
      } else {
        EXPECT_EQ(merged.error().display(), c.error);
      }
      if (!c.holds.empty()) {
        EXPECT_NE(merged.error().display().find(c.holds), std::string::npos) << merged.error().display();
      }
      // Origin keeps what it had, a foreign commit included, and the session's
      // branch. (Read while a stall still holds what it held: a push let go
      // would reach origin now, though its client gave up on it long ago.)
      EXPECT_EQ(project.origin_rev("refs/heads/feature/x"), branch_meanwhile);
      if (std::string(c.name) == "base moved on origin after the fetch") {
        EXPECT_EQ(subject(project.origin_repo(), "refs/heads/main"), "a late change");
      } else {
        EXPECT_EQ(project.origin_rev("refs/heads/main"), main_meanwhile);
      }
      EXPECT_TRUE(project.events->payloads("sessions:updated").empty());
      // The local base is where the merge found it.
      EXPECT_EQ(git_out(project.source.bare, {"rev-parse", "refs/heads/main"}),
                c.local_base_ahead ? local_meanwhile : main_meanwhile);
      project.fx.origin->stall(false);
      continue;
    }
    ASSERT_TRUE(merged) << merged.error().display();
    ASSERT_TRUE(merged->commit_id);
    const std::string result = *merged->commit_id;
    EXPECT_TRUE(merged->warnings.empty());
    EXPECT_EQ(project.origin_rev("refs/heads/main"), result);
    EXPECT_EQ(project.origin_rev("refs/heads/feature/x"), "") << "the session's branch leaves origin";
    EXPECT_EQ(git_out(project.source.bare, {"rev-parse", "refs/quaverlin/base/main"}), result);
    if (const auto session = project.sessions->get_session_state(kSessionId); session && session->pr_number) {
      EXPECT_EQ(session->pr_state, std::optional<std::string>("merged"));
    }
    const std::string name = c.name;
    if (name == "fast-forward") {
      EXPECT_EQ(result, tip);
    } else if (name == "squash") {
      EXPECT_EQ(subject(project.origin_repo(), result), "Squashed work");
      EXPECT_EQ(git_out(project.origin_repo(), {"rev-parse", result + "^"}), main_before);
      EXPECT_EQ(git_out(project.origin_repo(), {"rev-parse", result + "^{tree}"}),
                git_out(project.origin_repo(), {"rev-parse", tip + "^{tree}"}));
    } else {
      if (name == "merge commit over a base holding the same tree") {
        ASSERT_EQ(git_out(project.origin_repo(), {"rev-parse", main_meanwhile + "^{tree}"}),
                  git_out(project.origin_repo(), {"rev-parse", tip + "^{tree}"}));
      }
      EXPECT_EQ(subject(project.origin_repo(), result), "Merge 'feature/x' into main");
      EXPECT_EQ(git_out(project.origin_repo(), {"rev-list", "--parents", "-n", "1", result}),
                result + " " + main_meanwhile + " " + tip);
    }
  }
}

TEST(MergeToParent, MarksOnlyASessionWithAPullRequestMergedAndWarnsOfAKeptBranch) {
  LifecycleProject project;
  const std::string tip = project.checkpoint("feature.txt", "ours\n");
  ASSERT_TRUE(projects::publish_session(project.state(), kSessionId, false, {}));
  // Origin refuses deletions: the merge stands, the kept branch is a warning.
  git_out(project.origin_repo(), {"config", "receive.denyDeletes", "true"});

  auto merged = merge_to_parent(project.state(), kSessionId, "main", std::nullopt, std::nullopt);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(merged->commit_id, std::optional<std::string>(tip));
  ASSERT_EQ(merged->warnings.size(), 1U);
  EXPECT_TRUE(merged->warnings[0].starts_with("The session was merged, but its branch 'feature/x' was not deleted "
                                              "on origin: "))
      << merged->warnings[0];
  EXPECT_EQ(project.origin_rev("refs/heads/feature/x"), tip);
  // No pull request: nothing about one is recorded or told.
  EXPECT_EQ(project.sessions->get_session_state(kSessionId)->pr_state, std::nullopt);
  EXPECT_TRUE(project.events->payloads("session:pr_updated").empty());

  // With a pull request the session reads "merged" everywhere, told once.
  auto db = project.db();
  ASSERT_TRUE(db::execute_write(db, "UPDATE sessions_v2 SET pr_number = 9, pr_url = 'https://github.zorv/acme/widget/pull/9', "
                                    "pr_state = 'open' WHERE id = ?",
                                {std::string(kSessionId)}));
  project.sessions->update_session(kSessionId, [](db::SessionRecord& r) {
    r.pr_number = 9;
    r.pr_url = "https://github.zorv/acme/widget/pull/9";
    r.pr_state = "open";
  });
  auto again = merge_to_parent(project.state(), kSessionId, "main", std::nullopt, std::nullopt);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(project.sessions->get_session_state(kSessionId)->pr_state, std::optional<std::string>("merged"));
  auto state = db.pool->fetch_optional("SELECT pr_state FROM sessions_v2 WHERE id = ?", {std::string(kSessionId)},
                                       [](db::Row& r) { return r.optional_text("pr_state"); });
  ASSERT_TRUE(state && *state);
  EXPECT_EQ(**state, std::optional<std::string>("merged"));
  EXPECT_EQ(project.events->order({"sessions:updated", "session:pr_updated"}, 2),
            (std::vector<std::string>{"sessions:updated", "session:pr_updated"}));
  EXPECT_NE(project.events->payloads("session:pr_updated").at(0).find(R"("pr_state":"merged")"), std::string::npos);

  // A base that is no branch name never reaches git.
  EXPECT_EQ(merge_to_parent(project.state(), kSessionId, "-main", std::nullopt, std::nullopt).error().display(),
            "Git error: Invalid branch name: '-main'");
}

// A branch the project came to protect after the session published to it
// (a record an older version stored) is merged from, never deleted.
TEST(MergeToParent, KeepsAProtectedBranchOnOrigin) {
  LifecycleProject project;
  const std::string tip = project.checkpoint("feature.txt", "ours\n");
  ASSERT_TRUE(projects::publish_session(project.state(), kSessionId, false, {}));
  auto config = project_config::make_default_project_config();
  config.git = project_config::ProjectGitConfig{};
  config.git->production_branch = "feature/x";
  ASSERT_TRUE(projects::save_config_to_branch(project.source.bare, config, "Config",
                                              environment::account_token(std::nullopt), {}));

  auto merged = merge_to_parent(project.state(), kSessionId, "main", std::nullopt, std::nullopt);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(project.origin_rev("refs/heads/main"), tip);
  EXPECT_EQ(project.origin_rev("refs/heads/feature/x"), tip);
  ASSERT_EQ(merged->warnings.size(), 1U);
  EXPECT_TRUE(merged->warnings[0].starts_with("The session was merged, but its branch 'feature/x' was kept on "
                                              "origin: Invalid operation: Cannot use 'feature/x' as a session "
                                              "branch"))
      << merged->warnings[0];
}

TEST(MergeToParent, APushOriginRefusedLeavesBothBasesAndTheRetryAddsOneCommit) {
  LifecycleProject project;
  const std::string main_before = project.origin_rev("refs/heads/main");
  const std::string tip = project.checkpoint("feature.txt", "ours\n");
  ASSERT_TRUE(projects::publish_session(project.state(), kSessionId, false, {}));
  // A protected branch: the forge's hook declines every update of main.
  const auto hook = project.origin_repo() / "hooks" / "pre-receive";
  std::filesystem::create_directories(hook.parent_path());
  {
    std::ofstream out(hook);
    out << "#!/bin/sh\nwhile read old new ref; do\n  [ \"$ref\" = refs/heads/main ] && "
           "{ echo 'GH006: Protected branch update failed for refs/heads/main.' >&2; exit 1; }\ndone\nexit 0\n";
  }
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);

  auto refused = merge_to_parent(project.state(), kSessionId, "main", true, std::string("Squashed work"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(project.origin_rev("refs/heads/main"), main_before);
  EXPECT_EQ(git_out(project.source.bare, {"rev-parse", "refs/heads/main"}), main_before);

  std::filesystem::remove(hook);
  auto merged = merge_to_parent(project.state(), kSessionId, "main", true, std::string("Squashed work"));
  ASSERT_TRUE(merged) << merged.error().display();
  const std::string result = project.origin_rev("refs/heads/main");
  EXPECT_EQ(git_out(project.origin_repo(), {"rev-list", "--count", main_before + ".." + result}), "1");
  EXPECT_EQ(git_out(project.origin_repo(), {"rev-parse", result + "^{tree}"}),
            git_out(project.origin_repo(), {"rev-parse", tip + "^{tree}"}));
}

// A commit pushed to the session's branch between the base's push and the
// branch's deletion was not merged: origin keeps the branch with it, and
// the merge says so.
TEST(MergeToParent, KeepsTheSessionsBranchWhenOriginMovedItAfterTheFetch) {
  LifecycleProject project;
  const std::string tip = project.checkpoint("feature.txt", "ours\n");
  ASSERT_TRUE(projects::publish_session(project.state(), kSessionId, false, {}));
  auto outside = project.outside("late");
  outside.checkout("feature/x");
  outside.commit_file("late.txt", "late\n", "late work on the session's branch");
  outside.git({"push", "--quiet", "origin", "HEAD:refs/heads/late"});
  const std::string late = project.origin_rev("refs/heads/late");
  // Once main has taken the merge, the late work lands on the session's branch.
  const auto hook = project.origin_repo() / "hooks" / "post-receive";
  std::filesystem::create_directories(hook.parent_path());
  {
    std::ofstream out(hook);
    out << "#!/bin/sh\nwhile read old new ref; do\n  [ \"$ref\" = refs/heads/main ] && "
           "git update-ref refs/heads/feature/x " << late << "\ndone\nexit 0\n";
  }
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);

  auto merged = merge_to_parent(project.state(), kSessionId, "main", std::nullopt, std::nullopt);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(project.origin_rev("refs/heads/main"), tip);
  EXPECT_EQ(project.origin_rev("refs/heads/feature/x"), late);
  ASSERT_EQ(merged->warnings.size(), 1U);
  EXPECT_EQ(merged->warnings[0], "The session was merged, but its branch 'feature/x' was kept on origin: it holds "
                                 "commit " + late.substr(0, 12) + ", which the merge did not take in.");
}

// A checkpoint made after the publish the merge took is not on the merged
// branch: the deletion check tells it, so closing the session keeps it.
TEST(MergeToParent, ACheckpointAfterThePublishIsToldAsUnpublished) {
  LifecycleProject project;
  auto unpublished = [&] {
    auto check = session_registry::check_session_deletion_safety(*project.sessions, kSessionId,
                                                                 paths::quaverlin_home_dir());
    if (!check) throw std::runtime_error(check.error().display());
    EXPECT_EQ(records::to_json(*check).find("has_unpublished_checkpoint") != std::string::npos,
              check->has_unpublished_checkpoint);
    return check->has_unpublished_checkpoint;
  };
  project.checkpoint("feature.txt", "ours\n");
  EXPECT_TRUE(unpublished());
  ASSERT_TRUE(projects::publish_session(project.state(), kSessionId, false, {}));
  ASSERT_TRUE(merge_to_parent(project.state(), kSessionId, "main", std::nullopt, std::nullopt));
  EXPECT_FALSE(unpublished());
  project.checkpoint("feature.txt", "after the merge\n");
  EXPECT_TRUE(unpublished());
}

// A merge into a base waits for the other work that moves that base here
// and on origin (another session's merge, a promotion, a push of it): it
// would push that work's merge as its own, or a refused push putting the
// base back would take it away.
TEST(MergeToParent, WaitsForTheBasesTurn) {
  LifecycleProject project;
  const std::string main_before = project.origin_rev("refs/heads/main");
  const std::string tip = project.checkpoint("feature.txt", "ours\n");
  ASSERT_TRUE(projects::publish_session(project.state(), kSessionId, false, {}));
  auto bare = environment::open_repository(project.source.bare);
  ASSERT_TRUE(bare);
  std::optional<environment::BranchTurn> held = environment::wait_for_branch_turn(bare->get(), "main", {});
  ASSERT_TRUE(held);
  auto merging = std::async(std::launch::async, [&] {
    return merge_to_parent(project.state(), kSessionId, "main", std::nullopt, std::nullopt);
  });
  EXPECT_EQ(merging.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_EQ(project.origin_rev("refs/heads/main"), main_before);
  held.reset();
  auto merged = merging.get();
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(project.origin_rev("refs/heads/main"), tip);
}

// From the check of origin's branch against what the session published to
// the branch's deletion, no push of the session's refs (a publish) runs: the
// deletion would take away a checkpoint the merge does not hold.
TEST(MergeToParent, WaitsForAPushOfTheSessionsRefsUnderWay) {
  LifecycleProject project;
  const std::string main_before = project.origin_rev("refs/heads/main");
  const std::string tip = project.checkpoint("feature.txt", "ours\n");
  ASSERT_TRUE(projects::publish_session(project.state(), kSessionId, false, {}));
  auto bare = environment::open_repository(project.source.bare);
  ASSERT_TRUE(bare);
  const std::string sid = ids::short_sid_for(kSessionId);
  auto held = substrate::publish::wait_for_push_turn(bare->get(), sid);
  ASSERT_TRUE(held);
  auto merging = std::async(std::launch::async, [&] {
    return merge_to_parent(project.state(), kSessionId, "main", std::nullopt, std::nullopt);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (substrate::publish::push_waiters(bare->get(), sid) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(substrate::publish::push_waiters(bare->get(), sid), 1u);
  EXPECT_EQ(project.origin_rev("refs/heads/main"), main_before);
  held.reset();
  auto merged = merging.get();
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(project.origin_rev("refs/heads/main"), tip);
}

// Holds the first fetch (or listing) of origin's refs after `arm()` until
// `release()`: an origin slow to answer the merge's fetch.
struct HeldFetch {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool held = false;
  bool released = false;
  void operator()(const quaverlin::testing::HttpRequestRecord& request) {
    if (request.target.find("service=git-upload-pack") == std::string::npos) return;
    std::unique_lock lock(mutex);
    if (!std::exchange(armed, false)) return;
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  void arm() {
    std::lock_guard lock(mutex);
    armed = true;
  }
  bool wait_until_held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};

// The merge's fetch of origin runs outside the session's push turn: a push
// of the session's refs, or a publish, goes ahead while origin holds it, and
// the merge then takes what the session holds after that push.
TEST(MergeToParent, PushesOfTheSessionGoOnWhileOriginHoldsTheMergesFetch) {
  for (const bool publish : {false, true}) {
    SCOPED_TRACE(publish ? "a publish" : "a push of the session's refs");
    auto fetch = std::make_shared<HeldFetch>();
    LifecycleProject project([fetch](const auto& request) { (*fetch)(request); });
    const std::string tip = project.checkpoint("feature.txt", "ours\n");
    ASSERT_TRUE(projects::publish_session(project.state(), kSessionId, false, {}));
    // Not published yet: the push below takes it to origin.
    const std::string later = project.checkpoint("later.txt", "later\n");
    auto bare = environment::open_repository(project.source.bare);
    ASSERT_TRUE(bare);
    const std::string sid = ids::short_sid_for(kSessionId);

    fetch->arm();
    auto merging = std::async(std::launch::async, [&] {
      return merge_to_parent(project.state(), kSessionId, "main", std::nullopt, std::nullopt);
    });
    struct Release {
      HeldFetch& fetch;
      ~Release() { fetch.release(); }
    } release{*fetch};
    ASSERT_TRUE(fetch->wait_until_held());
    auto pushing = std::async(std::launch::async, [&]() -> std::string {
      if (publish) {
        auto published = projects::publish_session(project.state(), kSessionId, false, {});
        return published ? "" : published.error().display();
      }
      auto pushed = substrate::publish::push_session_refs(project.source.bare, sid, {});
      return pushed ? "" : pushed.error().message;
    });
    // Until the push ended, waits for the session's turn, or (a publish,
    // whose branch origin took) waits for the held fetch to write origin's
    // tracking refs.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pushing.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           substrate::publish::push_waiters(bare->get(), sid) == 0 &&
           !(publish && environment::tracking_turn_waiters(bare->get()) > 0) &&
           std::chrono::steady_clock::now() < give_up) {
    }
    EXPECT_EQ(substrate::publish::push_waiters(bare->get(), sid), 0u)
        << "the push waited for the session's turn while origin held the merge's fetch";
    // What the push sends: the publish its branch, the other push the line.
    const auto line = substrate::publish::current_line_ref(bare->get(), sid);
    ASSERT_TRUE(line);
    EXPECT_EQ(project.origin_rev(publish ? "refs/heads/feature/x" : *line), later) << "origin took it meanwhile";
    fetch->release();
    EXPECT_EQ(pushing.get(), "");

    auto merged = merging.get();
    ASSERT_TRUE(merged) << merged.error().display();
    const std::string taken = publish ? later : tip;
    EXPECT_EQ(merged->commit_id, std::optional<std::string>(taken));
    EXPECT_TRUE(merged->warnings.empty());
    EXPECT_EQ(project.origin_rev("refs/heads/main"), taken);
    EXPECT_EQ(project.origin_rev("refs/heads/feature/x"), "") << "the session's branch leaves origin";
  }
}

TEST(MergeToParent, ASessionThatNeverPublishedHasNothingToMerge) {
  LifecycleProject project;
  const std::string main_before = project.origin_rev("refs/heads/main");
  auto merged = merge_to_parent(project.state(), kSessionId, "main", std::nullopt, std::nullopt);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().display(),
            "Invalid operation: Nothing to merge: 'feature/x' has no published checkpoint. Publish first, then merge.");
  EXPECT_EQ(project.origin_rev("refs/heads/main"), main_before);
  auto nowhere = merge_to_parent(project.state(), kSessionId, "release", std::nullopt, std::nullopt);
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().display().starts_with("Git error: Base branch 'release' not found locally or in remote: "))
      << nowhere.error().display();
}

}  // namespace
}  // namespace quaverlin::pull_request_commands
