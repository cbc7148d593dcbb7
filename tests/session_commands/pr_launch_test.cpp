// Launching a review session for a pull request through the forge interface,
// with a fake forge: the head checked out in a review worktree, the pull
// request stored, the review session reused (never by a launch on its branch
// or for its issue), a fork's review branch, the forge's errors, the Jira
// issue the pull request names linked through a fake tracker.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/handle.hpp"
#include "db/project_tables.hpp"
#include "environment/credentials.hpp"
#include "projects/config_branch.hpp"
#include "session_commands/forges.hpp"
#include "session_commands/issue_trackers.hpp"
#include "session_commands/pr_issue_link.hpp"
#include "session_remote_fixture.hpp"

namespace quaverlin::session_commands::testing {
namespace {

namespace fs = std::filesystem;

// Pull-request launches run here against fake forges and trackers that answer from memory, while
// the git repositories and the database behind the fixture are real. A test installs a connector,
// sends its JSON steps through fx.run, and compares the answer with the worktree, the git refs,
// the stored row and the session manager's list. The connectors are set through free functions and
// are not part of the fixture, so they outlive it unless they are cleared; ConnectorReset does
// that at the end of each scope. Some tests add SQL triggers that refuse one chosen write, to see
// what a launch leaves behind when it stops halfway.
class FakeForge final : public ForgeClient {
 public:
  Result<PullRequestDetail> get_pull_request_detail(std::int64_t number) override {
    // Number 7 is the only pull request here; any other number takes the error path, and the
    // launch passes this text on behind "Failed to get PR detail: ".
    if (number != 7) return fail(AppError::forge("Not Found"));
    // The values are the number, title, address, state, head branch and base branch. No head
    // commit, fork flag or head ref is set, so the branch name alone tells the launch what to
    // check out.
    return PullRequestDetail{7, "Login page", "https://forge.test/acme/widget/pull/7", "open", "feature/login", "main"};
  }
};

// The step that launches a review session of pull request `number`.
std::string pr_launch(const SessionRemote& fx, std::int64_t number) {
  // The project id goes through json_string, which quotes it, while the number is written bare as
  // a JSON number.
  return SessionRemote::request("create_session_for_pr", R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                                             R"(,"pr_number":)" + std::to_string(number) +
                                                             R"(,"agent_config_id":"cfg-claude"}})");
}

// Clears both connectors when the scope ends, also when an ASSERT returns early. Declared after
// the fixture, it is destroyed first, so no connector is left set while the fixture goes away. The
// first launch below relies on it too: it expects that no forge is connected, whichever test ran
// before.
struct ConnectorReset {
  ~ConnectorReset() {
    set_forge_connector({});
    set_issue_tracker_connector({});
  }
};

TEST(CreateSessionForPr, ChecksOutTheHeadForReviewAndReusesTheReviewSession) {
  SessionRemote fx;
  ConnectorReset reset;
  auto launch = [&](int number) { return pr_launch(fx, number); };
  // Launched before a connector is set, to get the error for a project without a forge account.
  auto results = fx.run(launch(7)).as_array();
  EXPECT_EQ(error_of(results[1]), "No forge account is connected to this project.");

  set_forge_connector([](app::AppState&, const std::string&) {
    return Result<std::shared_ptr<ForgeClient>>(std::make_shared<FakeForge>());
  });
  // The same pull request twice, then one the forge does not know, then the list: answers 1 to 4
  // in that order.
  results = fx.run(launch(7) + "," + launch(7) + "," + launch(8) + "," + SessionRemote::request("list_sessions", "{}"))
                .as_array();
  const auto& session = result_of(results[1]);
  const std::string id = session.find("id")->as_string();
  EXPECT_EQ(session.find("pr_number")->as_unsigned(), 7U);
  EXPECT_EQ(session.find("pr_state")->as_string(), "open");
  EXPECT_EQ(session.find("branch_name")->as_string(), "feature/login");
  EXPECT_TRUE(session.find("is_pr_only")->as_bool());
  EXPECT_TRUE(std::filesystem::is_regular_file(fx.worktree_of(id) / "login.txt"));
  // Comparing commits is stricter than looking for the file: the worktree has to stand on the very
  // tip of origin's branch.
  EXPECT_EQ(git_out(fx.worktree_of(id), {"rev-parse", "HEAD"}),
            git_out(fx.origin_repo(), {"rev-parse", "refs/heads/feature/login"}));
  // The second launch answers with the first one's id, so the review was reused.
  EXPECT_EQ(result_of(results[2]).find("id")->as_string(), id);
  EXPECT_EQ(error_of(results[3]), "Failed to get PR detail: Not Found");
  // Three launches leave one session: the second reused it, and the third failed without making
  // any.
  EXPECT_EQ(fx.manager->list_session_states().size(), 1U);
  const auto& listed = result_of(results[4]).as_array();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_TRUE(listed[0].find("is_pr_only")->as_bool());
}

// A review session of a pull request stands on the pull request's head
// branch, but only reads it: a launch on that branch makes a session of its
// own, with a working directory and substrate metadata, and leaves the
// review session as it was.
TEST(CreateSessionForPr, ABranchLaunchOnTheReviewedBranchMakesASessionOfItsOwn) {
  SessionRemote fx;
  ConnectorReset reset;
  set_forge_connector([](app::AppState&, const std::string&) {
    return Result<std::shared_ptr<ForgeClient>>(std::make_shared<FakeForge>());
  });
  // The review has to exist before the branch launch, or there would be nothing for that launch to
  // take by mistake. Both go in one run, as answers 1 and 2.
  auto results = fx.run(SessionRemote::request("create_session_for_pr", R"({"request":{"project_id":)" +
                                                                            json_string(fx.project_id) +
                                                                            R"(,"pr_number":7,"agent_config_id":"cfg-claude"}})") +
                        "," +
                        SessionRemote::request("create_session_for_branch",
                                               R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                                   R"(,"branch_name":"feature/login","agent_config_id":"cfg-claude"}})"))
                     .as_array();
  const std::string review = result_of(results[1]).find("id")->as_string();
  const auto& launched = result_of(results[2]);
  const std::string id = launched.find("id")->as_string();
  EXPECT_NE(id, review);
  EXPECT_EQ(launched.find("branch_name")->as_string(), "feature/login");
  const auto* working_directory = launched.find("working_directory");
  // The field may be absent, which gives a null pointer, or present without being a string; both
  // are ruled out before it is read as a path.
  ASSERT_NE(working_directory, nullptr);
  ASSERT_TRUE(working_directory->is_string()) << text(launched);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(working_directory->as_string()) / "login.txt"));
  // for-each-ref prints the name of a ref that exists and nothing otherwise, so getting the same
  // name back shows that the launched session has its metadata ref.
  EXPECT_EQ(git_out(fx.bare, {"for-each-ref", "--format=%(refname)",
                              "refs/quaverlin/sessions/" + substrate::short_sid_for(id) + "/meta"}),
            "refs/quaverlin/sessions/" + substrate::short_sid_for(id) + "/meta");
  // The trailing slash matches everything below the review's prefix; empty output means that the
  // review has no substrate refs of any kind.
  EXPECT_EQ(git_out(fx.bare, {"for-each-ref", "--format=%(refname)",
                              "refs/quaverlin/sessions/" + substrate::short_sid_for(review) + "/"}),
            "");
  EXPECT_EQ(fx.manager->list_session_states().size(), 2U);
}

