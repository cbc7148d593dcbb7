// Creating sessions over the web remote: the reply, the refs in the
// project's bare repository, the worktree on the session's line, one event;
// ten creations at once; branch launches.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "session_remote_fixture.hpp"

namespace quaverlin::session_commands::testing {
namespace {

namespace fs = std::filesystem;

// Runs session creation and listing requests as a script over one remote connection, then compares
// the replies with what git, the worktrees and the session manager hold. Every test builds its own
// SessionRemote, joins JSON steps with commas and hands them to run, whose results are read by
// position. Entry 0 belongs to no step, so the first step's answer is entry 1, and adding or
// moving a step shifts the indexes after it. Checks on the bare repository, on origin and on the
// worktrees follow the run, because they need the ids and branch names from the replies.
TEST(CreateSession, AnswersTheSessionWithItsRefsWorktreeAndOneEvent) {
  SessionRemote fx;
  auto results = fx.run(fx.create_step() + "," + SessionRemote::drain("sessions:created") + "," +
                        SessionRemote::request("list_sessions", "{}"))
                     .as_array();
  // Three steps give four results. The check stops the test here, since the lines below index up
  // to entry 3.
  ASSERT_EQ(results.size(), 4U);
  const auto& session = result_of(results[1]);
  const std::string id = session.find("id")->as_string();
  const std::string branch = session.find("branch_name")->as_string();
  EXPECT_TRUE(branch.starts_with("feature/")) << branch;
  // The prefix "feature/" is 8 characters long, so the title must be the branch name without it:
  // "feature/login" would give "login".
  EXPECT_EQ(session.find("title")->as_string(), branch.substr(8));
  EXPECT_EQ(session.find("base_branch")->as_string(), "main");
  EXPECT_EQ(session.find("status")->as_string(), "ready");
  EXPECT_EQ(session.find("agent_type")->as_string(), "claude-code");
  EXPECT_EQ(session.find("project_id")->as_string(), fx.project_id);
  const fs::path worktree = fx.worktree_of(id);
  EXPECT_EQ(session.find("working_directory")->as_string(), worktree.string());

  // Refs and worktree: the worktree stands on the session's line at main.
  const std::string sid = substrate::short_sid_for(id);
  // The tip is read from the project's bare repository, and an equal HEAD in the worktree shows
  // that a new session starts with no commit of its own.
  const std::string main_tip = git_out(fx.bare, {"rev-parse", "refs/heads/main"});
  EXPECT_EQ(git_out(worktree, {"rev-parse", "HEAD"}), main_tip);
  // for-each-ref prints nothing when no ref matches, so a non-empty output is the proof that the
  // ref exists.
  EXPECT_FALSE(git_out(fx.bare, {"for-each-ref", "--format=%(refname)", "refs/quaverlin/sessions/" + sid + "/meta"})
                   .empty());
  EXPECT_TRUE(git_out(fx.bare, {"symbolic-ref", "-q", "HEAD"}).empty() ||
              git_out(worktree, {"symbolic-ref", "HEAD"}).starts_with("refs/quaverlin/sessions/" + sid + "/lines/"));

  // Exactly one "sessions:created", carrying the reply.
  const auto& events = results[2].as_array();
  // Counting, instead of stopping at the first match, lets a second event of the same name fail
  // the test. Events with other names may be in the drained list and are passed over.
  std::size_t created = 0;
  for (const auto& e : events) {
    if (e.find("event")->as_string() == "sessions:created") {
      ++created;
      // Both sides are compared as serialized text, so the event has to carry the whole session,
      // not just its id.
      EXPECT_EQ(text(*e.find("payload")), text(session));
    }
  }
  EXPECT_EQ(created, 1U);

  const auto& listed = result_of(results[3]).as_array();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].find("id")->as_string(), id);
  EXPECT_FALSE(listed[0].find("quarantined")->as_bool());

