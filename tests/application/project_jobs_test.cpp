// The worker's per-folder jobs as the application lists them, run on a real
// project repository.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "application/application_wiring.hpp"
#include "application/project_jobs.hpp"
#include "commands/app_fixture.hpp"
#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "events/event_bus.hpp"
#include "paths/wiki_cache.hpp"
#include "support/git_http_server.hpp"
#include "support/repo_builder.hpp"
#include "support/slow_remote.hpp"
#include "wiki/git_wiki_mirror.hpp"

namespace quaverlin::application {
namespace {

namespace fs = std::filesystem;

// The fixture project's row, as the repository pass reads it for its jobs.
db::Project project_row(quaverlin::testing::AppFixture& app) {
  auto db = app.state().db().get();
  if (!db) throw std::runtime_error(db.error().display());
  auto project = db::fetch_project(*db->pool, app.project_id());
  if (!project) throw std::runtime_error(project.error().display());
  return std::move(*project);
}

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
    startup::GroupContext context{.group = group, .first_project = project_row(app)};
    if (c.wiki) {
      app.repo().add_remote("origin", "https://github.com/acme/widget.git");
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

// A GitHub Enterprise wiki on a host whose name says nothing: the
// background pass knows its forge as the wiki read does, from the account
// saved for the host or the project's configuration, and refreshes the
// mirror the read made.
TEST(ProjectJobs, TheWikiFetchRefreshesACompanyForgesWikiAsTheReadFindsIt) {
  const struct {
    const char* name;
    const char* host;
    bool account;     // a GitHub account saved for the host
    bool configured;  // git.forge_type: github in the project's folder
  } cases[] = {
      {"account of the host", "git.acme.zorv", true, false},
      {"configured forge", "git.corp.zorv", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quaverlin::testing::AppFixture app;
    const auto root = app.env().root();
    auto work = quaverlin::testing::RepoBuilder::init(root / "wiki-work", "master");
    work.commit_file("Home.md", "Welcome\n", "home");
    const auto served = root / "served" / "acme" / "widget.wiki.git";
    fs::create_directories(served.parent_path());
    quaverlin::testing::run_git(root, {"clone", "-q", "--bare", "--", (root / "wiki-work").string(), served.string()});
    quaverlin::testing::GitHttpServer git{{.project_root = root / "served"}};
    ASSERT_TRUE(wiki::set_wiki_git_origin_for_testing(fmt::format("http://127.0.0.1:{}", git.port())));
    // The mirror an agent's earlier read of the wiki made.
    auto mirror = paths::wiki_cache_dir(c.host, "acme", "widget");
    ASSERT_TRUE(mirror) << mirror.error().display();
    fs::create_directories(mirror->parent_path());
    quaverlin::testing::run_git(root, {"clone", "-q", "--bare", "--", git.url("acme/widget.wiki.git"), mirror->string()});

    app.repo().add_remote("origin", fmt::format("https://{}/acme/widget.git", c.host));
    if (c.account) {
      auto db = app.state().db().get();
      ASSERT_TRUE(db);
      ASSERT_TRUE(db::insert_forge_token(*db, {"ghe", c.host, "github", "tok-ghe", std::string("GHE")}));
    }
    if (c.configured) {
      fs::create_directories(fs::path(app.repo_path()) / ".zorv");
      std::ofstream(fs::path(app.repo_path()) / ".zorv" / "project.yaml") << "git:\n  forge_type: github\n";
    }
    const std::string later = work.commit_file("Later.md", "later\n", "later");
    work.git({"push", "-q", served.string(), "master"});

    const startup::ProjectGroup group{app.repo_path(), {app.project_id()}};
    const startup::GroupContext context{.group = group,
                                        .first_project = project_row(app),
                                        .origin_url = fmt::format("https://{}/acme/widget.git", c.host)};
    EXPECT_TRUE(git_wiki_fetch_job().run(app.state(), context, std::stop_token{}).has_value());
    EXPECT_EQ(quaverlin::testing::run_git(*mirror, {"rev-parse", "refs/heads/master"}), later + "\n");
    wiki::set_wiki_git_origin_for_testing("");
  }
}

}  // namespace
}  // namespace quaverlin::application
