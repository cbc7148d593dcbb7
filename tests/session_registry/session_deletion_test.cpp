// Deleting a session leaves alone what another open session holds (its
// branch, here and on origin), what origin's branch holds beyond what the
// session published, and a reviewed pull request's branch; it takes away
// what only the deleted one had (a review's ref). The safety check names the
// ignored files that only the worktree holds.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/project_tables.hpp"
#include "environment/credentials.hpp"
#include "records/record.hpp"
#include "session_fixture.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_deletion.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/ids.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::session_registry::testing {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class SessionDeletion : public SessionProject {
 protected:
  void open_session(const std::string& id, const std::string& config, const std::string& branch,
                    const std::string& project_id = {}) {
    CreateSessionRecordRequest r;
    r.session_id = id;
    r.agent_config_id = config;
    r.project_id = project_id.empty() ? project_id_ : project_id;
    r.project_name = project_id.empty() ? "My App" : "Other App";
    r.branch_name = branch;
    auto created = create_session_record(*manager_, r);
    ASSERT_TRUE(created) << created.error().display();
  }
  // `branch` in the project and on origin, as a published session leaves it.
  void published_branch(const std::string& branch) {
    run_git(bare_, {"push", "-q", "origin", "main:refs/heads/" + branch});
    run_git(bare_, {"fetch", "-q", "origin"});
    run_git(bare_, {"branch", "--end-of-options", branch, "main"});
  }
  bool has_ref(const fs::path& repo, const std::string& ref) {
    return !run_git(repo, {"for-each-ref", "--format=%(refname)", "--end-of-options", ref}).empty();
  }
  // A substrate session on `branch` with one checkpoint, published there.
  void published_session(const std::string& id, const std::string& branch) {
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
    if (!created) throw std::runtime_error(created.error().display());
    std::ofstream(created->worktree / "work.txt") << "the session's work\n";
    auto checkpoint = substrate::checkpoint::substrate_create_checkpoint({created->worktree, id, "work"});
    if (!checkpoint) throw std::runtime_error(checkpoint.error().display());
    auto published = substrate::publish::publish_session_line(bare_, substrate::short_sid_for(id), branch,
                                                              environment::account_token(std::nullopt), false);
    if (!published) throw std::runtime_error(published.error().message);
  }
  // A teammate's commit pushed onto `branch` at origin from a clone of
  // their own; answers it.
  std::string teammate_pushes_onto(const std::string& branch) {
    auto other = RepoBuilder::clone(server_->url("project.git"), temp_ / "teammates" / branch);
    other.git({"checkout", "-q", branch});
    const std::string commit = other.commit_file("teammate.txt", "a fix\n", "teammate's fix");
    other.git({"push", "-q", "origin", branch});
    return commit;
  }
  // The soft delete, then with `permanent` the permanent one as the Deleted
  // sessions list runs it (the substrate's refs go first), each asked to
  // delete the branch on origin.
  DeletionOutcome delete_asking_for_the_remote_branch(const std::string& id, bool permanent) {
    auto removed = soft_delete_session(*manager_, id);
    if (!removed || !*removed) throw std::runtime_error("the session was not soft-deleted");
    const auto credentials = environment::account_token(std::nullopt);
    if (!permanent) {
      return user_delete_session(
          *manager_, id, **removed,
          UserDeleteOptions{.remove_remote_branch = true, .credentials = credentials, .home = home_});
    }
    (void)user_delete_session(*manager_, id, **removed, UserDeleteOptions{.credentials = credentials, .home = home_});
    permanently_delete_substrate_session(*manager_, id, bare_, credentials, {});
    EXPECT_FALSE(has_ref(bare_, substrate::published_ref_name(substrate::short_sid_for(id))))
        << "the session's refs went before its branch's turn";
    auto done = permanently_delete_session_rows(
        *manager_, id, PermanentDeleteOptions{.remove_remote_branch = true, .credentials = credentials, .home = home_});
    if (!done) throw std::runtime_error(done.error().display());
    return *done;
  }
};

// One session soft-deleted, another (another agent, as a launch for the same
// branch makes it) open on the same branch: neither deletion takes the
// branch from the open one, and each says so.
TEST_F(SessionDeletion, ABranchAnotherOpenSessionHoldsStaysHereAndOnOrigin) {
  const std::string holder = "a1000000-0000-4000-8000-000000000009";
  struct Case {
    const char* name;
    std::string id;
    bool permanent;
    std::string warning;
  } cases[] = {
      {"user delete", "a1000000-0000-4000-8000-000000000001", false,
       "The branch 'feature/x' was not deleted on origin: session " + holder + " uses it"},
      {"permanent delete", "a1000000-0000-4000-8000-000000000002", true,
       "The branch 'feature/x' was not deleted: session " + holder + " uses it"},
  };
  published_branch("feature/x");
  open_session(holder, "cfg-claude", "feature/x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_session(c.id, "cfg-codex", "feature/x");
    auto check = check_session_deletion_safety(*manager_, c.id, home_);
    ASSERT_TRUE(check) << check.error().display();
    EXPECT_EQ(check->other_sessions_on_branch, std::vector<std::string>{holder});
    auto removed = soft_delete_session(*manager_, c.id);
    ASSERT_TRUE(removed && *removed);
    DeletionOutcome outcome;
    if (c.permanent) {
      (void)user_delete_session(*manager_, c.id, **removed, UserDeleteOptions{.home = home_});
      auto done = permanently_delete_session_rows(
          *manager_, c.id, PermanentDeleteOptions{.remove_remote_branch = true, .home = home_});
      ASSERT_TRUE(done) << done.error().display();
      outcome = *done;
    } else {
      outcome = user_delete_session(*manager_, c.id, **removed,
                                    UserDeleteOptions{.remove_remote_branch = true, .home = home_});
    }
    EXPECT_EQ(outcome.warnings, std::vector<std::string>{c.warning});
    EXPECT_TRUE(has_ref(bare_, "refs/heads/feature/x"));
    EXPECT_TRUE(has_ref(origin_, "refs/heads/feature/x"));
  }
  // Once no open session holds it, the branch goes as asked.
  open_session("a1000000-0000-4000-8000-000000000003", "cfg-codex", "feature/y");
  published_branch("feature/y");
  ASSERT_TRUE(soft_delete_session(*manager_, "a1000000-0000-4000-8000-000000000003"));
  auto done = permanently_delete_session_rows(*manager_, "a1000000-0000-4000-8000-000000000003",
                                              PermanentDeleteOptions{.remove_remote_branch = true, .home = home_});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(done->warnings.empty());
  EXPECT_FALSE(has_ref(bare_, "refs/heads/feature/y"));
  EXPECT_FALSE(has_ref(origin_, "refs/heads/feature/y"));
}

// Two projects may each have a session on a branch of the same name (an
// issue of a tracker both follow names the same branch in each): the other
// project's session holds nothing of this one's, so the safety check names
// no other session and either deletion takes the branch away here and on
// origin as asked, without a word about the other project's session.
TEST_F(SessionDeletion, ASessionOfAnotherProjectOnABranchOfTheSameNameHoldsNothingHere) {
  auto other = db::insert_project_row(db_, db::CreateProject{.name = "Other App", .path = (temp_ / "other").string()});
  ASSERT_TRUE(other) << other.error().display();
  struct Case {
    const char* name;
    std::string id, elsewhere, branch;
    bool permanent;
  } cases[] = {
      {"user delete", "a2000000-0000-4000-8000-000000000001", "a2000000-0000-4000-8000-000000000011", "feature/x",
       false},
      {"permanent delete", "a2000000-0000-4000-8000-000000000002", "a2000000-0000-4000-8000-000000000012",
       "feature/y", true},
  };
  const auto credentials = environment::account_token(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    published_branch(c.branch);
    open_session(c.elsewhere, "cfg-claude", c.branch, other->id);
    open_session(c.id, "cfg-codex", c.branch);
    auto check = check_session_deletion_safety(*manager_, c.id, home_);
    ASSERT_TRUE(check) << check.error().display();
    EXPECT_EQ(check->other_sessions_on_branch, std::vector<std::string>{});
    auto removed = soft_delete_session(*manager_, c.id);
    ASSERT_TRUE(removed && *removed);
    DeletionOutcome outcome;
    if (c.permanent) {
      (void)user_delete_session(*manager_, c.id, **removed,
                                UserDeleteOptions{.credentials = credentials, .home = home_});
      auto done = permanently_delete_session_rows(
          *manager_, c.id,
          PermanentDeleteOptions{.remove_remote_branch = true, .credentials = credentials, .home = home_});
      ASSERT_TRUE(done) << done.error().display();
      outcome = *done;
      EXPECT_FALSE(has_ref(bare_, "refs/heads/" + c.branch));
    } else {
      outcome = user_delete_session(
          *manager_, c.id, **removed,
          UserDeleteOptions{.remove_remote_branch = true, .credentials = credentials, .home = home_});
    }
    EXPECT_EQ(outcome.warnings, std::vector<std::string>{});
    EXPECT_FALSE(has_ref(origin_, "refs/heads/" + c.branch));
  }
}