  // The new session's refs reach origin.
  EXPECT_TRUE(SessionRemote::eventually([&] {
    // Polled, because the refs may reach origin after the reply. The pattern has no wildcard: git
    // matches it up to a slash, so any ref below the session's folder counts.
    return !git_out(fx.origin_repo(), {"for-each-ref", "--format=%(refname)", "refs/quaverlin/sessions/" + sid})
                .empty();
  }));
}

// All ten requests are sent before the first reply is awaited, so the creations can overlap and
// compete for branch names and worktree folders.
TEST(CreateSession, TenAtOnceGetTenBranchesAndWorktrees) {
  SessionRemote fx;
  std::string steps;
  // The params are finished JSON and go into each message as they are. Only the environment id is
  // quoted here, and the closing "}}" ends the inner request and the outer object.
  const std::string params = R"({"request":{"agent_config_id":"cfg-claude","environment_id":)" +
                             json_string(fx.environment_id) + "}}";
  for (int i = 0; i < 10; ++i) {
    // The step's text field holds a whole JSON message as a string, hence the outer json_string
    // around it. The ids 1000 to 1009 tie each reply to its request.
    steps += R"({"op":"send","conn":"a","text":)" +
             json_string(R"({"id":)" + std::to_string(1000 + i) + R"(,"command":"create_session","params":)" +
                         params + "}") +
             "},";
  }
  for (int i = 0; i < 10; ++i) {
    steps += R"({"op":"await_reply","conn":"a","id":)" + std::to_string(1000 + i) + "}";
    // The send steps all end with a comma, so the last await must not, or the joined script would
    // end in a stray one.
    if (i != 9) steps += ",";
  }
  auto results = fx.run(steps).as_array();
  std::set<std::string> branches;
  std::set<std::string> ids;
  // Entry 0 and the ten sends fill 0 to 10, so the awaited replies are entries 11 to 20. If some
  // were missing, the loop would run fewer times and the set sizes below would fall short of 10.
  for (std::size_t i = 11; i < results.size(); ++i) {
    const auto& session = result_of(results[i]);
    branches.insert(session.find("branch_name")->as_string());
    ids.insert(session.find("id")->as_string());
    // A file from the repository shows that the worktree was really checked out, not just that its
    // folder was made.
    EXPECT_TRUE(fs::is_regular_file(fx.worktree_of(session.find("id")->as_string()) / "README.md"));
  }
  // Sets drop duplicates, so a size of 10 means that no two replies shared an id. The same holds
  // for the branches.
  EXPECT_EQ(ids.size(), 10U);
  EXPECT_EQ(branches.size(), 10U);
  EXPECT_EQ(fx.manager->list_session_states().size(), 10U);
}

// A page of the list is the same slice of the whole list, oldest first.
TEST(ListSessions, PagesThroughTheSessionsInTheListsOrder) {
  SessionRemote fx;
  auto ids = [](const json::Value& listed) {
    std::vector<std::string> out;
    for (const auto& s : listed.as_array()) out.push_back(s.find("id")->as_string());
    return out;
  };
  // A session registered without its metadata in the project's repository
  // is shown nowhere: first in the list's order, it takes no place in a page.
  fx.manager->put_session(
      fx.registered_record("0b0e0c0d-0000-4000-8000-000000000001", "feature/hidden", "2000-01-01T00:00:00+00:00"));
  auto results = fx.run(fx.create_step() + "," + fx.create_step() + "," + fx.create_step() + "," +
                        SessionRemote::request("list_sessions", "{}") + "," +
                        SessionRemote::request("list_sessions", R"({"offset":1,"limit":1})") + "," +
                        SessionRemote::request("list_sessions", R"({"limit":2})") + "," +
                        SessionRemote::request("list_sessions", R"({"offset":2,"limit":5})") + "," +
                        SessionRemote::request("list_sessions", R"({"offset":7})"))
                     .as_array();
  // Eight steps and entry 0: the creations are 1 to 3, the whole list is 4 and the pages are 5 to
  // 8.
  ASSERT_EQ(results.size(), 9U);
  // The pages are measured against the whole list as answered, not against the order in which the
  // sessions were created.
  const auto all = ids(result_of(results[4]));
  // Three, not four: the record registered above without metadata must be absent.
  ASSERT_EQ(all.size(), 3U);
  // This also catches paging done before the hidden session is filtered out: that session would
  // then take place 0, and offset 1 would answer all[0].
  EXPECT_EQ(ids(result_of(results[5])), std::vector<std::string>{all[1]});
  EXPECT_EQ(ids(result_of(results[6])), (std::vector<std::string>{all[0], all[1]}));
  // A limit that reaches past the end gives what is left: offset 2 with limit 5 on three sessions
  // is one session.
  EXPECT_EQ(ids(result_of(results[7])), std::vector<std::string>{all[2]});
  // An offset beyond the end is answered with an empty list, not with an error.
  EXPECT_TRUE(ids(result_of(results[8])).empty());
}

