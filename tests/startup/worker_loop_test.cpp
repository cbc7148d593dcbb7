// The background worker loop on a real runtime with short timings.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/startup.hpp"
#include "runtime/runtime.hpp"
#include "startup/worker_loop.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::startup {
namespace {

using namespace std::chrono_literals;

// Polls about every 10 ms and returns as soon as the predicate holds. The extra call after the
// deadline catches a condition that became true during the last sleep, so even a limit of zero
// tests it once. The predicate runs many times and must bear repeating.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// Cycles follow each other with a 40 ms period and no initial delay, so a test sees several within
// a second. The default probe reports online, which lets a cycle go on to its jobs.
WorkerLoopOptions quick_loop(std::function<bool()> probe = [] { return true; }) {
  return {.first_delay = 0ms, .period = 40ms, .network_probe = std::move(probe)};
}

// Takes what is already queued and never blocks: the first answer that is no event ends the loop.
// Call it after the runtime has shut down, or events still being sent are missed.
std::vector<events::WebRemoteEvent> drain(events::EventReceiver& receiver) {
  std::vector<events::WebRemoteEvent> out;
  for (auto r = receiver.try_recv(); r.is_event(); r = receiver.try_recv()) out.push_back(r.event());
  return out;
}

// The job that counts stands last in the list, behind the ones that fail, throw and hang, so its
// count shows that none of them keeps the loop from going on.
TEST(WorkerLoop, JobsThatFailThrowOrHangNeverStopTheLoopAndShutdownNamesTheHungOne) {
  runtime::Runtime runtime;
  app::AppState state(runtime);
  std::atomic<int> counted = 0;
  // Jobs run off the test's thread, hence the atomics. They are captured by reference, so a job
  // must not outlive this scope.
  std::atomic<int> hang_starts = 0;
  std::atomic<bool> release = false;
  std::vector<WorkerJob> jobs = {
      {"fails", 1s, [](app::AppState&, std::stop_token) -> Result<void> { return fail(AppError::git("no remote")); }},
      {"throws", 1s, [](app::AppState&, std::stop_token) -> Result<void> { throw std::runtime_error("bad"); }},
      // Ignores even the stop signal, as a stuck network call would.
      {"hangs", 50ms,
       [&](app::AppState&, std::stop_token) -> Result<void> {
         ++hang_starts;
         while (!release) std::this_thread::sleep_for(5ms);
         return {};
       }},
      {"counts", 1s, [&](app::AppState&, std::stop_token) -> Result<void> {
         ++counted;
         return {};
       }}};
  start_background_workers(state, quick_loop(), std::move(jobs), {});

  // Four counts take at least four cycles, about 160 ms at this period; the 3 s limit leaves room
  // for a slow machine.
  EXPECT_TRUE(eventually([&] { return counted >= 4; }));
  // A job still running from an earlier cycle is not started again.
  EXPECT_EQ(hang_starts, 1);

  // The hung job ignores its stop token, so shutdown has to give up after 300 ms and report it.
  // The exact comparison also shows that the loop itself and the other jobs did end.
  auto report = runtime.shutdown(300ms);
  EXPECT_EQ(report.unfinished, std::vector<std::string>{"worker job: hangs"});
  // Set after the report is checked; earlier, the job could end in time and the list would be
  // empty.
  release = true;
  // The hung job still reads `release` through a reference. Waiting for zero running tasks lets it
  // leave its loop before the locals are destroyed.
  EXPECT_TRUE(eventually([&] { return runtime.running_tasks() == 0; }));
}

TEST(WorkerLoop, AnOfflineCycleStopsAfterTheNetworkCheckAndOnlyChangesAreAnnounced) {
  runtime::Runtime runtime;
  app::AppState state(runtime);
  // Subscribed before the workers start: with no first delay, the offline event could otherwise be
  // sent before anyone listens.
  auto receiver = state.events().bus().subscribe();
  // The probe compares the incremented count with 2: calls 1 and 2 answer false, call 3 and later
  // ones true.
  std::atomic<int> probes = 0;
  // offline, offline, then online for good
  start_background_workers(state, quick_loop([&] { return ++probes > 2; }), {}, {});
  // Waiting for the fifth call leaves time for online cycles to finish after the change at call 3,
  // so a fetch event is there as well as the two status events.
  ASSERT_TRUE(eventually([&] { return probes >= 5; }));
  runtime.shutdown(1s);

  auto events = drain(receiver);
  // An ASSERT, because the indexing below needs these elements.
  ASSERT_GE(events.size(), 3u);
  // Two offline probes give one offline event: a second one would stand at index 1, where the
  // online event is expected.
  EXPECT_EQ(events[0], (events::WebRemoteEvent{"app:network_status", R"({"online":false})"}));
  EXPECT_EQ(events[1], (events::WebRemoteEvent{"app:network_status", R"({"online":true})"}));
  // A repeated online status would show up here. The fetch event is sent although there are no
  // jobs and no database.
  for (std::size_t i = 2; i < events.size(); ++i) EXPECT_EQ(events[i].event, "git:fetch_complete");
  EXPECT_TRUE(state.network_online());
}

// Four projects over three folders show how rows are grouped, ordered and announced. The project
// whose folder is no repository gets no visit but is still announced.
TEST(WorkerLoop, TheRepositoryPassVisitsEachRepositoryFolderOnceAndAnnouncesEveryProject) {
  testing::TempEnv env;
  const auto one = env.root() / "one";
  const auto two = env.root() / "two";
  // The first repository has an origin and the second has none, so both forms of `origin_url`
  // reach the recording job.
  auto repo_one = testing::RepoBuilder::init(one);
  repo_one.add_remote("origin", "https://example.test/team/one.git");
  testing::RepoBuilder::init(two);
  runtime::Runtime runtime;
  app::AppState state(runtime);
  auto db = db::initialize_database(env.data_dir());
  ASSERT_TRUE(db.has_value());
  // `{0}` is used twice, so p1 and p3 share a folder. The names a, b, c, d belong to p2, p1, p3,
  // p4, which makes name order differ from id order in the results.
  const auto insert = fmt::format(
      "INSERT INTO projects (id, name, path, clone_url, created_at, updated_at) VALUES "
      "('p1', 'b', '{0}', 'https://example.test/team/one.git', 't', 't'), ('p2', 'a', '{1}', NULL, 't', 't'), "
      "('p3', 'c', '{0}', NULL, 't', 't'), ('p4', 'd', '{2}', NULL, 't', 't')",
      one.string(), two.string(), (env.root() / "not-a-repository").string());
  ASSERT_TRUE(db->pool->execute(insert).has_value());
  state.db().publish(*db);
  auto receiver = state.events().bus().subscribe();

  // Guards `visits`, which the job's thread writes and the test reads.
  std::mutex mutex;
  std::vector<std::string> visits;
  std::vector<GroupJob> group_jobs = {
      {"record", [&](app::AppState&, const GroupContext& context, std::stop_token) -> Result<void> {
         std::lock_guard lock(mutex);
         std::string ids;
         // Leaves a comma after the last id too, hence "p1,p3," in the expected text.
         for (const auto& id : context.group.project_ids) ids += id + ",";
         visits.push_back(context.group.folder + " " + ids + " first=" +
                          (context.first_project ? context.first_project->name : "none") +
                          " origin=" + context.origin_url.value_or("none") +
                          " clone=" + context.clone_url.value_or("none"));
         return {};
       }},
      {"fails", [](app::AppState&, const GroupContext&, std::stop_token) -> Result<void> {
         // Fails for both repositories, yet the second folder is still visited and the pass is
         // still announced.
         return fail(AppError::git("fetch failed"));
       }}};
  // A period of one hour leaves room for a single pass, so a folder listed twice would mean a
  // grouping error and not a second cycle.
  start_background_workers(state, {.first_delay = 0ms, .period = 1h, .network_probe = [] { return true; }}, {},
                           std::move(group_jobs));
  // The first event is already the fetch one: a first probe that answers online is no change and
  // sends no status event.
  auto announced = receiver.recv_for(3s);
  runtime.shutdown(1s);

  ASSERT_TRUE(announced.is_event());
  EXPECT_EQ(announced.event(),
            (events::WebRemoteEvent{"git:fetch_complete", R"({"projectIds":["p2","p1","p3","p4"]})"}));
  std::lock_guard lock(mutex);
  // The group takes its place from its first project by name: a (p2) comes before b (p1), and c
  // (p3) joins b's folder. Both the clone address and `first_project` come from p1.
  EXPECT_EQ(visits, (std::vector<std::string>{
                        two.string() + " p2, first=a origin=none clone=none",
                        one.string() + " p1,p3, first=b origin=https://example.test/team/one.git "
                                       "clone=https://example.test/team/one.git"}));
}

// A project deleted while the pass works on an earlier folder (its row gone
// by the time the pass reaches it) gets none of the group's jobs: they would
// write into the folder of a project that is no more.
TEST(WorkerLoop, TheRepositoryPassLeavesOutAProjectDeletedWhileItRuns) {
  testing::TempEnv env;
  const auto one = env.root() / "one";
  const auto two = env.root() / "two";
  testing::RepoBuilder::init(one);
  testing::RepoBuilder::init(two);
  runtime::Runtime runtime;
  app::AppState state(runtime);
  auto db = db::initialize_database(env.data_dir());
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->pool
                  ->execute(fmt::format("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES "
                                        "('p1', 'a', '{}', 't', 't'), ('p2', 'b', '{}', 't', 't')",
                                        one.string(), two.string()))
                  .has_value());
  state.db().publish(*db);
  auto receiver = state.events().bus().subscribe();

