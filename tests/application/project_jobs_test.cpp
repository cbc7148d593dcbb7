// The worker's per-folder jobs as the application lists them, run on a real
// project repository.

#include <algorithm>
#include <chrono>
#include <future>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "application/application_wiring.hpp"
#include "application/project_jobs.hpp"
#include "commands/app_fixture.hpp"
#include "events/event_bus.hpp"
#include "paths/wiki_cache.hpp"
#include "support/slow_remote.hpp"

namespace quaverlin::application {
namespace {

TEST(ProjectJobs, TheWorkerSyncsEachFolderThenItsConfiguration) {
  const auto hooks = application_startup_hooks(/*headless=*/true);
  std::vector<std::string> names;
  for (const auto& job : hooks.group_jobs) names.push_back(job.name);
  // The deletion aggregation works on what the substrate sync fetched.
  EXPECT_EQ(names, (std::vector<std::string>{"substrate project sync", "substrate deletion aggregation",
                                             "project configuration sync", "git wiki fetch"}));
}

TEST(ProjectJobs, AFailedSubstrateFetchIsTheProjectsFetchStatusAndIsAnnouncedOnce) {
  quaverlin::testing::AppFixture app;
  auto events = app.state().events().bus().subscribe();
  const startup::ProjectGroup group{app.repo_path(), {app.project_id()}};
  startup::GroupContext context{.group = group};
  // Nothing listens there: the substrate fetch fails.
  context.clone_url = "http://127.0.0.1:9/nothing.git";
  // A work-in-progress capture whose base lies on no session line.
  const std::string base = app.repo().commit_file("a.txt", "a\n", "base");
  const std::string capture = app.repo().git({"commit-tree", base + "^{tree}", "-p", base, "-m", "wip"});
  app.repo().git({"update-ref", "refs/quaverlin/wip/abcdef0123456/w1", capture.substr(0, capture.find('\n'))});

  const auto sync = substrate_sync_job();
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_TRUE(sync.run(app.state(), context, std::stop_token{}).has_value());
  }
  const auto status = app.state().fetch_status();
  ASSERT_TRUE(status.contains(app.project_id()));
  ASSERT_TRUE(status.at(app.project_id()).has_value());
  int announced = 0;
  for (auto got = events.try_recv(); got.is_event(); got = events.try_recv()) {
    if (got.event().event == "substrate:project_fetch_status") ++announced;
  }
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(app.repo().git({"for-each-ref", "refs/quaverlin/wip/"}), "")
      << "the orphaned capture is swept although origin did not answer";

  // A folder without an origin configuration branch: nothing to sync, no failure.
  EXPECT_TRUE(config_sync_job().run(app.state(), context, std::stop_token{}).has_value());
}

// A job that waited on a silent origin would hold the repository pass, and
// so every later sync, for good: asked to stop, each job ends.
TEST(ProjectJobs, TheConfigurationSyncAndTheWikiFetchEndAtAStopWhileOriginSaysNothing) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    startup::GroupJob (*job)();
    bool wiki;  // the remote is the wiki mirror's, else the project's own
  } cases[] = {
      {"configuration sync", config_sync_job, false},
      {"wiki fetch", git_wiki_fetch_job, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quaverlin::testing::AppFixture app;
    std::stop_source stop;
    // Outlives the remote: a job still waiting when the test ends fails as
    // the remote goes, instead of holding the test.
    std::future<Result<void>> ran;
    quaverlin::testing::SilentRemote silent([&] { stop.request_stop(); });
    const startup::ProjectGroup group{app.repo_path(), {app.project_id()}};
    startup::GroupContext context{.group = group};
    if (c.wiki) {
      context.origin_url = "https://github.com/acme/widget.git";
      // A wiki an agent has read has its mirror; only that one is fetched.
      auto mirror = paths::wiki_cache_dir("github.com", "acme", "widget");
      ASSERT_TRUE(mirror) << mirror.error().display();
      quaverlin::testing::RepoBuilder::init_bare(*mirror).add_remote("origin", silent.url("acme/widget.wiki.git"));
    } else {
      app.repo().git({"remote", "add", "origin", silent.url("project.git")});
    }
    const auto job = c.job();
    ran = std::async(std::launch::async, [&] { return job.run(app.state(), context, stop.get_token()); });
    ASSERT_EQ(ran.wait_for(30s), std::future_status::ready) << "the job went on waiting for origin";
    EXPECT_TRUE(ran.get().has_value());
    EXPECT_TRUE(stop.stop_requested()) << "the job never reached the remote";
  }
}

}  // namespace
}  // namespace quaverlin::application