// A published session's branch goes from origin only while origin holds what
// the session published: a teammate's commit pushed onto it since keeps it
// there, whether or not a fetch brought that commit here, and whether the
// deletion is the soft one or the permanent one (whose substrate clean-up
// takes the session's published ref away before the branch's turn comes).
// The answer says why the branch stayed.
TEST_F(SessionDeletion, TheBranchStaysOnOriginWhenItHoldsCommitsTheSessionDidNotPublish) {
  enum class Outside { none, pushed, pushed_and_fetched };
  struct Case {
    const char* name;
    bool permanent;
    Outside outside;
  };
  const Case cases[] = {
      {"user delete, nothing from outside", false, Outside::none},
      {"user delete, a teammate's commit", false, Outside::pushed},
      {"user delete, a teammate's commit fetched here", false, Outside::pushed_and_fetched},
      {"permanent delete, nothing from outside", true, Outside::none},
      {"permanent delete, a teammate's commit", true, Outside::pushed},
      {"permanent delete, a teammate's commit fetched here", true, Outside::pushed_and_fetched},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "d100000" + std::to_string(++n) + "-0000-4000-8000-000000000000";
    const std::string branch = "feature/shared-" + std::to_string(n);
    published_session(id, branch);
    ASSERT_TRUE(has_ref(origin_, "refs/heads/" + branch));
    std::string outside;
    if (c.outside != Outside::none) outside = teammate_pushes_onto(branch);
    if (c.outside == Outside::pushed_and_fetched) run_git(bare_, {"fetch", "-q", "origin"});

    const auto outcome = delete_asking_for_the_remote_branch(id, c.permanent);
    if (c.outside == Outside::none) {
      EXPECT_TRUE(outcome.warnings.empty()) << outcome.warnings.front();
      EXPECT_FALSE(has_ref(origin_, "refs/heads/" + branch));
      continue;
    }
    ASSERT_TRUE(has_ref(origin_, "refs/heads/" + branch)) << "the teammate's commit went with the branch";
    EXPECT_EQ(trimmed(origin_tip("refs/heads/" + branch)), outside);
    const std::string why = "it holds commit " + outside.substr(0, 12) + ", which this session did not publish";
    EXPECT_EQ(outcome.warnings,
              std::vector<std::string>{c.permanent ? "The session was deleted, but its branch '" + branch +
                                                         "' is still on origin: " + why
                                                   : "The branch '" + branch + "' was not deleted on origin: " + why});
  }
}

