// The base updates in progress across projects, read from the progress
// documents in each project's substrate over the web remote.

#include <gtest/gtest.h>

#include <map>

#include "session_remote_fixture.hpp"
#include "substrate/base_update/base_update.hpp"

namespace quaverlin::session_commands::testing {
namespace {

// Asks the web remote for the updates in progress once while there are none, then writes one
// progress document per session straight into the bare repository and asks again. Phase and counts
// in the reply follow from the total and the commits still remaining, and a session with a ref
// under refs/quaverlin/deleted is left out.
TEST(BaseUpdateProgress, ListsRunningAndCompletingUpdatesButNotDeletedSessions) {
  SessionRemote fx;
  const auto list = SessionRemote::request("list_substrate_base_update_progress", "null");
  EXPECT_EQ(text(result_of(fx.run(list).as_array()[1])), "[]");

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string());
  // An ASSERT in this lambda ends the lambda only, not the test. The repeated object id is a
  // filler: the checks depend on how many remain, not on which.
  auto write = [&](const std::string& id, std::size_t remaining) {
    substrate::base_update::ProgressSnapshot snapshot;
    snapshot.short_sid = substrate::short_sid_for(id);
    snapshot.line_refname = "refs/quaverlin/sessions/" + snapshot.short_sid + "/lines/x";
    snapshot.remaining_commit_oids.assign(remaining, std::string(40, 'a'));
    snapshot.started_at_ms = 1700000000123;
    snapshot.total_commits = 3;
    snapshot.device_id = "device-b";
    ASSERT_TRUE(substrate::base_update::write_base_update_progress(fx.bare, snapshot, std::nullopt));
  };
  // Of 3 commits, 2 remaining reads as completed 1 and "running"; 0 remaining reads as completed 3
  // and "completing".
  write(ids[0], 2);
  write(ids[1], 0);
  write(ids[2], 1);
  // The third session was deleted elsewhere: its leftover progress is no update.
  run_git(fx.bare, {"update-ref", "refs/quaverlin/deleted/" + substrate::short_sid_for(ids[2]), "HEAD"});

  const auto reply = fx.run(list);
  const auto& found = result_of(reply.as_array()[1]).as_array();
  ASSERT_EQ(found.size(), 2u) << text(reply);
  // Keyed by session, so the checks do not depend on the reply's order.
  std::map<std::string, std::string> by_session;
  for (const auto& item : found) by_session[item.find("session_id")->as_string()] = text(item);
  EXPECT_EQ(by_session[ids[0]], R"({"short_sid":")" + substrate::short_sid_for(ids[0]) + R"(","session_id":")" +
                                    ids[0] +
                                    R"(","device_id":"device-b","phase":"running","completed":1,"total":3,)"
                                    R"("started_at_ms":1700000000123})");
  EXPECT_NE(by_session[ids[1]].find(R"("phase":"completing","completed":3,"total":3)"), std::string::npos)
      << by_session[ids[1]];
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