  // Guards the two flags and `visits`; `changed` signals either flag. Together they hold the pass
  // inside the first folder while the test deletes a row.
  std::mutex mutex;
  std::condition_variable changed;
  bool in_first = false;
  bool released = false;
  std::vector<std::string> visits;
  std::vector<GroupJob> group_jobs = {
      {"record", [&](app::AppState&, const GroupContext& context, std::stop_token) -> Result<void> {
         // A `unique_lock`, since the wait below must release the mutex for the test to see
         // `in_first` and set `released`.
         std::unique_lock lock(mutex);
         visits.push_back(context.group.folder);
         if (context.group.folder == one.string()) {
           in_first = true;
           changed.notify_all();
           changed.wait(lock, [&] { return released; });
         }
         return {};
       }}};
  start_background_workers(state, {.first_delay = 0ms, .period = 1h, .network_probe = [] { return true; }}, {},
                           std::move(group_jobs));
  {
    std::unique_lock lock(mutex);
    const bool reached = changed.wait_for(lock, 30s, [&] { return in_first; });
    // The second project goes while the pass is at the first folder.
    if (reached) {
      // An EXPECT and not an ASSERT: returning here would leave the job waiting for `released`.
      EXPECT_TRUE(db->pool->execute("DELETE FROM projects WHERE id = 'p2'").has_value());
    }
    // Set even when the first folder was not reached in time, so that a job arriving late does not
    // block. The ASSERT therefore comes after it.
    released = true;
    changed.notify_all();
    ASSERT_TRUE(reached) << "the pass never reached the first folder";
  }
  auto announced = receiver.recv_for(30s);
  runtime.shutdown(1s);