// A search pages through the sessions whose title, branch, id or short id
// holds the text, case blind, in the list's order.
TEST(ListSessions, FindsSessionsByTitleBranchOrIdAndPagesThroughThem) {
  SessionRemote fx;
  std::vector<std::string> ids;
  std::vector<std::string> branches;
  for (int i = 0; i < 4; ++i) {
    // Kept by value, because the array it is read from is a temporary that is gone after this
    // statement.
    const auto created = result_of(fx.run(fx.create_step()).as_array()[1]);
    ids.push_back(created.find("id")->as_string());
    branches.push_back(created.find("branch_name")->as_string());
  }
  // Three titles hold "alpha" in different cases, and the other starts with a capital umlaut, so
  // matching "ÜBER" takes case folding beyond ASCII.
  const std::vector<std::string> titles = {"Alpha login", "Überarbeitung der Suche", "alpha parser", "ALPHA build"};
  std::string renames;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    renames += (i == 0 ? "" : ",") + SessionRemote::request("rename_session", R"({"session_id":)" + json_string(ids[i]) +
                                                                                   R"(,"title":)" + json_string(titles[i]) + "}");
  }
  ASSERT_EQ(fx.run(renames).as_array().size(), 5U);
  const std::string order = text(result_of(fx.run(SessionRemote::request("list_sessions", "{}")).as_array()[1]));
  // The sessions in the list's order (their creation may share a second).
  std::vector<std::size_t> listed = {0, 1, 2, 3};
  // Sorts the indexes by where each id first appears in the serialized list. If ids[2] appears
  // first, listed starts with 2.
  std::ranges::sort(listed, {}, [&](std::size_t i) { return order.find(ids[i]); });
  // Turns wanted indexes into ids in the list's order. The order inside wanted has no effect, so
  // the cases can name sessions by creation index.
  auto in_order = [&](std::vector<std::size_t> wanted) {
    std::vector<std::string> out;
    for (std::size_t i : listed) {
      if (std::ranges::find(wanted, i) != wanted.end()) out.push_back(ids[i]);
    }
    return out;
  };
  // Each case pairs raw params with the ids expected back. The one with offset 1 and limit 1
  // expects the middle of the three matches, so the offset counts matches and not all sessions.
  const struct {
    std::string params;
    std::vector<std::string> expected;
  } cases[] = {
      {R"({"query":"alpha"})", in_order({0, 2, 3})},
      {R"({"query":"ALPHA","offset":1,"limit":1})", std::vector<std::string>{in_order({0, 2, 3})[1]}},
      {R"({"query":"Login"})", in_order({0})},
      {R"({"query":"ÜBER"})", in_order({1})},
      {R"({"query":)" + json_string(branches[2]) + "}", in_order({2})},
      {R"({"query":)" + json_string(substrate::short_sid_for(ids[3])) + "}", in_order({3})},
      {R"({"query":)" + json_string(ids[1].substr(0, 8)) + "}", in_order({1})},
      {R"({"query":"no such session"})", {}},
      {R"({"query":""})", in_order({0, 1, 2, 3})},
  };
  std::string steps;
  for (const auto& c : cases) steps += (steps.empty() ? "" : ",") + SessionRemote::request("list_sessions", c.params);
  const auto results = fx.run(steps).as_array();
  ASSERT_EQ(results.size(), std::size(cases) + 1);
  // Case i is answered in entry i + 1, and the params are printed on a mismatch to tell which
  // query failed.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::string> found;
    for (const auto& s : result_of(results[i + 1]).as_array()) found.push_back(s.find("id")->as_string());
    EXPECT_EQ(found, cases[i].expected) << cases[i].params;
  }
}

