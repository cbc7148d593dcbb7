// A project's file watch follows its open sessions: creating one starts it
// (a change in the worktree is announced), closing or deleting the last one
// stops it.

#include <gtest/gtest.h>

#include <fstream>

#include "projects/file_sync_manager.hpp"
#include "session_remote_fixture.hpp"

namespace quaverlin::session_commands::testing {
namespace {

TEST(ProjectFileWatch, StartsWithTheFirstSessionAndStopsWithTheLastOpenOne) {
  SessionRemote fx;
  auto file_sync = std::make_shared<projects::FileSyncManager>(fx.state());
  fx.state().publish_file_sync(file_sync);

  const std::string first = result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string();
  ASSERT_TRUE(SessionRemote::eventually([&] { return file_sync->watched_projects() == 1; }));
  const std::string second = result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string();

  // The watch covers the new session's worktree: an edit there is announced.
  auto receiver = fx.state().events().bus().subscribe();
  bool announced = false;
  for (int attempt = 0; attempt < 5 && !announced; ++attempt) {
    std::ofstream(fx.worktree_of(second) / "notes.txt") << "changed " << attempt << "\n";
    announced = SessionRemote::eventually(
        [&] {
          for (auto got = receiver.try_recv(); got.kind() != events::Received::Kind::empty; got = receiver.try_recv()) {
            if (got.is_event() && got.event().event == "session:workspace_changed" &&
                got.event().payload.find(second) != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(1));
  }
  EXPECT_TRUE(announced);

  fx.run(SessionRemote::request("close_session", R"({"session_id":)" + json_string(first) + "}"));
  EXPECT_EQ(file_sync->watched_projects(), 1u);
  fx.run(SessionRemote::request("delete_session", R"({"session_id":)" + json_string(second) +
                                                      R"(,"delete_remote_branch":false})"));
  EXPECT_EQ(file_sync->watched_projects(), 0u);
  file_sync->shutdown();
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