// A launch that fails once the review worktree is made (its row refused,
// or the pull request not stored on it) leaves nothing: no worktree, no
// review ref, no record, nothing listed.
TEST(CreateSessionForPr, AFailedLaunchLeavesNothingOfTheReview) {
  // Each case is a trigger that stops the launch at a different write. The first refuses the row
  // itself; the second lets the row in and refuses the later update of pr_number, so there the
  // launch has to take back a row it has already stored.
  struct Case {
    const char* name;
    const char* refusal;
  } cases[] = {
      {"row refused", "CREATE TRIGGER refuse BEFORE INSERT ON sessions_v2 BEGIN SELECT RAISE(ABORT, 'refused'); END"},
      {"pull request not stored",
       "CREATE TRIGGER refuse BEFORE UPDATE OF pr_number ON sessions_v2 BEGIN SELECT RAISE(ABORT, 'refused'); END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that the trigger of one case does not act in the next.
    SessionRemote fx;
    ConnectorReset reset;
    set_forge_connector([](app::AppState&, const std::string&) {
      return Result<std::shared_ptr<ForgeClient>>(std::make_shared<FakeForge>());
    });
    auto db = fx.state().db().get();
    ASSERT_TRUE(db);
    // The trigger has to be in place before the launch. RAISE(ABORT) undoes the refused statement
    // and gives "refused" as the error text, which is looked for in the answer below.
    ASSERT_TRUE(db::execute_write(*db, c.refusal, {}));
    const std::string launch = SessionRemote::request(
        "create_session_for_pr", R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                     R"(,"pr_number":7,"agent_config_id":"cfg-claude"}})");
    auto results = fx.run(launch + "," + SessionRemote::request("list_sessions", "{}")).as_array();
    EXPECT_NE(error_of(results[1]).find("refused"), std::string::npos) << error_of(results[1]);
    EXPECT_EQ(result_of(results[2]).as_array().size(), 0U);
    EXPECT_TRUE(fx.manager->list_session_states().empty());
    // The table is read directly as well, since a row could stay behind without the manager
    // listing it.
    auto rows = db->pool->fetch_all("SELECT id FROM sessions_v2", {}, [](db::Row& r) { return r.text("id"); });
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(git_out(fx.bare, {"for-each-ref", "refs/quaverlin/reviews/"}), "");
    std::error_code ec;
    // The worktree directory may never have been made or may have been emptied again; both count
    // as nothing left. is_empty is reached only if the directory exists, as it would throw on a
    // missing path.
    EXPECT_TRUE(!std::filesystem::exists(fx.home() / "w", ec) || std::filesystem::is_empty(fx.home() / "w"));
  }
}

// The forge's answers by number, as set by each case.
class TableForge final : public ForgeClient {
 public:
  explicit TableForge(std::map<std::int64_t, PullRequestDetail> prs) : prs_(std::move(prs)) {}
  // std::map::at throws for a number that is not in the table, so every number a test launches
  // needs an entry.
  Result<PullRequestDetail> get_pull_request_detail(std::int64_t number) override { return prs_.at(number); }

 private:
  std::map<std::int64_t, PullRequestDetail> prs_;
};

// The head a review checks out is the commit the forge names: a fork's
// comes from the forge's pull-request ref (not origin's branch of the same
// name), a branch named "origin/..." is that branch, Bitbucket's shortened
// id names its commit in full, and a head origin does not hold at that
// commit, or a fork on a forge without such refs, makes no session at all.
// A forge that named no commit gave the branch's name instead, which is not
// read as an id even when it looks like one.
TEST(CreateSessionForPr, ChecksOutExactlyTheHeadTheForgeNamesOrNothing) {
  SessionRemote fx;
  ConnectorReset reset;
  // The contributor's clone stands in for the fork. Its commits build on one another, so each push
  // below has a tip of its own that differs from the ones before.
  auto contributor = quaverlin::testing::RepoBuilder::clone(fx.origin_repo().string(), fx.root() / "contributor");
  contributor.commit_file("fork.txt", "from the fork\n", "fork work");
  // The fork's commit goes to the pull-request ref, and origin's feature/login is not moved. A
  // launch that took the branch by its name would therefore end on another commit.
  contributor.git({"push", "-q", "origin", "HEAD:refs/pull/7/head"});
  const std::string fork_head = git_out(fx.origin_repo(), {"rev-parse", "refs/pull/7/head"});
  contributor.commit_file("odd.txt", "odd\n", "odd branch");
  // The branch really is called origin/feature/login in origin. Were "origin/" taken for a
  // remote's prefix and cut off, the launch would land on feature/login, which is at another
  // commit.
  contributor.git({"push", "-q", "origin", "HEAD:refs/heads/origin/feature/login"});
  const std::string odd_head = git_out(fx.origin_repo(), {"rev-parse", "refs/heads/origin/feature/login"});
  const std::string login_head = git_out(fx.origin_repo(), {"rev-parse", "refs/heads/feature/login"});
  contributor.commit_file("hex.txt", "hex\n", "a branch named like an id");
  // The name consists of eight hex digits, so it could be mistaken for a shortened commit id.
  contributor.git({"push", "-q", "origin", "HEAD:refs/heads/c0ffee12"});
  const std::string hex_named_head = git_out(fx.origin_repo(), {"rev-parse", "refs/heads/c0ffee12"});
  // Guards the case itself: if the commit's id happened to start with these digits, reading the
  // name as an id would give the same result and the test would show nothing.
  ASSERT_FALSE(hex_named_head.starts_with("c0ffee12"));

  // Fills in what is the same for all the pull requests and takes as arguments what decides the
  // head: its branch, the commit, the fork flag and the forge's ref.
  auto pr = [](std::int64_t number, std::string head, std::string sha, bool fork, std::optional<std::string> ref) {
    PullRequestDetail detail{number, "PR", "https://forge.test/acme/widget/pull/" + std::to_string(number), "open",
                             std::move(head), "main"};
    detail.head_sha = std::move(sha);
    detail.from_fork = fork;
    detail.head_ref = std::move(ref);
    return detail;
  };
  // Numbers 7, 8, 13 and 14 must open; the other four must not. 9 names a commit that origin's
  // branch is not at, 10 is a fork without a ref, 11 names a ref that was never pushed, and 12
  // gives the first 12 digits of another branch's commit. 13 is the counterpart of 12 with the
  // right digits, and 14 repeats the branch name where the commit should be.
  std::map<std::int64_t, PullRequestDetail> prs{
      {7, pr(7, "feature/login", fork_head, true, "refs/pull/7/head")},
      {8, pr(8, "origin/feature/login", odd_head, false, "refs/pull/8/head")},
      {9, pr(9, "feature/login", std::string(40, 'b'), false, "refs/pull/9/head")},
      {10, pr(10, "feature/login", login_head, true, std::nullopt)},
      {11, pr(11, "feature/login", login_head, true, "refs/pull/11/head")},
      {12, pr(12, "feature/login", odd_head.substr(0, 12), false, std::nullopt)},
      {13, pr(13, "feature/login", login_head.substr(0, 12), false, std::nullopt)},
      {14, pr(14, "c0ffee12", "c0ffee12", false, std::nullopt)},
  };
  // The table is captured by value, so the connector does not depend on the local variable, and
  // each call gets a forge with its own copy.
  set_forge_connector([prs](app::AppState&, const std::string&) {
    return Result<std::shared_ptr<ForgeClient>>(std::make_shared<TableForge>(prs));
  });
  auto launch = [&](int number) { return pr_launch(fx, number); };
  std::string launches;
  // A comma goes before every launch but the first. Number 7 is answered at index 1, so an index
  // is the number less 6, and number 14 is at index 8.
  for (int number = 7; number <= 14; ++number) launches += (launches.empty() ? "" : ",") + launch(number);
  auto results = fx.run(launches).as_array();
  // The launches that must succeed, by index: 1, 2, 7 and 8 are the numbers 7, 8, 13 and 14, each
  // with the commit its worktree has to stand on.
  for (const auto& [index, head] :
       std::vector<std::pair<int, std::string>>{{1, fork_head}, {2, odd_head}, {7, login_head}, {8, hex_named_head}}) {
    SCOPED_TRACE(index);
    // A refused launch has no result to read an id from, so its error is reported and the loop
    // goes on to the next one.
    if (results[index].find("result") == nullptr) {
      ADD_FAILURE() << error_of(results[index]);
      continue;
    }
    const std::string id = result_of(results[index]).find("id")->as_string();
    EXPECT_EQ(git_out(fx.worktree_of(id), {"rev-parse", "HEAD"}), head);
  }
  // The forge named forty b's; the message shows the first twelve.
  EXPECT_NE(error_of(results[3]).find("not the commit bbbbbbbbbbbb the forge names"), std::string::npos)
      << error_of(results[3]);
  EXPECT_NE(error_of(results[4]).find("comes from a fork, and this forge (Bitbucket) keeps no ref"), std::string::npos)
      << error_of(results[4]);
  // For number 11 the branch feature/login does exist in origin at the commit the forge names, yet
  // the launch is refused: for a fork, origin's branch of that name does not stand in for the
  // missing ref.
  EXPECT_EQ(error_of(results[5]), "Invalid operation: The head of pull request #11 ('feature/login') is not in the project's repository.");
  EXPECT_NE(error_of(results[6]).find("not the commit " + odd_head.substr(0, 12) + " the forge names"), std::string::npos)
      << error_of(results[6]);
  // One session for each of the four that opened, and none left by the four refusals.
  EXPECT_EQ(fx.manager->list_session_states().size(), 4U);
}

// A fork's head branch is the fork's: its review session goes by a name of
// its own, so a fork's "main" can be reviewed, and deleting the session with
// its remote branch leaves origin's branch of the same name alone.
TEST(CreateSessionForPr, AForksReviewBranchIsNotOriginsBranchOfThatName) {
  SessionRemote fx;
  ConnectorReset reset;
  auto contributor = quaverlin::testing::RepoBuilder::clone(fx.origin_repo().string(), fx.root() / "contributor");
  contributor.commit_file("fork.txt", "from the fork\n", "fork work");
  std::map<std::int64_t, PullRequestDetail> prs;
  // Both head names also exist as branches in origin, main being the base itself; that is the
  // clash this test is about.
  for (const auto& [number, head] : std::vector<std::pair<int, std::string>>{{12, "main"}, {13, "feature/login"}}) {
    const std::string ref = "refs/pull/" + std::to_string(number) + "/head";
    contributor.git({"push", "-q", "origin", "HEAD:" + ref});
    PullRequestDetail detail{number, "PR", "https://forge.test/acme/widget/pull/" + std::to_string(number), "open",
                             head, "main"};
    // Read from origin after the push, since the ref does not exist there before. Both refs point
    // at the contributor's one commit.
    detail.head_sha = git_out(fx.origin_repo(), {"rev-parse", ref});
    detail.from_fork = true;
    detail.head_ref = ref;
    prs.emplace(number, std::move(detail));
  }
  set_forge_connector([prs](app::AppState&, const std::string&) {
    return Result<std::shared_ptr<ForgeClient>>(std::make_shared<TableForge>(prs));
  });
  // A record of every branch of origin with its commit. The pushes above went to refs/pull, so
  // they do not show up in it.
  const std::string before = git_out(fx.origin_repo(), {"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads"});
  // The expected name is "pr-", the number, a slash and then the fork's branch in full, so
  // feature/login keeps its own slash in pr-13/feature/login.
  for (const auto& [number, expected] :
       std::vector<std::pair<int, std::string>>{{12, "pr-12/main"}, {13, "pr-13/feature/login"}}) {
    SCOPED_TRACE(number);
    auto launched = fx.run(SessionRemote::request(
                               "create_session_for_pr", R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                                            R"(,"pr_number":)" + std::to_string(number) +
                                                            R"(,"agent_config_id":"cfg-claude"}})"))
                        .as_array();
    if (launched[1].find("result") == nullptr) {
      ADD_FAILURE() << error_of(launched[1]);
      continue;
    }
    const auto& session = result_of(launched[1]);
    EXPECT_EQ(session.find("branch_name")->as_string(), expected);
    const std::string id = session.find("id")->as_string();
    // Asking for the remote branch to be deleted is the point here: if the session went by the
    // plain name feature/login, this would aim at origin's own branch.
    auto deleted = fx.run(SessionRemote::request("delete_session", R"({"session_id":)" + json_string(id) +
                                                                       R"(,"delete_remote_branch":true})"))
                       .as_array();
    ASSERT_NE(deleted[1].find("result"), nullptr) << error_of(deleted[1]);
  }
  // Comparing names and commits together catches a branch that was deleted, moved or added.
  EXPECT_EQ(git_out(fx.origin_repo(), {"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads"}), before);
}

// A fork's pull request is code from outside the project: its review gets
// none of the project's stored files (its secrets), and none of the set-up
// the project's consent allows runs in it. A pull request of the project's
// own gets both. Neither review leaves a record of this device's for origin:
// a review is local.
TEST(CreateSessionForPr, AForksPullRequestGetsNoStoredFilesAndRunsNoneOfTheProjectsSetUp) {
  SessionRemote fx;
  ConnectorReset reset;
  project_config::ProjectConfig config;
  // The command appends a line to a file in the worktree, so the file's presence shows that the
  // set-up ran there.
  config.commands = {{"setup", "echo ran >> init-ran.txt", "init", false}};
  config.copy_patterns = {{".env", false}};
  ASSERT_TRUE(projects::save_config_to_branch(fx.bare, config, "commands", environment::account_token(std::nullopt), {}));
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  const std::string secret = "API_KEY=abc\n";
  // The contents of .env are stored in the database for the project and are not committed, so a
  // worktree can have the file only if the launch put it there.
  ASSERT_TRUE(db::upsert_copy_pattern_file(*db, fx.project_id, ".env", db::Bytes(secret.begin(), secret.end())));
  auto contributor = quaverlin::testing::RepoBuilder::clone(fx.origin_repo().string(), fx.root() / "contributor");
  contributor.commit_file("fork.txt", "from the fork\n", "fork work");
  contributor.git({"push", "-q", "origin", "HEAD:refs/pull/7/head"});
  PullRequestDetail fork{7, "From a fork", "https://forge.test/acme/widget/pull/7", "open", "feature/login", "main"};
  fork.head_sha = git_out(fx.origin_repo(), {"rev-parse", "refs/pull/7/head"});
  fork.from_fork = true;
  fork.head_ref = "refs/pull/7/head";
  // The project's own pull request leaves the fork flag, commit and ref at their defaults. Its
  // head branch has the same name as the fork's, so the name cannot be what tells the two apart.
  PullRequestDetail own{8, "Login page", "https://forge.test/acme/widget/pull/8", "open", "feature/login", "main"};
  set_forge_connector([prs = std::map<std::int64_t, PullRequestDetail>{{7, fork}, {8, own}}](app::AppState&,
                                                                                          const std::string&) {
    return Result<std::shared_ptr<ForgeClient>>(std::make_shared<TableForge>(prs));
  });
  auto launch = [&](int number) { return pr_launch(fx, number); };
  // Left open so that the consent step can append its field. The consent is given before both
  // launches, so a lack of it cannot be the reason why the fork's set-up runs nothing.
  const std::string project = R"({"project_id":)" + json_string(fx.project_id);

  // The set-up of the fork's review says it ran nothing.
  auto results = fx.run(SessionRemote::request("set_project_code_consent", project + R"(,"allowed":true})") + "," +
                        launch(7) + R"(,{"op":"await_event","conn":"a","event":"session:log"})")
                     .as_array();
  // Three steps give four answers. The count is checked first because a run that ended early would
  // leave nothing at index 3.
  ASSERT_EQ(results.size(), 4U) << text(json::Value(results));
  ASSERT_NE(results[2].find("result"), nullptr) << error_of(results[2]);
  const std::string fork_id = result_of(results[2]).find("id")->as_string();
  // Waiting for this event matters for the checks below: the set-up of this review has by then
  // reported, so a missing init-ran.txt does not just mean that it was looked for too early.
  EXPECT_EQ(results[3].find("payload")->find("sessionId")->as_string(), fork_id);
  // fork.txt is in the contributor's commit but not on origin's feature/login, so it shows which
  // head was checked out.
  EXPECT_TRUE(fs::is_regular_file(fx.worktree_of(fork_id) / "fork.txt"));
  EXPECT_FALSE(fs::exists(fx.worktree_of(fork_id) / ".env"));
  EXPECT_FALSE(fs::exists(fx.worktree_of(fork_id) / "init-ran.txt"));

  results = fx.run(launch(8)).as_array();
  ASSERT_NE(results[1].find("result"), nullptr) << error_of(results[1]);
  const std::string own_id = result_of(results[1]).find("id")->as_string();
  // The set-up runs apart from the launch's answer, so its file is polled for.
  EXPECT_TRUE(SessionRemote::eventually([&] { return fs::exists(fx.worktree_of(own_id) / "init-ran.txt"); }));
  EXPECT_TRUE(fs::is_regular_file(fx.worktree_of(own_id) / ".env"));
  // Checked after both launches, so that the empty output covers the fork's review and the
  // project's own.
  EXPECT_EQ(git_out(fx.bare, {"for-each-ref", "--format=%(refname)", "refs/quaverlin/users"}), "");
}

// A key is a project part, a hyphen and digits, given back in upper case. A letter or digit right
// before or after it rules it out: xabc-42 and proj-12x give nothing, while the search goes on to
// ABC-3 in "proj-12x abc-3". A hyphen does end a word, so fix-login-7 gives LOGIN-7.
TEST(ExtractIssueKey, FindsTheFirstKeyThatStartsAndEndsAWord) {
  struct Case {
    const char* text;
    // Without a value a key of any project will do. With one, keys of other projects are passed
    // over, so ABC finds ABC-22 behind xyz-1. Case does not matter, but the key has to match whole
    // and is not trimmed: AB and " ABC" find nothing in ABC-42.
    std::optional<std::string_view> project_key;
    std::optional<std::string> key;
  } cases[] = {
      {"feature/proj-12-fix", std::nullopt, "PROJ-12"},
      {"feature/abc-42-login", "ABC", "ABC-42"},
      {"feature/abc-42-login", "abc", "ABC-42"},
      {"feature/abc-42-login", "XYZ", std::nullopt},
      {"xyz-1 abc-22", "ABC", "ABC-22"},
      {"xyz-1 abc-22", std::nullopt, "XYZ-1"},
      {"proj-12x", std::nullopt, std::nullopt},
      {"proj-12x abc-3", std::nullopt, "ABC-3"},
      {"ABC-42", "ABC", "ABC-42"},
      {"ABC-42", "AB", std::nullopt},
      {"xabc-42", "ABC", std::nullopt},
      {"1abc-42 abc-43", "ABC", "ABC-43"},
      {"a1b2-7", std::nullopt, "A1B2-7"},
      {"fix-login-7", std::nullopt, "LOGIN-7"},
      {"abc--42 abc-", "ABC", std::nullopt},
      {"Login page", std::nullopt, std::nullopt},
      {"", "ABC", std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"[ABC-42] Login page", " ABC", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.project_key.value_or("<none>")));
    EXPECT_EQ(extract_issue_key(c.text, c.project_key), c.key);
  }
}