TEST(CreateSession, RefusesAnUnknownEnvironmentAndAnUnavailableAgent) {
  SessionRemote fx;
  auto results =
      fx.run(SessionRemote::request("create_session",
                                    R"({"request":{"agent_config_id":"cfg-claude","environment_id":"nope"}})") +
             "," +
             SessionRemote::request("create_session", R"({"request":{"agent_config_id":"cfg-x","environment_id":)" +
                                                          json_string(fx.environment_id) + "}}") +
             "," + SessionRemote::request("create_session", R"({"request":{"agent_config_id":"cfg-claude"}})"))
          .as_array();
  EXPECT_EQ(error_of(results[1]), "Not found: Environment not found: nope");
  EXPECT_EQ(error_of(results[2]), "Invalid operation: Agent config 'cfg-x' is not available. Reload the agent and "
                                  "try again.");
  // Only the part naming the missing field is checked, so the wording around it may change.
  EXPECT_NE(error_of(results[3]).find("missing field `environment_id`"), std::string::npos) << error_of(results[3]);
  // A refusal must come before anything is registered: none of the three requests may leave a
  // session behind.
  EXPECT_TRUE(fx.manager->list_session_states().empty());
}

TEST(CreateSessionForBranch, WorksOnTheBranchReusesItsSessionAndRefusesTheDevelopmentBranch) {
  SessionRemote fx;
  // The branch moves at origin after the clone: the launch starts at its new tip.
  auto work = quaverlin::testing::RepoBuilder::clone(fx.origin_repo().string(), fx.root() / "other");
  work.git({"checkout", "-q", "feature/login"});
  work.commit_file("login.txt", "login v2\n", "login page v2");
  work.git({"push", "-q", "origin", "feature/login"});
  // Read after the push, so this is the new tip. A launch that trusted the refs fetched by the
  // earlier clone would put the worktree on the older commit.
  const std::string tip = git_out(fx.origin_repo(), {"rev-parse", "refs/heads/feature/login"});

  const std::string launch = SessionRemote::request(
      "create_session_for_branch",
      R"({"request":{"project_id":)" + json_string(fx.project_id) +
          R"(,"branch_name":"feature/login","agent_config_id":"cfg-claude"}})");
  const std::string refused = SessionRemote::request(
      "create_session_for_branch",
      R"({"request":{"project_id":)" + json_string(fx.project_id) +
          R"(,"branch_name":"main","agent_config_id":"cfg-claude"}})");
  // The same launch runs twice in one script, so entries 1 and 2 must name one session, and entry
  // 3 is the refusal for main.
  auto results = fx.run(launch + "," + launch + "," + refused).as_array();
  const auto& first = result_of(results[1]);
  EXPECT_EQ(first.find("branch_name")->as_string(), "feature/login");
  EXPECT_EQ(first.find("title")->as_string(), "login");
  const std::string id = first.find("id")->as_string();
  EXPECT_EQ(git_out(fx.worktree_of(id), {"rev-parse", "HEAD"}), tip);
  // The second launch of the branch reuses the session.
  EXPECT_EQ(result_of(results[2]).find("id")->as_string(), id);
  EXPECT_EQ(fx.manager->list_session_states().size(), 1U);
  EXPECT_EQ(error_of(results[3]),
            "Invalid operation: Cannot use 'main' as a session branch — it is the development branch. Sessions "
            "must use feature branches.");
}

// A session made for a branch origin has goes on from origin's tip: its
// first publish is a fast-forward of the branch, and commits pushed there
// from outside afterwards are offered for import. A plain session starts
// with nothing published.
TEST(CreateSessionForBranch, PublishesOnOriginsBranchAndOffersLaterOutsideCommits) {
  SessionRemote fx;
  const std::string tip = git_out(fx.origin_repo(), {"rev-parse", "refs/heads/feature/login"});
  auto launched = fx.run(SessionRemote::request("create_session_for_branch",
                                                R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                                    R"(,"branch_name":"feature/login","agent_config_id":"cfg-claude"}})") +
                         "," + fx.create_step())
                      .as_array();
  const std::string id = result_of(launched[1]).find("id")->as_string();
  const std::string plain = result_of(launched[2]).find("id")->as_string();
  // for-each-ref answers an empty string for a missing ref, where rev-parse would fail, so the
  // plain session can be compared with "".
  const auto published_of = [&](const std::string& session) {
    return git_out(fx.bare, {"for-each-ref", "--format=%(objectname)",
                             "refs/quaverlin/sessions/" + substrate::short_sid_for(session) + "/published"});
  };
  EXPECT_EQ(published_of(id), tip);
  EXPECT_EQ(published_of(plain), "");

  // The temporary stream closes at the end of the statement, so the file is fully written before
  // the checkpoint is taken.
  std::ofstream(fx.worktree_of(id) / "session.txt") << "the session's work\n";
  // Left without its closing brace on purpose: each request below appends its own fields and the
  // brace.
  const std::string session = R"({"session_id":)" + json_string(id);
  auto saved = fx.run(SessionRemote::request("create_session_checkpoint", session + R"(,"title":"work"})")).as_array();
  const std::string checkpoint = result_of(saved[1]).find("id")->as_string();
  // The checkpoint's parent is origin's tip, which is what makes the publish a fast-forward.
  ASSERT_EQ(git_out(fx.bare, {"rev-parse", checkpoint + "^"}), tip);
  auto published = fx.run(SessionRemote::request("publish_session_branch", session + R"(,"target_checkpoint_id":)" +
                                                                               json_string(checkpoint) + "}"))
                       .as_array();
  ASSERT_EQ(text(result_of(published[1])), "null") << text(published[1]);
  EXPECT_EQ(git_out(fx.origin_repo(), {"rev-parse", "refs/heads/feature/login"}), checkpoint);

  // Cloned after the publish, so the outside commit builds on the checkpoint and its push needs no
  // force.
  auto outside = quaverlin::testing::RepoBuilder::clone(fx.origin_repo().string(), fx.root() / "outside");
  outside.checkout("feature/login");
  const std::string theirs = outside.commit_file("theirs.txt", "theirs\n", "a teammate's change");
  outside.git({"push", "-q", "origin", "feature/login"});
  auto state = fx.run(SessionRemote::request("get_session_external_branch_state", session + "}")).as_array();
  const auto& offered = result_of(state[1]);
  EXPECT_TRUE(offered.find("importable")->as_bool()) << text(offered);
  // Just the outside commit is offered. The session's own checkpoint, also new on the branch since
  // the launch, must not be counted.
  ASSERT_EQ(offered.find("commits")->as_array().size(), 1U) << text(offered);
  EXPECT_EQ(offered.find("commits")->as_array()[0].find("oid")->as_string(), theirs);
  // The push from outside moves origin's branch but not the record of what the session published.
  EXPECT_EQ(offered.find("publishedOid")->as_string(), checkpoint);
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