// A review session of a pull request from the same repository goes by the
// pull request's head branch, its author's: the safety check says the branch
// stays on origin and why, and neither deletion takes it away there (nor
// here), even when asked to.
TEST_F(SessionDeletion, AReviewSessionKeepsThePullRequestsBranch) {
  struct Case {
    const char* name;
    std::string id;
    bool permanent;
    std::string warning;
  } cases[] = {
      {"user delete", "e1000000-0000-4000-8000-000000000001", false,
       "The branch 'feature/login-1' was not deleted on origin: it is the branch of pull request #40, which this "
       "session only reviews"},
      {"permanent delete", "e1000000-0000-4000-8000-000000000002", true,
       "The branch 'feature/login-2' was not deleted on origin: it is the branch of pull request #40, which this "
       "session only reviews"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string branch = "feature/login-" + std::to_string(++n);
    published_branch(branch);
    const std::string tip = trimmed(origin_tip("refs/heads/" + branch));
    open_session(c.id, "cfg-claude", branch);
    ASSERT_TRUE(
        db::execute_write(db_, "UPDATE sessions_v2 SET pr_number = 40, pr_state = 'open' WHERE id = ?", {c.id}));
    manager_->update_session(c.id, [](SessionRecord& r) {
      r.pr_number = 40;
      r.pr_state = "open";
    });
    ASSERT_TRUE(substrate::worktree::ensure_review_worktree(bare_, home_, substrate::short_sid_for(c.id),
                                                            "refs/remotes/origin/" + branch));

    auto check = check_session_deletion_safety(*manager_, c.id, home_);
    ASSERT_TRUE(check) << check.error().display();
    EXPECT_TRUE(check->has_remote_branch);
    EXPECT_EQ(check->remote_branch_kept_reason,
              "it is the branch of pull request #40, which this session only reviews");
    EXPECT_NE(records::to_json(*check).find(R"("remote_branch_kept_reason":"it is the branch of pull request #40)"),
              std::string::npos);

    const auto outcome = delete_asking_for_the_remote_branch(c.id, c.permanent);
    EXPECT_EQ(outcome.warnings, std::vector<std::string>{c.warning});
    ASSERT_TRUE(has_ref(origin_, "refs/heads/" + branch)) << "the author's branch was deleted on origin";
    EXPECT_EQ(trimmed(origin_tip("refs/heads/" + branch)), tip);
    EXPECT_TRUE(has_ref(bare_, "refs/heads/" + branch));
  }
  // A session on a branch of its own is given no such reason.
  published_branch("feature/own");
  open_session("e1000000-0000-4000-8000-000000000003", "cfg-claude", "feature/own");
  auto check = check_session_deletion_safety(*manager_, "e1000000-0000-4000-8000-000000000003", home_);
  ASSERT_TRUE(check) << check.error().display();
  EXPECT_FALSE(check->remote_branch_kept_reason);
  EXPECT_EQ(records::to_json(*check).find("remote_branch_kept_reason"), std::string::npos);
}

// A review's ref goes with the review for good, and not before: a soft
// delete keeps it for a restore.
TEST_F(SessionDeletion, APermanentDeleteTakesTheReviewRefAway) {
  const std::string id = "b1000000-0000-4000-8000-000000000001";
  const std::string sid = substrate::short_sid_for(id);
  const std::string review_ref = "refs/quaverlin/reviews/" + sid + "/at";
  open_session(id, "cfg-claude", "feature/r");
  ASSERT_TRUE(substrate::worktree::ensure_review_worktree(bare_, home_, sid, "main"));
  auto removed = soft_delete_session(*manager_, id);
  ASSERT_TRUE(removed && *removed);
  (void)user_delete_session(*manager_, id, **removed, UserDeleteOptions{.home = home_});
  EXPECT_TRUE(has_ref(bare_, review_ref));
  auto done = permanently_delete_session_rows(*manager_, id, PermanentDeleteOptions{.home = home_});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_FALSE(has_ref(bare_, review_ref));
  EXPECT_FALSE(fs::exists(home_ / "w" / sid));
}

// The ignored files the check counts are those the orphan clean-up keeps a
// worktree for: the user's (".env.local", a local database), not the
// program's logs nor a file it seeded with the content it seeded. They are
// told apart from the uncommitted changes, with the first few named.
TEST_F(SessionDeletion, TheSafetyCheckCountsTheIgnoredFilesOnlyTheWorktreeHolds) {
  const std::string seeded = "API_KEY=stored\n";
  ASSERT_TRUE(db::upsert_copy_pattern_file(db_, project_id_, ".env",
                                           std::vector<std::uint8_t>(seeded.begin(), seeded.end())));
  fs::create_directories(bare_ / "info");
  std::ofstream(bare_ / "info" / "exclude", std::ios::app) << ".env\n.env.local\n*.sqlite\nlocal/\n.zorv/logs/\n";
  struct Case {
    const char* name;
    std::string id;
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t ignored;
    std::vector<std::string> examples;
  };
  const Case cases[] = {
      {"clean", "c1000001-0000-4000-8000-000000000000", {}, 0, {}},
      {"the program's and the seeded files only",
       "c1000002-0000-4000-8000-000000000000",
       {{".env", seeded}, {".zorv/logs/setup.log", "started\n"}},
       0,
       {}},
      {"the user's beside them",
       "c1000003-0000-4000-8000-000000000000",
       {{".env", seeded}, {".zorv/logs/setup.log", "started\n"}, {".env.local", "KEY=mine\n"}, {"dev.sqlite", "rows"}},
       2,
       {".env.local", "dev.sqlite"}},
      {"an edited seeded file",
       "c1000004-0000-4000-8000-000000000000",
       {{".env", "API_KEY=mine\n"}},
       1,
       {".env"}},
      {"more than are named",
       "c1000005-0000-4000-8000-000000000000",
       {{"local/a", "1"}, {"local/b", "2"}, {"local/c", "3"}, {"local/d", "4"}},
       4,
       {"local/a", "local/b", "local/c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateSubstrateSessionRequest request;
    request.record.session_id = c.id;
    request.record.agent_config_id = "cfg-claude";
    request.record.project_id = project_id_;
    request.record.project_name = "My App";
    request.record.branch_name = "feature/" + c.id.substr(0, 8);
    request.record.base_branch = "main";
    request.bare = bare_;
    request.home = home_;
    auto created = create_substrate_backed_session(*manager_, request);
    ASSERT_TRUE(created) << created.error().display();
    for (const auto& [file, content] : c.files) {
      fs::create_directories((created->worktree / file).parent_path());
      std::ofstream(created->worktree / file) << content;
    }
    auto check = check_session_deletion_safety(*manager_, c.id, home_);
    ASSERT_TRUE(check) << check.error().display();
    EXPECT_EQ(check->ignored_file_count, c.ignored);
    EXPECT_EQ(check->ignored_file_examples, c.examples);
    EXPECT_EQ(check->uncommitted_file_count, 0U);
    EXPECT_FALSE(check->has_uncommitted_changes);
    const std::string json = records::to_json(*check);
    EXPECT_EQ(json.find("\"ignored_file_count\":" + std::to_string(c.ignored)) != std::string::npos, c.ignored > 0)
        << json;
  }
}

}  // namespace
}  // namespace quaverlin::session_registry::testing