  ASSERT_TRUE(announced.is_event());
  EXPECT_EQ(announced.event().event, "git:fetch_complete");
  std::lock_guard lock(mutex);
  // Project a's folder comes first by name; b's row was gone before the pass got to it.
  EXPECT_EQ(visits, std::vector<std::string>{one.string()});
}

// What the network check tries for the projects: each folder's origin once,
// as git connects to it, with the proxy git's settings name for it.
TEST(WorkerLoop, TheNetworkCheckReachesEachProjectFolderThroughItsOriginAndGitsProxy) {
  testing::TempEnv env;
  const auto one = env.root() / "one";
  const auto two = env.root() / "two";
  const auto three = env.root() / "three";
  auto repo_one = testing::RepoBuilder::init(one);
  repo_one.add_remote("origin", "https://gitlab.corp/team/one.git");
  repo_one.set_config("http.proxy", "http://gitproxy.corp:8080");
  // Git replaces the start of an address that matches `insteadOf` with the base in the key, so the
  // first remote is expected with the mirror's host and the same path.
  repo_one.set_config("url.https://mirror.corp/.insteadOf", "https://gitlab.corp/");
  auto repo_two = testing::RepoBuilder::init(two);
  repo_two.add_remote("origin", "git@github.com:team/two.git");
  repo_two.set_config("http.proxy", "http://other.corp:2");
  // Set beside `http.proxy` to show which one wins: the proxy named for the remote itself.
  repo_two.set_config("remote.origin.proxy", "http://origin-proxy.corp:1");
  testing::RepoBuilder::init(three);
  runtime::Runtime runtime;
  app::AppState state(runtime);
  EXPECT_TRUE(project_remotes(state).empty()) << "no database yet";
  auto db = db::initialize_database(env.data_dir());
  ASSERT_TRUE(db.has_value());
  // Five rows give two remotes: p1 and p3 share a folder, p4's repository has no origin and p5's
  // folder is no repository.
  const auto insert = fmt::format(
      "INSERT INTO projects (id, name, path, clone_url, created_at, updated_at) VALUES "
      "('p1', 'a', '{0}', NULL, 't', 't'), ('p2', 'b', '{1}', NULL, 't', 't'), ('p3', 'c', '{0}', NULL, 't', 't'), "
      "('p4', 'd', '{2}', NULL, 't', 't'), ('p5', 'e', '{3}', NULL, 't', 't')",
      one.string(), two.string(), three.string(), (env.root() / "not-a-repository").string());
  ASSERT_TRUE(db->pool->execute(insert).has_value());
  state.db().publish(*db);

  const auto remotes = project_remotes(state);
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_EQ(remotes[0].url, "https://mirror.corp/team/one.git");
  EXPECT_EQ(remotes[0].git_proxy, "http://gitproxy.corp:8080");
  // The scp-like form is returned as it was written, not turned into a URL.
  EXPECT_EQ(remotes[1].url, "git@github.com:team/two.git");
  EXPECT_EQ(remotes[1].git_proxy, "http://origin-proxy.corp:1");
}

