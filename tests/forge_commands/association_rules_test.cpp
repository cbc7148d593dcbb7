// Which listed pull requests link to which sessions: the branch rules, one
// case each, on the real session registry and database.

#include <gtest/gtest.h>

#include "events/event_emitter.hpp"
#include "forge_commands/forge_project.hpp"
#include "forge_commands/pull_request_refresh.hpp"

namespace quaverlin::forge_commands {
namespace {

using testing::ForgeProject;

// One session to set up before the run. An empty pr_number means it starts without a pull request,
// and closed can be left out of a row because it defaults to false.
struct Given {
  std::string branch;
  std::optional<std::int64_t> pr_number;
  bool closed = false;
};

// Takes just the values that the rows vary; the title and the target branch are the same for each.
// from_fork is not set here and keeps its default.
forge::PullRequestInfo pr(std::int64_t number, const std::string& state, const std::string& head) {
  return {number, "https://github.zorv/acme/widget/pull/" + std::to_string(number), "PR", state, false, head, "main"};
}

// A stranger's pull request from a fork's branch of the same name.
forge::PullRequestInfo stranger(std::int64_t number, const std::string& state, const std::string& head) {
  // Built from pr() so that the two differ in from_fork alone: a row that mixes them shows the
  // effect of that flag and nothing else.
  auto out = pr(number, state, head);
  out.from_fork = true;
  return out;
}

// expected[i] is the outcome for sessions[i], so both lists need the same length: the check loop
// indexes expected by the session's position, without a bounds check.
struct Case {
  const char* name;
  std::vector<Given> sessions;
  std::vector<forge::PullRequestInfo> listed;
  // Each session's pull request afterwards.
  std::vector<std::optional<std::int64_t>> expected;
};

// Gives a 36-character id whose last two digits are 10 + i: sid(0) ends in 10, sid(3) in 13. The
// length holds up to i = 89; from 90 on a third digit would make the id too long.
std::string sid(std::size_t i) { return "00000000-0000-4000-8000-0000000000" + std::to_string(10 + i); }

TEST(PullRequestAssociation, TheBranchRules) {
  using N = std::optional<std::int64_t>;
  // N() means no link. In the fourth row, session "topic" stores 9, which is not listed, so it
  // takes 4; "other" stores 5, which is listed as open, so it keeps 5 although 6 comes from its
  // own branch.
  const std::vector<Case> cases = {
      {"two open pull requests from one branch identify no session",
       {{"topic", {}}}, {pr(1, "open", "topic"), pr(2, "open", "topic")}, {N()}},
      {"heads that differ only in case: the exact one links, the other gets no fallback",
       {{"topic", {}}}, {pr(1, "open", "Topic"), pr(2, "open", "topic")}, {N(2)}},
      {"a branch in another case links when only one head could be meant",
       {{"Topic", {}}}, {pr(3, "OPEN", "topic")}, {N(3)}},
      {"a session whose pull request is no longer open is linked anew; one linked to a listed open one is not",
       {{"topic", N(9)}, {"other", N(5)}}, {pr(4, "open", "topic"), pr(5, "open", "x"), pr(6, "open", "other")},
       {N(4), N(5)}},
      {"two live sessions on the branch: no link", {{"topic", {}}, {"topic", {}}}, {pr(1, "open", "topic")},
       {N(), N()}},
      {"a closed session is never linked", {{"topic", {}, true}}, {pr(1, "open", "topic")}, {N()}},
      {"a merged pull request of an open one's branch is not considered",
       {{"topic", {}}, {"Topic", {}}}, {pr(1, "open", "topic"), pr(2, "merged", "topic")}, {N(1), N()}},
      {"a merged pull request whose branch differs from an open one only in case links by exact match only",
       {{"Topic", {}}, {"TOPIC", {}}}, {pr(1, "open", "topic"), pr(2, "merged", "Topic")}, {N(2), N()}},
      {"a terminal pull request links only to a session without one",
       {{"done", N(7)}, {"gone", {}}}, {pr(8, "merged", "done"), pr(9, "closed", "gone")}, {N(7), N(9)}},
      {"of three terminal pull requests from one branch the first listed links",
       {{"topic", {}}}, {pr(3, "merged", "topic"), pr(2, "closed", "topic"), pr(1, "merged", "topic")}, {N(3)}},
      {"a fork's pull request from the session's branch name links nothing",
       {{"topic", {}}, {"done", {}}}, {stranger(1, "open", "topic"), stranger(2, "merged", "done")}, {N(), N()}},
      {"a fork's pull request leaves the project's own one of the branch unambiguous",
       {{"topic", {}}}, {stranger(1, "open", "topic"), pr(2, "open", "topic")}, {N(2)}},
      {"a fork's open pull request does not hide the project's merged one",
       {{"topic", {}}}, {stranger(1, "open", "topic"), pr(2, "merged", "topic")}, {N(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new project for each row, because the ids from sid() repeat between rows and one row's
    // sessions and links must not reach the next.
    ForgeProject project;
    for (std::size_t i = 0; i < c.sessions.size(); ++i) {
      // A session with a number is stored as open in each row. For number 9 in the fourth row, its
      // absence from the list is therefore the one sign that it is no longer open.
      project.add_session(sid(i), c.sessions[i].pr_number,
                          c.sessions[i].pr_number ? std::optional<std::string>("open") : std::nullopt,
                          c.sessions[i].branch);
      if (c.sessions[i].closed) {
        // add_session takes no status, so the session is added first and then closed through the
        // registry.
        project.sessions->update_session(sid(i), [](db::SessionRecord& r) { r.status = db::SessionStatus::closed; });
      }
    }
    // A failure here ends the whole test, so later rows do not run; the EXPECT below still reports
    // the row's other sessions.
    ASSERT_TRUE(associate_pull_requests(project.app().state(), project.project_id(), c.listed));
    for (std::size_t i = 0; i < c.sessions.size(); ++i) {
      // Read from the registry, not from the database. An empty optional equals only another empty
      // one, so N() demands that no number is set.
      EXPECT_EQ(project.sessions->get_session_state(sid(i))->pr_number, c.expected[i]) << "session " << i;
    }
  }
}

TEST(PullRequestAssociation, ARepeatedRunTellsOnceAndAnEmptyListNothing) {
  ForgeProject project;
  project.add_session(sid(0), std::nullopt, std::nullopt, std::string("topic"));
  // Run while the session has no link yet; if the empty list sent either of the two counted
  // events, its count below would exceed 1.
  ASSERT_TRUE(associate_pull_requests(project.app().state(), project.project_id(), {}));
  const std::vector<forge::PullRequestInfo> listed = {pr(1, "open", "topic")};
  ASSERT_TRUE(associate_pull_requests(project.app().state(), project.project_id(), listed));
  ASSERT_TRUE(associate_pull_requests(project.app().state(), project.project_id(), listed));
  // Events arrive in the order sent: once a marker sent after both runs is
  // in, whatever they sent is in too.
  events::emit_event(project.app().state().events(), "test:marker");
  ASSERT_TRUE(project.events->wait_for("test:marker", 1));
  EXPECT_EQ(project.events->named("session:pr_updated").size(), 1U);
  EXPECT_EQ(project.events->named("sessions:updated").size(), 1U);
}

TEST(PullRequestAssociation, OpenPullRequestsOfEveryForgeAreRefreshed) {
  std::vector<db::SessionRecord> sessions(6);
  // Number and state of each session, by index, so there must be as many pairs as sessions. A
  // missing state counts as open, and so do "open" and "opened"; "merged" is finished, "Open"
  // shows that the match is case-sensitive, and without a number there is nothing to refresh.
  const std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::string>>> fields = {
      {1, std::nullopt}, {2, "open"}, {3, "opened"}, {4, "merged"}, {5, "Open"}, {std::nullopt, "open"}};
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    sessions[i].id = sid(i);
    sessions[i].pr_number = fields[i].first;
    sessions[i].pr_state = fields[i].second;
  }
  std::vector<std::optional<std::int64_t>> refreshed;
  for (const auto& session : sessions_to_refresh(sessions)) refreshed.push_back(session.pr_number);
  // The comparison covers order as well: the chosen sessions come back in the order they were
  // given.
  EXPECT_EQ(refreshed, (std::vector<std::optional<std::int64_t>>{1, 2, 3}));
}

}  // namespace
}  // namespace quaverlin::forge_commands
