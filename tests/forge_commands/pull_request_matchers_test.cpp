// Which session a listed pull request belongs to, case by case.

#include <gtest/gtest.h>

#include "forge_commands/pull_request_matchers.hpp"

namespace quaverlin::forge_commands {
namespace {

// Checks, from tables of cases, which session is chosen for a pull request on the branch "feat" of
// project p1, and how head branches are counted. The records are built in memory, so no database
// or forge takes part. session's defaults give a ready session of p1 without a number, and a row
// states what differs from that. found turns the returned pointer into an id or "none", so a row
// can give its outcome as text.
db::SessionRecord session(std::string id, std::optional<std::string> branch, std::optional<std::int64_t> pr = std::nullopt,
                          db::SessionStatus status = db::SessionStatus::ready, std::string project = "p1") {
  db::SessionRecord s;
  s.id = std::move(id);
  s.project_id = std::move(project);
  s.branch_name = std::move(branch);
  s.pr_number = pr;
  s.status = status;
  return s;
}

forge::PullRequestInfo pull_request(std::int64_t number, std::string head) {
  // The values fill the struct by position, so a field moved or inserted there changes their
  // meaning. from_fork is not among them and keeps its default.
  return {number, "https://forge/pr/" + std::to_string(number), "t", "open", false, std::move(head), "main"};
}

std::string found(const db::SessionRecord* s) { return s == nullptr ? "none" : s->id; }

TEST(PullRequestMatchers, OpenPullRequestsFindTheOneLiveSessionOfTheirBranch) {
  struct Case {
    std::string name;
    std::vector<db::SessionRecord> sessions;
    bool allow_case_insensitive;
    std::string session;
  };
  // The request asked about is 7, and 8 is open as well. A session holding 8 is therefore taken,
  // while one holding 3, which is not in the set, can be linked again.
  const std::set<std::int64_t> open_numbers{7, 8};
  // The second pass runs when the exact one finds no candidate at all. Feat and feat give the
  // exact "b", while two sessions on feat give none even beside a third on FEAT.
  const std::vector<Case> cases{
      {"one session on the branch", {session("a", "feat"), session("b", "other")}, true, "a"},
      {"two sessions on the branch", {session("a", "feat"), session("b", "feat")}, true, "none"},
      {"a closed twin does not count", {session("a", "feat"), session("b", "feat", {}, db::SessionStatus::closed)},
       true, "a"},
      {"a pending or failed session is live", {session("a", "feat", {}, db::SessionStatus::error)}, true, "a"},
      {"another letter case in the second pass", {session("a", "Feat")}, true, "a"},
      {"another letter case when not allowed", {session("a", "Feat")}, false, "none"},
      {"an exact match before the second pass", {session("a", "Feat"), session("b", "feat")}, true, "b"},
      {"other bytes never match", {session("a", "feat "), session("b", "feät")}, true, "none"},
      {"its own number", {session("a", "feat", 7)}, true, "a"},
      {"another open pull request's number", {session("a", "feat", 8)}, true, "none"},
      {"a number no longer open", {session("a", "feat", 3)}, true, "a"},
      {"another project", {session("a", "feat", {}, db::SessionStatus::ready, "p2")}, true, "none"},
      {"no branch", {session("a", std::nullopt)}, true, "none"},
      {"no sessions", {}, true, "none"},
      {"ambiguous exactly: no second pass", {session("a", "feat"), session("b", "feat"), session("c", "FEAT")}, true,
       "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(found(find_session_for_pull_request(c.sessions, "p1", pull_request(7, "feat"), open_numbers,
                                                  c.allow_case_insensitive)),
              c.session)
        << c.name;
  }
  // A fork's branch only shares the name: no session is its own.
  auto from_fork = pull_request(7, "feat");
  from_fork.from_fork = true;
  // This session would be found for a pull request of the repository itself, so both "none"
  // answers come from the fork flag.
  const std::vector<db::SessionRecord> one{session("a", "feat")};
  EXPECT_EQ(found(find_session_for_pull_request(one, "p1", from_fork, open_numbers, true)), "none");
  EXPECT_EQ(found(find_session_for_terminal_pull_request(one, "p1", from_fork, true)), "none");
}

TEST(PullRequestMatchers, MergedOrClosedPullRequestsFindOnlySessionsWithoutOne) {
  struct Case {
    std::string name;
    std::vector<db::SessionRecord> sessions;
    std::string session;
  };
  // Stricter than for open pull requests: a stored number rules a session out, even the request's
  // own 7. With 9 on "a" and nothing on "b", one candidate is left and nothing is ambiguous.
  const std::vector<Case> cases{
      {"without a number", {session("a", "feat")}, "a"},
      {"with any number", {session("a", "feat", 9)}, "none"},
      {"its own number", {session("a", "feat", 7)}, "none"},
      {"one of two has a number", {session("a", "feat", 9), session("b", "feat")}, "b"},
      {"closed", {session("a", "feat", {}, db::SessionStatus::closed)}, "none"},
      {"letter case", {session("a", "FEAT")}, "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(found(find_session_for_terminal_pull_request(c.sessions, "p1", pull_request(7, "feat"), true)), c.session)
        << c.name;
  }
}

TEST(PullRequestMatchers, TheTallyCountsHeadBranchesInAnyLetterCase) {
  const auto tally = tally_head_branches(
      {pull_request(1, "Feat"), pull_request(2, "feat"), pull_request(3, "fix/ÄB"), pull_request(4, "main")});
  // ASCII letters alone are folded: "fix/ÄB" becomes "fix/Äb". Feat and feat share one entry, and
  // its count of 2 says that a match in any letter case could mean either branch.
  EXPECT_EQ(tally, (std::map<std::string, int>{{"feat", 2}, {"fix/Äb", 1}, {"main", 1}}));
  EXPECT_TRUE(tally_head_branches({}).empty());
}

}  // namespace
}  // namespace quaverlin::forge_commands
