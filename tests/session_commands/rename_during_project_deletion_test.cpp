// A rename of a session, which fetches what other devices pushed and then
// writes the session's metadata into the project's repository, against a
// deletion of the project with its files: the deletion waits for the whole
// change, and the folder does not come back after it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "after_setup_pushes.hpp"
#include "logging/logger.hpp"
#include "meeting.hpp"
#include "session_commands/session_metadata_commands.hpp"
#include "session_remote_fixture.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/session_meta.hpp"
#include "support/lock_waiters.hpp"

namespace quaverlin::session_commands::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RenameDuringProjectDeletion, TheDeletionWaitsForTheMetadataChangeAndTheFolderStaysGone) {
  SessionRemote fx;
  const std::string id = create_after_setup_pushes(fx);
  const std::string sid = substrate::short_sid_for(id);
  // Origin has none of the session's refs: the rename's fetch moves none of
  // them, and only its change of the metadata waits for the session's lock.
  std::istringstream refs(git_out(fx.origin_repo(), {"for-each-ref", "--format=%(refname)",
                                                     "refs/quaverlin/sessions/" + sid + "/"}));
  for (std::string ref; std::getline(refs, ref);) run_git(fx.origin_repo(), {"update-ref", "-d", ref});

  auto meeting = std::make_shared<Meeting>();
  logging::SinkRegistration notices(
      std::make_shared<WaitNoticeSink>(meeting, "waiting for a fetch of its substrate refs to end"),
      spdlog::level::info);
  auto lock = substrate::SessionWriteLock::acquire(fx.bare, sid);
  ASSERT_TRUE(lock);
  std::optional<substrate::SessionWriteLock> held(std::move(*lock));

  std::atomic<bool> rename_done = false;
  Result<void> renamed = fail(AppError::internal("not run"));
  std::thread renaming([&] {
    renamed = rename_session(fx.state(), id, "Login form");
    rename_done = true;
  });
  const bool change_waits = quaverlin::testing::wait_for_lock_waiter(
      fx.bare / "quaverlin-locks" / (sid + ".lock"), [&] { return rename_done.load(); });
  json::Value deleted;
  std::thread deletion;
  if (change_waits) {
    deletion = std::thread([&] {
      deleted = fx.run(SessionRemote::request("delete_project_with_cleanup", R"({"project_id":)" +
                                                                                  json_string(fx.project_id) +
                                                                                  R"(,"delete_files":true})"))
                    .as_array()
                    .at(1);
      meeting->set(&Meeting::deletion_answered);
    });
  }
  // The deletion either waits for the rename, or goes on to end the session
  // (it leaves the registry) while the rename's change is still to come.
  const bool met = change_waits && SessionRemote::eventually(
                                       [&] {
                                         return meeting->is(&Meeting::deletion_waits) ||
                                                !fx.manager->get_session_state(id);
                                       },
                                       60s);
  const bool waited = meeting->is(&Meeting::deletion_waits);
  held.reset();
  renaming.join();
  if (deletion.joinable()) deletion.join();

  ASSERT_TRUE(change_waits) << "the rename never reached the session's metadata";
  ASSERT_TRUE(met);
  EXPECT_TRUE(waited) << "the deletion went on while the rename was still changing the session's metadata";
  EXPECT_TRUE(renamed) << renamed.error().display();
  EXPECT_NE(deleted.find("result"), nullptr) << text(deleted);
  SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; });
  std::error_code ec;
  EXPECT_FALSE(fs::exists(fx.bare, ec)) << "the deleted project's folder came back";
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
