// The metadata commands refuse an id that names no session instead of
// answering as if they had changed it; a closed session is still one.

#include <gtest/gtest.h>

#include "session_remote_fixture.hpp"

namespace quaverlin::session_commands::testing {
namespace {

TEST(UnknownSession, MetadataChangesAreNotFound) {
  SessionRemote fx;
  // The object is left open on purpose: each case adds its own fields and the closing brace, as in
  // {"session_id":"no-such-session","title":"x"}.
  const std::string unknown = R"({"session_id":"no-such-session")";
  struct Case {
    std::string command;
    // Either empty or starting with a comma, since it is appended right after the session id.
    std::string more;
  };
  const std::vector<Case> cases = {{"rename_session", R"(,"title":"x")"},
                                   {"close_session", ""},
                                   {"clear_session_pr", ""},
                                   {"persist_session_branch", R"(,"branch_name":"feature/x")"},
                                   {"update_session_model", R"(,"model":"opus")"}};
  std::string steps;
  for (const auto& c : cases) {
    steps += (steps.empty() ? "" : ",") + SessionRemote::request(c.command, unknown + c.more + "}");
  }
  auto results = fx.run(steps).as_array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Shifted by one because the first step's answer is at index 1.
    EXPECT_EQ(error_of(results[i + 1]), "Not found: Session not found: no-such-session") << cases[i].command;
  }
  auto db = fx.state().db().get();
  // The refusals alone would not show that a command had first written a row for the unknown id;
  // the empty table does.
  auto rows = db->pool->fetch_optional("SELECT count(*) AS n FROM sessions_v2", {},
                                       [](db::Row& r) { return r.int64("n"); });
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(**rows, 0);
}

TEST(UnknownSession, AClosedSessionCanStillBeRenamedAndClosedAgain) {
  SessionRemote fx;
  // Created in a run of its own, because the requests below need the id from its answer.
  const std::string id = result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string();
  const std::string session = R"({"session_id":)" + json_string(id);
  // The rename and the second close both come after the first close, so they act on a session that
  // is already closed.
  auto results = fx.run(SessionRemote::request("close_session", session + "}") + "," +
                        SessionRemote::request("rename_session", session + R"(,"title":"Archived"})") + "," +
                        SessionRemote::request("close_session", session + "}"))
                     .as_array();
  // These commands answer success with a JSON null.
  EXPECT_EQ(text(result_of(results[1])), "null");
  EXPECT_EQ(text(result_of(results[2])), "null") << text(results[2]);
  EXPECT_EQ(text(result_of(results[3])), "null") << text(results[3]);
  auto db = fx.state().db().get();
  // A null answer does not prove that anything changed, so the title is read back from the row.
  auto title = db->pool->fetch_optional("SELECT title FROM sessions_v2 WHERE id = ?", {id},
                                        [](db::Row& r) { return r.text("title"); });
  ASSERT_TRUE(title && *title);
  EXPECT_EQ(**title, "Archived");
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