// A forge with one pull request, as each launch sets it.
class OnePullRequestForge final : public ForgeClient {
 public:
  explicit OnePullRequestForge(PullRequestDetail pr) : pr_(std::move(pr)) {}
  // The number asked for is ignored; the pull request given to the constructor is the answer to
  // any launch.
  Result<PullRequestDetail> get_pull_request_detail(std::int64_t) override { return pr_; }

 private:
  PullRequestDetail pr_;
};

// A tracker of the given kind that reads the issues named to it, each by
// its key; the others do not exist.
class KindTracker final : public IssueTrackerClient {
 public:
  KindTracker(std::string kind, std::set<std::string> readable) : kind_(std::move(kind)), readable_(std::move(readable)) {}
  [[nodiscard]] std::string kind_name() const override { return kind_; }
  Result<IssueDetail> fetch_issue_detail(const std::string& issue_id) override {
    // The lookup is exact, so the key has to arrive in upper case: abc-42 from a branch name would
    // not be found in a set that holds ABC-42.
    if (!readable_.contains(issue_id)) return fail(AppError::forge("Issue does not exist"));
    // Address and title are built from the key, so a test can work out all the linked fields from
    // the key alone.
    return IssueDetail{issue_id, "https://tracker.test/browse/" + issue_id, "Work on " + issue_id};
  }
  // This call and the next succeed without doing anything, so a launch that makes them is not
  // stopped by the fake.
  Result<void> assign_to_current_user(const std::string&) override { return {}; }
  Result<void> update_status(const std::string&, const std::string&) override { return {}; }

