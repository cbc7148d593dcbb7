// The substrate picker over the web remote: each session of the project's
// substrate with how it stands on this device, newest activity first.

#include <gtest/gtest.h>

#include "checkpoint_commands/checkpoint_fixture.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

using project_commands::text;
using web_remote::json_string;

// Three sessions cover the standings: the fixture's own is attached, one has nothing but its
// substrate refs, and one has a local row marked deleted. A single listing must tell them apart
// through already_attached, locally_deleted and local_session_id.
TEST(SubstratePicker, ListsEverySessionWithItsLocalStanding) {
  CheckpointRemote fx;
  // Writes the session straight into the bare repository without touching the database, so its
  // local standing is whatever the test sets up afterwards. It throws on failure because gtest's
  // ASSERT macros need a function returning void, and this one returns the short sid that keys the
  // checks below.
  auto create = [&](const std::string& id, const std::string& agent, const std::string& created_at) {
    substrate::SubstrateCreateRequest request;
    request.session_id = id;
    request.branch_name = "main";
    request.title = "Session " + id.substr(0, 4);
    request.agent_type = agent;
    request.created_at = created_at;
    auto made = substrate::create_substrate_session(fx.bare, request);
    if (!made) throw std::runtime_error(made.error().message);
    return made->short_sid;
  };
  // Made on another device: only its refs are here.
  const std::string remote = create("aaaa1111-2222-4333-8444-555566667777", "shell", "2026-01-01T00:00:00+00:00");
  // Deleted on this device, kept in the substrate.
  const std::string gone_id = "bbbb1111-2222-4333-8444-555566667777";
  const std::string gone = create(gone_id, "claude", "2026-01-01T00:00:00+00:00");
  auto db = fx.state().db().get().value();
  // The remote session's agent type is shell, and this row gives the device a shell agent for the
  // agent_available check.
  ASSERT_TRUE(db::execute_write(db, "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                    "updated_at) VALUES ('sh', 'Shell', 'shell', '/bin/sh', 'now', 'now')",
                                {}));
  db::SessionRecord row;
  row.id = gone_id;
  row.agent_config_id = "agent";
  row.agent_type = "claude";
  row.project_id = fx.project_id;
  row.created_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(db::insert_session_row(db, row));
  // The row is marked rather than removed, so the listing can still give its full id as
  // local_session_id.
  ASSERT_TRUE(db::execute_write(db, "UPDATE sessions_v2 SET deleted_at = 'now' WHERE id = ?", {gone_id}));

  auto r = fx.steps({
      R"({"op":"request","conn":"a","command":"list_substrate_sessions_for_project","params":{"project_id":)" +
          json_string(fx.project_id) + "}}",
      R"({"op":"request","conn":"a","command":"list_substrate_sessions_for_project","params":{"project_id":"nope"}})",
  });
  const auto* listed = r[0].find("result");
  ASSERT_NE(listed, nullptr) << text(r[0]);
  std::map<std::string, json::Value> by_sid;
  // Starts above any real time in milliseconds so that the first item passes. Equal neighbours
  // pass too, since two of the sessions are created with the same time.
  double previous = 1e300;
  for (const auto& item : listed->as_array()) {
    by_sid[item.find("short_sid")->as_string()] = item;
    const double activity = item.find("last_activity_ms")->as_double();
    EXPECT_LE(activity, previous) << "newest first";
    EXPECT_GT(activity, 0);
    previous = activity;
  }
  // The fixture's session and the two made here. The count is checked before the lookups because
  // operator[] would add an empty value for a missing sid.
  ASSERT_EQ(by_sid.size(), 3U);
  EXPECT_TRUE(by_sid[fx.sid].find("already_attached")->as_bool());
  EXPECT_FALSE(by_sid[remote].find("already_attached")->as_bool());
  EXPECT_FALSE(by_sid[remote].find("locally_deleted")->as_bool());
  EXPECT_TRUE(by_sid[remote].find("agent_available")->as_bool()) << "a shell agent runs here";
  EXPECT_TRUE(by_sid[gone].find("locally_deleted")->as_bool());
  EXPECT_EQ(by_sid[gone].find("local_session_id")->as_string(), gone_id);
  EXPECT_EQ(by_sid[gone].find("status")->as_string(), "ready");
  // An unknown project is an error, not an empty list.
  const auto* unknown = r[1].find("error");
  ASSERT_NE(unknown, nullptr) << text(r[1]);
  EXPECT_NE(text(*unknown).find("Project nope not found"), std::string::npos) << text(r[1]);
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands
