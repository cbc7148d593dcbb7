// What saving a project configuration changes beyond its branch: a copy
// pattern it drops loses its stored file and the copies in the open
// sessions' worktrees; a session whose branch became a protected branch is
// announced as quarantined; a legacy branch prefix survives the save as the
// effective branch strategy instead of being lost.

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "application/application_wiring.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/file_sync_manager.hpp"
#include "session_registry/session_manager.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::application {
namespace {

using project_commands::ProjectRemote;
using project_commands::text;

struct WiredProject {
  WiredProject() {
    fx.state().publish_data_dir(fx.remote.app.env().data_dir());
    install_application_slots(fx.state(), fx.remote.app.env().data_dir());
    session = project_commands::make_session(fx);
    if (!session_registry::load_persisted_sessions(*fx.state().sessions())) throw std::runtime_error("load");
  }
  ~WiredProject() {
    if (auto file_sync = fx.state().file_sync()) file_sync->shutdown();
    if (auto terminals = fx.state().terminals()) terminals->shutdown_all();
  }
  ProjectRemote fx;
  project_commands::SourceSession session;
};

TEST(ConfigUpdateEffects, DroppedPatternsGoQuarantineIsAnnouncedAndALegacyPrefixIsKept) {
  WiredProject w;
  const std::string pid = web_remote::json_string(w.session.project_id);
  // A save that fails keeps the pattern listed, and so its stored file: the
  // file goes only with a saved configuration that drops it.
  const auto lock = w.session.bare / "refs" / "heads" / "quaverlin" / "config.lock";
  std::filesystem::create_directories(lock.parent_path());
  std::ofstream(lock) << "held\n";
  auto failed = w.fx.run(
      R"({"op":"request","conn":"a","command":"write_env_file","params":{"project_id":)" + pid +
      R"(,"pattern":".env","entries":[{"key":"A","value":"1"}]}},)"
      R"({"op":"request","conn":"a","command":"update_project_config","params":{"project_id":)" + pid +
      R"(,"config":{"version":1,"copy_patterns":[]}}},)"
      R"({"op":"request","conn":"a","command":"read_env_file","params":{"project_id":)" + pid +
      R"(,"pattern":".env"}})")
                    .as_array();
  ASSERT_NE(failed.at(2).find("error"), nullptr) << text(failed.at(2));
  EXPECT_NE(text(failed.at(3)).find(R"("key":"A")"), std::string::npos) << text(failed.at(3));
  std::filesystem::remove(lock);
  const std::string save_params =
      R"({"project_id":)" + pid +
      R"(,"config":{"version":1,"copy_patterns":[{"pattern":"local.json","directory":false}],)"
      R"("git":{"branch_prefix":"work/","production_branch":"feature/x"}}})";
  auto r = w.fx.run(
      R"({"op":"request","conn":"a","command":"write_env_file","params":{"project_id":)" + pid +
      R"(,"pattern":".env","entries":[{"key":"A","value":"1"}]}},)"
      R"({"op":"request","conn":"a","command":"update_project_config","params":)" + save_params + "}," +
      R"({"op":"await_event","conn":"a","event":"sessions:updated"},)"
      R"({"op":"request","conn":"a","command":"list_copy_pattern_file_meta","params":{"project_id":)" + pid + "}}," +
      R"({"op":"request","conn":"a","command":"get_project_config","params":{"project_id":)" + pid + "}}")
               .as_array();
  ASSERT_EQ(text(*r.at(1).find("result")), R"({"warnings":[]})");
  ASSERT_TRUE(r.at(2).find("result")->is_null()) << text(r.at(2));
  EXPECT_EQ(text(*r.at(3).find("payload")),
            R"({"session_id":)" + web_remote::json_string(project_commands::kSessionId) + R"(,"quarantined":true})");
  EXPECT_EQ(text(*r.at(4).find("result")), "[]") << "the dropped .env is no longer stored";
  EXPECT_FALSE(std::filesystem::exists(w.session.worktree / ".env")) << "nor in the open session's worktree";

  const auto* git = r.at(5).find("result")->find("git");
  ASSERT_NE(git, nullptr) << text(r.at(5));
  const auto* strategies = git->find("branch_strategies");
  ASSERT_NE(strategies, nullptr) << text(*git);
  EXPECT_EQ(strategies->find("profiles")->find("feature")->find("branch_prefix")->as_string(), "work/")
      << text(*strategies);

  // Saving again with the session's branch no longer protected lifts it.
  auto again = w.fx.run(R"({"op":"request","conn":"a","command":"update_project_config","params":{"project_id":)" +
                        pid + R"(,"config":{"version":1}}},)"
                        R"({"op":"await_event","conn":"a","event":"sessions:updated"})")
                   .as_array();
  ASSERT_TRUE(again.at(1).find("result")->is_null()) << text(again.at(1));
  EXPECT_EQ(text(*again.at(2).find("payload")),
            R"({"session_id":)" + web_remote::json_string(project_commands::kSessionId) + R"(,"quarantined":false})");
}

}  // namespace
}  // namespace quaverlin::application
