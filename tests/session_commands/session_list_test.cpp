// What the session list tells of each session's project follows the files
// it was read from (a project's protected branches and how it integrates,
// from its working folder's document or its configuration branch), and its
// publish state closes a session whose branch is gone.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "db/session_state.hpp"
#include "session_remote_fixture.hpp"

namespace quaverlin::session_commands::testing {
namespace {

namespace fs = std::filesystem;

// The files a project's facts are read from, set back in time: a stamp
// younger than a second is never kept, and the list must have kept the facts
// for the next change to matter.
void back_date(const fs::path& bare, std::chrono::seconds ago) {
  const auto then = fs::file_time_type::clock::now() - ago;
  for (const fs::path& path :
       {bare / ".zorv", bare / ".zorv" / "project.yaml", bare / "refs" / "heads" / "quaverlin" / "config",
        bare / "refs" / "heads" / "quaverlin", bare / "refs" / "heads", bare / "refs" / "remotes",
        bare / "refs" / "remotes" / "origin", bare / "packed-refs"}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) fs::last_write_time(path, then, ec);
  }
}

void write_working_document(const fs::path& bare, const std::string& yaml) {
  fs::create_directories(bare / ".zorv");
  std::ofstream(bare / ".zorv" / "project.yaml", std::ios::trunc) << yaml;
}

void commit_configuration_branch(const fs::path& bare, const std::string& yaml) {
  run_git(bare, {"--git-dir", bare.string(), "fast-import", "--quiet", "--force"},
          "commit refs/heads/quaverlin/config\ncommitter Test <test@example.test> 1600000000 +0000\ndata 6\nconfig\n"
          "M 100644 inline .zorv/project.yaml\ndata " +
              std::to_string(yaml.size()) + "\n" + yaml + "\n");
}

TEST(ListSessions, FollowsTheProjectsConfigurationBetweenCalls) {
  SessionRemote fx;
  const auto created = result_of(fx.run(fx.create_step()).as_array()[1]);
  const std::string id = created.find("id")->as_string();
  const std::string branch = created.find("branch_name")->as_string();
  // A pull-request session whose branch is neither at origin nor local is
  // closed while the project integrates through pull requests.
  ASSERT_TRUE(fx.manager->update_session(id, [](db::SessionRecord& r) { r.pr_number = 7; }));
  auto listed = [&] {
    const auto results = fx.run(SessionRemote::request("list_sessions", "{}")).as_array();
    const auto& sessions = result_of(results[1]).as_array();
    EXPECT_EQ(sessions.size(), 1U);
    const auto& session = sessions.at(0);
    return std::pair{session.find("quarantined")->as_bool(), session.find("closed")->as_bool()};
  };
  back_date(fx.bare, std::chrono::seconds(300));
  ASSERT_EQ(listed(), std::pair(false, true));
  const struct {
    const char* change;
    std::function<void()> apply;
    std::pair<bool, bool> quarantined_closed;
  } steps[] = {
      {"the working folder's document names the session's branch the development branch",
       [&] { write_working_document(fx.bare, "version: 1\ngit:\n  development_branch: " + branch + "\n"); },
       {true, true}},
      {"the same document, rewritten in place, integrates by merge",
       [&] { write_working_document(fx.bare, "version: 1\ngit:\n  integration_mode: merge\n"); }, {false, false}},
      {"the document goes and the configuration branch names the session's branch the production branch",
       [&] {
         fs::remove(fx.bare / ".zorv" / "project.yaml");
         commit_configuration_branch(fx.bare, "version: 1\ngit:\n  production_branch: " + branch + "\n");
       },
       {true, true}},
      {"the configuration branch moves on to integrating by merge",
       [&] { commit_configuration_branch(fx.bare, "version: 1\ngit:\n  integration_mode: merge\n"); }, {false, false}},
  };
  auto ago = std::chrono::seconds(240);
  for (const auto& step : steps) {
    step.apply();
    back_date(fx.bare, ago);
    ago -= std::chrono::seconds(60);
    EXPECT_EQ(listed(), step.quarantined_closed) << step.change;
    // Asked again with nothing changed, the kept facts answer the same.
    EXPECT_EQ(listed(), step.quarantined_closed) << step.change;
  }
}

// A session without a pull request that has published is closed once its
// branch is gone from origin and from the local branches, in every list.
TEST(ListSessions, ClosesAPublishedSessionWhoseBranchIsGone) {
  SessionRemote fx;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string());
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db::write_session_last_published_checkpoint(*db, ids[1], std::string("cp-1")));
  const auto results = fx.run(SessionRemote::request("list_sessions", "{}") + "," +
                              SessionRemote::request("list_sessions", R"({"offset":1,"limit":1})"))
                           .as_array();
  std::map<std::string, bool> closed;
  for (const auto& s : result_of(results[1]).as_array()) closed[s.find("id")->as_string()] = s.find("closed")->as_bool();
  EXPECT_EQ(closed, (std::map<std::string, bool>{{ids[0], false}, {ids[1], true}, {ids[2], false}}));
  const auto& page = result_of(results[2]).as_array();
  ASSERT_EQ(page.size(), 1U);
  EXPECT_EQ(page.at(0).find("closed")->as_bool(), closed[page.at(0).find("id")->as_string()]);
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
