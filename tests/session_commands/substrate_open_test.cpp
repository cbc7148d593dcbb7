// Opening a session of another device from the substrate over the web remote:
// what the opened session keeps of its metadata, and the refusals that
// protect a session from being opened twice or where it cannot run.

#include <gtest/gtest.h>

#include "db/agent_configs.hpp"
#include "other_device.hpp"
#include "session_remote_fixture.hpp"

namespace quaverlin::session_commands::testing {
namespace {

namespace fs = std::filesystem;

// Builds the JSON text of one request; callers join several with commas and hand them to a single
// run. An empty project means the fixture's own project, so a test names one just to send an id
// that does not exist.
std::string open_step(const SessionRemote& fx, const std::string& sid, const std::string& config,
                      const std::string& project = {}) {
  return SessionRemote::request("open_substrate_session",
                                R"({"request":{"project_id":)" + json_string(project.empty() ? fx.project_id : project) +
                                    R"(,"short_sid":)" + json_string(sid) + R"(,"agent_config_id":)" +
                                    json_string(config) + "}}");
}

// Reads one text column of a session's row. A failed query, a missing row and a NULL column all
// come back as nullopt, so comparing the result with an expected string fails in each of these
// cases. The column name is spliced into the SQL because a placeholder can bind just values; pass
// literals here.
std::optional<std::string> row_text(SessionRemote& fx, const std::string& column, const std::string& id) {
  auto db = fx.state().db().get();
  auto row = db->pool->fetch_optional("SELECT " + column + " AS v FROM sessions_v2 WHERE id = ?", {id},
                                      [](db::Row& r) { return r.optional_text("v"); });
  if (!row || !*row) return std::nullopt;
  return **row;
}

// Both opens travel in one run, and the answer to step n sits at results[n], so the first open is
// results[1] and the second results[2].
TEST(OpenSubstrateSession, KeepsTheCodexIdAndTheSessionsCreationTimeAndOpensOnce) {
  SessionRemote fx;
  auto db = fx.state().db().get();
  // The session below is a codex one, and an open whose config is of another agent type is
  // refused, so a codex config has to exist first.
  ASSERT_TRUE(db::execute_write(*db,
                                "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                "updated_at) VALUES ('cfg-codex', 'Codex', 'codex', '/bin/true', 't', 't')",
                                {}));
  fx.manager->register_agent_connection("cfg-codex", "codex");
  OtherDevice other(fx);
  const std::string uuid = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // The agent's own id is stored with spaces around it, and the checks below expect it without
  // them. The creation time is a fixed moment in the past, so it can't be mistaken for the time of
  // opening.
  const std::string sid = other.create("7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d", "codex", "feature/codex", std::nullopt,
                                       "  " + uuid + " ", "2025-05-05T05:05:05+00:00");
  other.push(sid);

  auto results = fx.run(open_step(fx, sid, "cfg-codex") + "," + open_step(fx, sid, "cfg-codex")).as_array();
  const auto& opened = result_of(results[1]);
  EXPECT_EQ(opened.find("id")->as_string(), sid);
  // The whole answers are compared as text, so a second open that changed any field of the session
  // would fail here.
  EXPECT_EQ(text(result_of(results[2])), text(opened)) << "the second open answers the registered session";
  // The registry's record and the database row differ on purpose: the record keeps the creation
  // time from the other device, the row gets the time of opening. The agent's id is the same in
  // both.
  const auto record = fx.manager->get_session_state(sid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->cli_session_id, uuid);
  EXPECT_EQ(record->created_at, "2025-05-05T05:05:05+00:00");
  const auto stored = row_text(fx, "created_at", sid);
  ASSERT_TRUE(stored);
  EXPECT_NE(*stored, "2025-05-05T05:05:05+00:00") << "the row carries the time of opening";
  EXPECT_EQ(row_text(fx, "cli_session_id", sid), uuid);
  // The query has no filter: one row in the whole table shows that the second open inserted
  // nothing, under this id or another.
  auto count = db->pool->fetch_all("SELECT id FROM sessions_v2", {}, [](db::Row& r) { return r.text("id"); });
  ASSERT_TRUE(count);
  EXPECT_EQ(count->size(), 1U);
}

TEST(OpenSubstrateSession, RefusesWhatCannotBeOpenedHereWithItsReason) {
  SessionRemote fx;
  OtherDevice other(fx);
  const std::string claude = other.create("8b7c6d5e-4f3a-4b2c-8d1e-0f9a8b7c6d5e", "claude-code", "feature/a");
  const std::string gone = other.create("9c8d7e6f-5a4b-4c3d-9e2f-1a0b9c8d7e6f", "claude-code", "feature/b");
  const std::string codex = other.create("ad9e8f7a-6b5c-4d4e-8f3a-2b1c0d9e8f7a", "codex", "feature/c");
  // All three are pushed before the deletion mark is made, so the deleted session is refused for
  // its mark and not because it never arrived.
  for (const auto& sid : {claude, gone, codex}) other.push(sid);
  // Another device deleted one for good.
  run_git(other.bare(), {"update-ref", "refs/quaverlin/deleted/" + gone,
                         git_out(other.bare(), {"rev-parse", "refs/quaverlin/sessions/" + gone + "/meta"})});
  // The mark was written in the other device's repository. It has to go to origin, since that is
  // where this device can learn of it.
  run_git(other.bare(), {"push", "-q", fx.origin->url("widget.git"),
                         "refs/quaverlin/deleted/" + gone + ":refs/quaverlin/deleted/" + gone});

  // Five opens, each refused for a different reason, answered at results[1] to results[5]. The
  // refusals leave nothing behind, so they can share one run.
  auto results = fx.run(open_step(fx, claude, "", "no-such-project") + "," + open_step(fx, gone, "cfg-claude") + "," +
                        open_step(fx, codex, "cfg-claude") + "," + open_step(fx, "zzzzzzzzzzzzz", "cfg-claude") +
                        "," + open_step(fx, claude, "cfg-nope"))
                     .as_array();
  // This step has two faults, an empty config id and an unknown project. The config is the one
  // reported, which fixes the order of the two checks.
  EXPECT_EQ(error_of(results[1]), "Invalid operation: open_substrate_session: agent_config_id is required.");
  EXPECT_EQ(error_of(results[2]), "Invalid operation: substrate picker: session " + gone +
                                      " was deleted on another device; it can't be opened on this one.");
  EXPECT_EQ(error_of(results[3]),
            "Invalid operation: open_substrate_session: this session uses codex, but the picked config is for "
            "claude-code. Pick a config of type codex.");
  EXPECT_EQ(error_of(results[4]),
            "Not found: substrate picker: session zzzzzzzzzzzzz not found in this project's substrate repo");
  // The session itself is fine here, as the open further down proves; the unknown config is the
  // sole reason.
  EXPECT_EQ(error_of(results[5]), "Invalid operation: open_substrate_session: agent config cfg-nope not found");
  // Has to come before the next run, which does register a session.
  EXPECT_TRUE(fx.manager->list_session_states().empty());

  // Opened, deleted here: a second open is refused and names the local copy.
  results = fx.run(open_step(fx, claude, "cfg-claude") + "," +
                   SessionRemote::request("delete_session", R"({"session_id":)" + json_string(claude) +
                                                                R"(,"delete_remote_branch":false})") +
                   "," + open_step(fx, claude, "cfg-claude"))
                .as_array();
  // The same session was refused twice above, at steps 1 and 5. With a valid config it opens, so a
  // refusal does not block a later try.
  EXPECT_EQ(result_of(results[1]).find("id")->as_string(), claude);
  EXPECT_EQ(text(result_of(results[2])), R"({"warnings":[]})");
  // Unlike the refusal for a session deleted on another device, this one points to restoring,
  // because the deleted copy is still held here.
  EXPECT_EQ(error_of(results[3]), "Invalid operation: Session " + claude +
                                      " is deleted on this device. Restore it instead of opening a second copy.");
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
