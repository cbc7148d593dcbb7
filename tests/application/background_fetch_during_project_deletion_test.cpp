// The background work that fetches into a project's repository (the worker's
// repository pass and a metadata change's fetch of what other devices
// pushed) against a deletion of the project with its files: the deletion
// waits for the work under way, and the folder does not come back after it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application/application_wiring.hpp"
#include "db/projects.hpp"
#include "environment/credentials.hpp"
#include "events/event_bus.hpp"
#include "logging/logger.hpp"
#include "projects/substrate_prefetch.hpp"
#include "session_commands/meeting.hpp"
#include "session_commands/other_device.hpp"
#include "session_commands/session_remote_fixture.hpp"
#include "startup/worker_loop.hpp"

namespace quaverlin::application {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session_commands::testing::Meeting;
using session_commands::testing::OtherDevice;
using session_commands::testing::SessionRemote;
using session_commands::testing::text;
using session_commands::testing::WaitNoticeSink;
using web_remote::json_string;

// Starts the work on the fixture's project; what waits for its end (false
// when it did not end in time).
using Ended = std::function<bool()>;

// One kind of background work, as a parameter of the test below. `start` is a plain function
// pointer, so the lambdas in the table capture nothing and reach the project through `fx` alone.
// What the later wait needs must be owned by the returned Ended, because `start` has returned long
// before that function is called.
struct BackgroundFetch {
  const char* name;
  Ended (*start)(SessionRemote& fx);
};

const BackgroundFetch kFetches[] = {
    {"TheRepositoryPass",
     [](SessionRemote& fx) -> Ended {
       // Subscribed before the workers start, so the completion event cannot be published while
       // nobody listens. The shared pointer keeps the receiver alive inside the returned function.
       auto events = std::make_shared<events::EventReceiver>(fx.state().events().bus().subscribe());
       // With no first delay the pass runs at once, and the period of an hour keeps a second pass
       // out of the test's time. The probe reports a network without asking for one.
       startup::start_background_workers(fx.state(), {.first_delay = 0ms, .period = 1h, .network_probe = [] {
                                                        return true;
                                                      }},
                                         {}, application_startup_hooks(/*headless=*/true).group_jobs);
       return [events] {
         // Other events and lag reports are passed over, and each of them starts a new wait of 60
         // s. The limit is therefore on the silence between events, not on the whole wait.
         for (auto got = events->recv_for(60s); got.is_event() || got.is_lagged(); got = events->recv_for(60s)) {
           if (got.is_event() && got.event().event == "git:fetch_complete") return true;
         }
         return false;
       };
     }},
    {"ThePreUpdateFetchOfAMetadataChange",
     [](SessionRemote& fx) -> Ended {
       auto db = fx.state().db().get();
       if (!db) throw std::runtime_error(db.error().display());
       auto project = db::fetch_project(*db->pool, fx.project_id);
       if (!project) throw std::runtime_error(project.error().display());
       // The project is copied into the task, which runs on after this function has returned. A
       // future from std::async also waits in its destructor, so the task is joined when the last
       // copy of the returned function goes, even if the wait below gave up before. In the test
       // that happens before the fixture is destroyed.
       auto fetched = std::make_shared<std::future<void>>(std::async(std::launch::async, [project = *project] {
         const Result<environment::ForgeTokenLookup> tokens = environment::account_token(std::nullopt);
         projects::prefetch_session_substrate_refs(project, "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5", "session_renamed",
                                                   tokens, std::stop_token{});
       }));
       // Ready means only that the task ended; whether the fetch succeeded is not asked here.
       return [fetched] { return fetched->wait_for(60s) == std::future_status::ready; };
     }},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name of the parameter
// instead of its bytes.
void PrintTo(const BackgroundFetch& fetch, std::ostream* out) { *out << fetch.name; }

class BackgroundFetchDuringProjectDeletion : public ::testing::TestWithParam<BackgroundFetch> {};

TEST_P(BackgroundFetchDuringProjectDeletion, TheDeletionWaitsForItAndTheFolderStaysGone) {
  SessionRemote fx;
  // Origin has what this device lacks: the fetch writes when it is answered.
  OtherDevice other(fx);
  other.push(other.create("5a6b7c8d-9e0f-4a1b-8c2d-4e5f6a7b8c9d", "claude-code", "feature/shared"));
  auto meeting = std::make_shared<Meeting>();
  logging::SinkRegistration notices(
      std::make_shared<WaitNoticeSink>(meeting, "waiting for a fetch of its substrate refs to end"),
      spdlog::level::info);

  // Held while origin answers nothing: the fetch is under way.
  fx.origin->stall(true);
  const Ended ended = GetParam().start(fx);
  // A request held at origin proves that the fetch has begun. A deletion started earlier could
  // finish before the fetch did anything, and the test would then pass without having tested the
  // wait.
  const bool asked = SessionRemote::eventually([&] { return !fx.origin->held_requests().empty(); }, 30s);
  json::Value deleted;
  std::thread deletion;
  // Without a request there is nothing for the deletion to wait for, so no thread is started. The
  // steps below still run, so that origin answers again and the work can end before the failure is
  // reported.
  if (asked) {
    deletion = std::thread([&] {
      deleted = fx.run(SessionRemote::request("delete_project_with_cleanup", R"({"project_id":)" +
                                                                                  json_string(fx.project_id) +
                                                                                  R"(,"delete_files":true})"))
                    .as_array()
                    .at(1);
      meeting->set(&Meeting::deletion_answered);
    });
  }
  // Either flag ends this wait: the notice that the deletion waits, or its answer when it did not
  // wait. The stall can be lifted in both cases.
  const bool met = asked && meeting->wait([](const Meeting& m) { return m.deletion_waits || m.deletion_answered; });
  // Read before origin answers again. Later the deletion is expected to answer, and the flag would
  // no longer tell the two orders apart.
  const bool answered_first = meeting->is(&Meeting::deletion_answered);
  fx.origin->stall(false);
  // Joined before the first ASSERT, since a failing ASSERT returns from the test and destroying a
  // joinable std::thread ends the process. The join also makes the thread's write to `deleted`
  // visible to the checks.
  if (deletion.joinable()) deletion.join();
  const bool work_ended = ended();

  ASSERT_TRUE(asked) << "the work never asked origin";
  ASSERT_TRUE(met);
  EXPECT_TRUE(work_ended);
  EXPECT_FALSE(answered_first) << "the deletion answered while a fetch was under way in the project's folder";
  EXPECT_NE(deleted.find("result"), nullptr) << text(deleted);
  std::error_code ec;
  // Looked at only after both the deletion and the work have ended, because a fetch that finishes
  // late is what could create the folder again.
  EXPECT_FALSE(fs::exists(fx.bare, ec)) << "the deleted project's folder came back";
}

// The generator puts the parameter's name into the test's name, so each name in the table must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(EachBackgroundFetch, BackgroundFetchDuringProjectDeletion, ::testing::ValuesIn(kFetches),
                         [](const ::testing::TestParamInfo<BackgroundFetch>& info) { return info.param.name; });

}  // namespace
}  // namespace quaverlin::application
