// A project deleted with its files leaves nothing of itself in the program:
// round after round of clone, session, checkpoint and deletion over the web
// remote, the program holds as many descriptors and threads as after the
// first rounds (which warm the pools), apart from its database pool's.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/application_wiring.hpp"
#include "db/environments.hpp"
#include "db/pool.hpp"
#include "projects/file_sync_manager.hpp"
#include "session_commands/session_remote_fixture.hpp"

namespace quaverlin::application {
namespace {

namespace fs = std::filesystem;
using session_commands::testing::result_of;
using session_commands::testing::SessionRemote;
using session_commands::testing::text;
using web_remote::json_string;

std::size_t entries(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

// The database's descriptors belong to its pool, not to a project: the pool
// opens another connection when more callers than before want one at once
// (on a busy machine, any round may be the first), keeps it for reuse, and a
// connection opens its WAL at its first read. They are counted apart and
// held to what the pool's open connections may hold: the file and the WAL
// for each, and the shared-memory index for all.
struct Counts {
  std::size_t descriptors = 0;  // other than the database's
  std::size_t database = 0;
  std::size_t threads = 0;
};

Counts counts(const fs::path& database) {
  const std::string file = fs::weakly_canonical(database).string();
  Counts found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    const bool of_database = target == file || target == file + "-wal" || target == file + "-shm";
    ++(of_database ? found.database : found.descriptors);
  }
  found.threads = entries("/proc/self/task");
  return found;
}

struct Soak : SessionRemote {
  Soak() {
    state().publish_data_dir(remote.app.env().data_dir());
    install_application_slots(state(), remote.app.env().data_dir());
    state().publish_sessions(manager);
    state().startup_gate().mark_app_ready();
  }

  json::Value call(const std::string& command, const std::string& params) {
    auto replies = run(request(command, params));
    return replies.as_array().at(1);
  }

  // One round on the project `id`: a session, a checkpoint in it, then the
  // project's deletion with its files.
  void round(const std::string& id) {
    auto db = state().db().get();
    ASSERT_TRUE(db);
    auto environment = db::insert_environment_row(*db, db::CreateEnvironment{id, "Main"});
    ASSERT_TRUE(environment) << environment.error().display();
    auto created = call("create_session", R"({"request":{"agent_config_id":"cfg-claude","environment_id":)" +
                                              json_string(environment->id) + "}}");
    const auto& made = result_of(created);
    const auto session = made.find("id")->as_string();
    // Work in the session for its checkpoint to hold.
    const auto* folder = made.find("worktree_path");
    ASSERT_TRUE(folder != nullptr && folder->is_string()) << text(created);
    std::ofstream(std::filesystem::path(folder->as_string()) / "round.txt") << id << "\n";
    // The session's set-up watches the project's files in the background.
    ASSERT_TRUE(eventually([&] { return state().file_sync()->is_watching(id); })) << text(created);
    auto checkpoint = call("create_session_checkpoint", R"({"session_id":)" + json_string(session) +
                                                            R"(,"title":"soak","description":"a round"})");
    ASSERT_NE(checkpoint.find("result"), nullptr) << text(checkpoint);
    auto deleted = call("delete_project_with_cleanup", R"({"project_id":)" + json_string(id) + R"(,"delete_files":true})");
    ASSERT_NE(deleted.find("result"), nullptr) << text(deleted);
  }

  // Callers that want the database at the same time, as those of rounds on a
  // busy machine may: the pool opens connections for them and keeps them.
  void crowd_the_database(std::size_t callers) {
    auto db = state().db().get();
    ASSERT_TRUE(db);
    std::vector<db::PooledConnection> held;
    for (std::size_t i = 0; i < callers; ++i) {
      auto conn = db->pool->acquire();
      ASSERT_TRUE(conn) << conn.error().display();
      auto read = (*conn)->execute("SELECT count(*) FROM projects");
      ASSERT_TRUE(read) << read.error().display();
      held.push_back(std::move(*conn));
    }
  }

  fs::path database() { return state().db().get().value().pool->file(); }
  std::size_t database_connections() { return state().db().get().value().pool->open_connections(); }

  std::string clone() {
    auto cloned = call("clone_repository", R"({"clone_url":)" + json_string(origin->url("acme/widget.git")) +
                                               R"(,"owner":"acme","repo_name":"widget"})");
    return result_of(cloned).find("id")->as_string();
  }
};

TEST(ProjectDeletion, LeavesNoDescriptorOrThreadOfTheProjectBehind) {
  Soak f;
  f.round(f.project_id);
  f.round(f.clone());
  // Connections of the rounds close, and tasks end, in their own time.
  Counts warm;
  SessionRemote::eventually([&] {
    warm = counts(f.database());
    return false;
  }, std::chrono::milliseconds(500));
  // The pool grows after the warm count, as it may in any round.
  f.crowd_the_database(f.database_connections() + 1);
  for (int i = 0; i < 3; ++i) f.round(f.clone());
  Counts now;
  std::size_t connections = 0;
  const bool settled = SessionRemote::eventually([&] {
    now = counts(f.database());
    connections = f.database_connections();
    return now.descriptors <= warm.descriptors && now.threads <= warm.threads && now.database <= 2 * connections + 1;
  });
  EXPECT_TRUE(settled) << "descriptors " << warm.descriptors << " -> " << now.descriptors << ", threads "
                       << warm.threads << " -> " << now.threads << ", the database's " << now.database << " for "
                       << connections << " connections";
}

}  // namespace
}  // namespace quaverlin::application