// The loop's own check, with no public route: online once a project's
// origin has a route, and not before.
TEST(WorkerLoop, TheNetworkCheckIsOnlineThroughAProjectsOriginWithoutAPublicRoute) {
  testing::TempEnv env;
  // Proxy settings of the machine running the tests could change how the origin is reached, so
  // they are removed first.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env.env().set(name, std::nullopt);
  const auto folder = env.root() / "internal";
  testing::RepoBuilder::init(folder).add_remote("origin", "https://10.20.0.7/team/app.git");
  runtime::Runtime runtime;
  app::AppState state(runtime);
  auto db = db::initialize_database(env.data_dir());
  ASSERT_TRUE(db.has_value());
  state.db().publish(*db);
  // The function passed in stands for the route check and accepts one address. Any public address
  // the probe tries therefore counts as unreachable.
  const auto probe = project_network_probe(state, [](int, std::string_view address) { return address == "10.20.0.7"; });
  EXPECT_FALSE(probe()) << "no project yet";
  ASSERT_TRUE(db->pool
                  ->execute(fmt::format("INSERT INTO projects (id, name, path, clone_url, created_at, updated_at) "
                                        "VALUES ('p1', 'a', '{}', NULL, 't', 't')",
                                        folder.string()))
                  .has_value());
  // The same probe object now answers true, so it reads the projects at each call and not once
  // when it is made.
  EXPECT_TRUE(probe());
}

}  // namespace
}  // namespace quaverlin::startup