 private:
  std::string kind_;
  std::set<std::string> readable_;
};

// An absent field, a null and a value that is not a string all give nullopt, so an unlinked
// session compares equal to an empty expectation however the answer writes it.
std::optional<std::string> text_field(const json::Value& object, const char* key) {
  const auto* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// The review session of a pull request that names a Jira issue (in its head
// branch, else its title) is linked to that issue; a key of another project,
// another tracker, a tracker that cannot be reached or an issue it cannot
// read link nothing and the review is made all the same.
TEST(CreateSessionForPr, LinksTheJiraIssueThePullRequestNames) {
  // The cases differ in one respect at a time. In the second, ABC-42 is readable, so it is the
  // project key XYZ that prevents the link; in the third, the branch still names ABC-42, which is
  // passed over for XYZ-7 in the title; in the last, the key fits but the tracker knows no issue.
  struct Case {
    const char* name;
    const char* tracker;  // "unreachable": the project's tracker cannot be connected
    const char* project_key;
    const char* title;
    std::set<std::string> readable;
    std::optional<std::string> linked;
  } cases[] = {
      {"the branch names an issue of the project", "jira", "ABC", "Login page", {"ABC-42"}, "ABC-42"},
      {"the branch names another project's issue", "jira", "XYZ", "Login page", {"ABC-42"}, std::nullopt},
      {"the title names an issue of the project", "jira", "XYZ", "XYZ-7: the login page", {"XYZ-7"}, "XYZ-7"},
      {"a GitHub tracker", "github", "ABC", "Login page", {"ABC-42"}, std::nullopt},
      {"a tracker that cannot be reached", "unreachable", "ABC", "Login page", {"ABC-42"}, std::nullopt},
      {"an issue the tracker cannot read", "jira", "ABC", "Login page", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRemote fx;
    ConnectorReset reset;
    auto contributor = quaverlin::testing::RepoBuilder::clone(fx.origin_repo().string(), fx.root() / "contributor");
    contributor.commit_file("login.txt", "login\n", "login page");
    // The branch has to exist in origin, since the launch checks it out before there is a review
    // to link.
    contributor.git({"push", "-q", "origin", "HEAD:refs/heads/feature/abc-42-login"});
    PullRequestDetail pr{12, c.title, "https://forge.test/acme/widget/pull/12", "open", "feature/abc-42-login", "main"};
    set_forge_connector([pr](app::AppState&, const std::string&) {
      return Result<std::shared_ptr<ForgeClient>>(std::make_shared<OnePullRequestForge>(pr));
    });
    const std::string kind = c.tracker;
    auto tracker = std::make_shared<KindTracker>(kind, c.readable);
    set_issue_tracker_connector([tracker, kind](app::AppState&, const std::string&) {
      // Here the connector itself fails, unlike the case where the tracker is reached and then
      // does not know the issue.
      if (kind == "unreachable") {
        return Result<std::shared_ptr<IssueTrackerClient>>(fail(AppError::user_message("The Jira account is gone.")));
      }
      return Result<std::shared_ptr<IssueTrackerClient>>(tracker);
    });
    project_config::ProjectConfig config;
    config.issue_tracker = project_config::IssueTrackerConfig{};
    // The unreachable case is configured as jira as well, so that it is the connection which fails
    // and not the type which rules out the link.
    config.issue_tracker->type = kind == "github" ? "github" : "jira";
    config.issue_tracker->jira_project_key = c.project_key;
    ASSERT_TRUE(projects::save_config_to_branch(fx.bare, config, "tracker", environment::account_token(std::nullopt), {}));

    auto results = fx.run(SessionRemote::request("create_session_for_pr",
                                                 R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                                     R"(,"pr_number":12,"agent_config_id":"cfg-claude"}})"))
                       .as_array();
    // Even the cases without a link have to give a session; a launch that failed is reported here
    // and the next case goes on.
    if (results[1].find("result") == nullptr) {
      ADD_FAILURE() << error_of(results[1]);
      continue;
    }
    const auto& session = result_of(results[1]);
    const std::string id = session.find("id")->as_string();
    EXPECT_EQ(text_field(session, "issue_id"), c.linked);
    auto db = fx.state().db().get();
    ASSERT_TRUE(db);
    // The link is kept in three places, the row, the launch's answer and the manager's entry, and
    // all of them are compared below.
    auto row = db->pool->fetch_optional(
        "SELECT issue_id, issue_url, issue_title, issue_tracker_type FROM sessions_v2 WHERE id = ?", {id},
        [](db::Row& r) {
          return std::vector<std::optional<std::string>>{r.optional_text("issue_id"), r.optional_text("issue_url"),
                                                         r.optional_text("issue_title"),
                                                         r.optional_text("issue_tracker_type")};
        });
    ASSERT_TRUE(row && *row);
    auto entry = fx.manager->get_session_state(id);
    ASSERT_TRUE(entry);
    if (c.linked) {
      // The order has to be that of the SELECT above: key, address, title, tracker type.
      const std::vector<std::optional<std::string>> link{*c.linked, "https://tracker.test/browse/" + *c.linked,
                                                         "Work on " + *c.linked, std::string("jira")};
      EXPECT_EQ(**row, link);
      // The extra parentheses keep the commas inside the braces from being read as separate
      // arguments of the macro.
      EXPECT_EQ((std::vector<std::optional<std::string>>{text_field(session, "issue_id"),
                                                         text_field(session, "issue_url"),
                                                         text_field(session, "issue_title"),
                                                         text_field(session, "issue_tracker_type")}),
                link);
      EXPECT_EQ((std::vector<std::optional<std::string>>{entry->issue_id, entry->issue_url, entry->issue_title,
                                                         entry->issue_tracker_type}),
                link);
    } else {
      // Four empty optionals: none of the columns may be filled, not even the tracker type.
      EXPECT_EQ(**row, (std::vector<std::optional<std::string>>(4)));
      EXPECT_EQ(entry->issue_id, std::nullopt);
    }
  }
}

// A review that is linked keeps its issue when a later launch of the pull
// request finds another one named, and stays a review: a launch for its
// issue makes that issue's own session.
TEST(CreateSessionForPr, ALinkedReviewKeepsItsIssueAndIsNotTheIssuesSession) {
  SessionRemote fx;
  ConnectorReset reset;
  auto contributor = quaverlin::testing::RepoBuilder::clone(fx.origin_repo().string(), fx.root() / "contributor");
  contributor.commit_file("login.txt", "login\n", "login page");
  contributor.git({"push", "-q", "origin", "HEAD:refs/heads/feature/abc-42-login"});
  // Both issues are readable, so if ABC-43 is not linked later, the cause is the link already
  // there and not a tracker that refused it.
  auto tracker = std::make_shared<KindTracker>("jira", std::set<std::string>{"ABC-42", "ABC-43"});
  set_issue_tracker_connector(
      [tracker](app::AppState&, const std::string&) { return Result<std::shared_ptr<IssueTrackerClient>>(tracker); });
  project_config::ProjectConfig config;
  config.issue_tracker = project_config::IssueTrackerConfig{};
  config.issue_tracker->type = "jira";
  config.issue_tracker->jira_project_key = "ABC";
  ASSERT_TRUE(projects::save_config_to_branch(fx.bare, config, "tracker", environment::account_token(std::nullopt), {}));
  // Replaces the connector and launches number 12 again, so that each call is the same pull
  // request with another head and title. The answer is returned by value, as the results it is
  // taken from end with the call.
  auto launch_naming = [&](std::string head, std::string title) {
    PullRequestDetail pr{12, std::move(title), "https://forge.test/acme/widget/pull/12", "open", std::move(head), "main"};
    set_forge_connector([pr](app::AppState&, const std::string&) {
      return Result<std::shared_ptr<ForgeClient>>(std::make_shared<OnePullRequestForge>(pr));
    });
    auto results = fx.run(SessionRemote::request("create_session_for_pr",
                                                 R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                                     R"(,"pr_number":12,"agent_config_id":"cfg-claude"}})"))
                       .as_array();
    return result_of(results[1]);
  };
  const json::Value first = launch_naming("feature/abc-42-login", "Login page");
  const std::string review = first.find("id")->as_string();
  EXPECT_EQ(text_field(first, "issue_id"), "ABC-42");
  // The new head names no issue and the new title names ABC-43, so a review without a link would
  // get that one here.
  const json::Value again = launch_naming("feature/login", "ABC-43 the login page");
  EXPECT_EQ(again.find("id")->as_string(), review);
  EXPECT_EQ(text_field(again, "issue_id"), "ABC-42");
  // The address is checked too, so that the old key cannot stand beside details of the other
  // issue.
  EXPECT_EQ(text_field(again, "issue_url"), "https://tracker.test/browse/ABC-42");

  auto results = fx.run(SessionRemote::request("create_session_for_issue",
                                               R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                                   R"(,"issue_id":"ABC-42","agent_config_id":"cfg-claude"}})"))
                     .as_array();
  ASSERT_NE(results[1].find("result"), nullptr) << error_of(results[1]);
  const auto& issue_session = result_of(results[1]);
  // The review already carries ABC-42 in its issue_id, so a search by issue alone would find it;
  // the launch for the issue must not answer with it.
  EXPECT_NE(issue_session.find("id")->as_string(), review);
  EXPECT_EQ(text_field(issue_session, "issue_id"), "ABC-42");
  EXPECT_NE(text_field(issue_session, "working_directory"), std::nullopt);
  // The review and the issue's session; the repeated launch of the pull request added none.
  EXPECT_EQ(fx.manager->list_session_states().size(), 2U);
}

// A link that cannot be stored fails the launch with the store's error; the
// review it made stays, unlinked.
TEST(CreateSessionForPr, ALinkThatCannotBeStoredFailsTheLaunchAndKeepsTheReview) {
  SessionRemote fx;
  ConnectorReset reset;
  auto contributor = quaverlin::testing::RepoBuilder::clone(fx.origin_repo().string(), fx.root() / "contributor");
  contributor.commit_file("login.txt", "login\n", "login page");
  contributor.git({"push", "-q", "origin", "HEAD:refs/heads/feature/abc-42-login"});
  PullRequestDetail pr{12, "Login page", "https://forge.test/acme/widget/pull/12", "open", "feature/abc-42-login", "main"};
  set_forge_connector([pr](app::AppState&, const std::string&) {
    return Result<std::shared_ptr<ForgeClient>>(std::make_shared<OnePullRequestForge>(pr));
  });
  auto tracker = std::make_shared<KindTracker>("jira", std::set<std::string>{"ABC-42"});
  set_issue_tracker_connector(
      [tracker](app::AppState&, const std::string&) { return Result<std::shared_ptr<IssueTrackerClient>>(tracker); });
  project_config::ProjectConfig config;
  config.issue_tracker = project_config::IssueTrackerConfig{};
  config.issue_tracker->type = "jira";
  config.issue_tracker->jira_project_key = "ABC";
  ASSERT_TRUE(projects::save_config_to_branch(fx.bare, config, "tracker", environment::account_token(std::nullopt), {}));
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  // The trigger acts only on an update of issue_id. The insert of the row and the update of
  // pr_number go through, so the launch gets as far as the link and fails there.
  ASSERT_TRUE(db::execute_write(
      *db, "CREATE TRIGGER refuse BEFORE UPDATE OF issue_id ON sessions_v2 BEGIN SELECT RAISE(ABORT, 'refused'); END",
      {}));
  auto results = fx.run(SessionRemote::request("create_session_for_pr",
                                               R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                                   R"(,"pr_number":12,"agent_config_id":"cfg-claude"}})"))
                     .as_array();
  // The caller gets an error and no session, although the review exists, as the checks below show.
  EXPECT_NE(error_of(results[1]).find("refused"), std::string::npos) << error_of(results[1]);
  auto sessions = fx.manager->list_session_states();
  // The size is asserted, not just expected, because the lines below read the first element.
  ASSERT_EQ(sessions.size(), 1U);
  // The pull request was stored before the link was tried, so the kept review still carries its
  // number.
  EXPECT_EQ(sessions[0].pr_number, 12);
  EXPECT_EQ(sessions[0].issue_id, std::nullopt);
  EXPECT_TRUE(std::filesystem::is_regular_file(fx.worktree_of(sessions[0].id) / "login.txt"));
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
