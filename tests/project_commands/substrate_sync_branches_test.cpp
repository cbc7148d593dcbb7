// The background repository sync keeps the project's own base branches in
// step with origin: the development branch its configuration names, not
// only the usual names a repository is searched for.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "environment/credentials.hpp"
#include "environment/remote_deadline.hpp"
#include "logging/logger.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/config_branch.hpp"
#include "projects/substrate_sync_job.hpp"

namespace quaverlin::project_commands {
namespace {

// Clones origin's "acme/widget" as a project; its folder.
std::filesystem::path clone_widget(ProjectRemote& fx) {
  fx.add_origin_repo("widget");
  auto cloned = fx.run(R"({"op":"request","conn":"a","command":"clone_repository","params":{"clone_url":)" +
                       web_remote::json_string(fx.origin->url("acme/widget.git")) +
                       R"(,"owner":"acme","repo_name":"widget"}})")
                    .as_array();
  if (cloned.at(1).find("result") == nullptr) throw std::runtime_error(text(cloned.at(1)));
  return fx.root() / "repos" / "acme" / "widget";
}

TEST(SubstrateSyncBranches, TheConfiguredDevelopmentBranchFollowsOrigin) {
  ProjectRemote fx;
  const auto local = clone_widget(fx);

  project_config::ProjectConfig config = project_config::make_default_project_config();
  config.git = project_config::ProjectGitConfig{};
  config.git->development_branch = "trunk";
  ASSERT_TRUE(projects::save_config_to_branch(local, config, "Config", environment::account_token(std::nullopt), {}));
  auto other = testing::RepoBuilder::clone(fx.origin->url("acme/widget.git"), fx.root() / "other");
  other.git({"checkout", "--quiet", "-b", "trunk"});
  other.commit_file("TRUNK.md", "trunk\n", "On trunk");
  other.git({"push", "--quiet", "origin", "trunk"});

  const auto synced = projects::sync_project_substrate(local, environment::account_token(std::nullopt), false,
                                                       std::nullopt);
  EXPECT_TRUE(synced.remotes_fetched);
  EXPECT_EQ(git_out(local, {"rev-parse", "--verify", "--quiet", "refs/quaverlin/base/trunk"}), other.rev("HEAD"))
      << "the configured development branch has its base reference";
  EXPECT_EQ(git_out(local, {"rev-parse", "--verify", "--quiet", "refs/heads/trunk"}), other.rev("HEAD"));
}

// A cloned project "widget" whose origin has moved on since the clone.
struct MovedOrigin {
  ProjectRemote fx;
  std::filesystem::path local;
  std::string moved;

  MovedOrigin() : local(clone_widget(fx)) {
    auto other = testing::RepoBuilder::clone(fx.origin->url("acme/widget.git"), fx.root() / "other");
    other.commit_file("MOVED.md", "moved\n", "Moved on");
    other.git({"push", "--quiet", "origin", "main"});
    moved = other.rev("HEAD");
  }
  [[nodiscard]] std::string base_ref() const {
    return git_out(local, {"for-each-ref", "--format=%(objectname)", "refs/quaverlin/base/main"});
  }
};

// Only a fetch that reached origin counts: the base branches follow origin,
// and stale tracking refs taken for a fresh fetch would move them nowhere
// while the sync reported the project up to date.
TEST(SubstrateSyncBranches, AFetchThatMissedOriginDoesNotCountAsFetched) {
  constexpr const char* kDead = "http://127.0.0.1:1/nothing.git";
  const struct {
    const char* name;
    bool origin_answers;
    bool mirror_answers;
    bool fetched;
  } cases[] = {
      {"none fails", true, true, true},
      {"another remote fails", true, false, true},
      {"origin fails", false, true, false},
      {"every remote fails", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MovedOrigin project;
    const std::string served = project.fx.origin->url("acme/widget.git");
    const std::string before = project.base_ref();
    git_out(project.local, {"remote", "add", "mirror", c.mirror_answers ? served : kDead});
    if (!c.origin_answers) git_out(project.local, {"remote", "set-url", "origin", kDead});
    const auto synced = projects::sync_project_substrate(project.local, environment::account_token(std::nullopt),
                                                         false, std::nullopt);
    EXPECT_EQ(synced.remotes_fetched, c.fetched);
    EXPECT_EQ(project.base_ref(), c.fetched ? project.moved : before);
  }
}

// The sync's fetch of the project's remotes has no total limit, but an
// origin that went silent ends it: the pass goes on instead of holding every
// later sync.
TEST(SubstrateSyncBranches, ASilentOriginEndsTheFetchAtTheSilenceLimit) {
  using namespace std::chrono_literals;
  MovedOrigin project;
  const std::string before = project.base_ref();
  projects::SubstrateSyncResult synced;
  {
    // The sync's own limits, with the default silence cut short.
    environment::set_default_remote_silence_for_testing(500ms);
    struct Reset {
      ~Reset() { environment::set_default_remote_silence_for_testing(std::nullopt); }
    } reset;
    project.fx.origin->stall(true);
    auto syncing = std::async(std::launch::async, [&] {
      return projects::sync_project_substrate(project.local, environment::account_token(std::nullopt), false,
                                              std::nullopt);
    });
    const bool ended = syncing.wait_for(30s) == std::future_status::ready;
    project.fx.origin->stall(false);
    ASSERT_TRUE(ended) << "the sync went on waiting for a silent origin";
    synced = syncing.get();
  }
  EXPECT_FALSE(synced.remotes_fetched);
  EXPECT_EQ(project.base_ref(), before);
}

// A clone URL may carry a token as its user name; when origin cannot be
// reached, the sync's log lines name the address without it.
TEST(SubstrateSyncBranches, AFailedFetchNeverLogsTheTokenInTheCloneUrl) {
  ProjectRemote fx;
  const auto local = clone_widget(fx);
  const std::string token_url = "https://oauth2:glpat-s3cret@127.0.0.1:1/acme/widget.git";
  git_out(local, {"remote", "set-url", "origin", token_url});
  auto out = std::make_shared<std::ostringstream>();
  logging::SinkRegistration capture(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out), spdlog::level::trace);
  const auto synced = projects::sync_project_substrate(local, environment::account_token(std::nullopt), false,
                                                       token_url);
  EXPECT_TRUE(synced.error.has_value()) << out->str();
  EXPECT_EQ(out->str().find("s3cret"), std::string::npos) << out->str();
  EXPECT_NE(out->str().find("127.0.0.1:1/acme/widget.git"), std::string::npos) << out->str();
}

}  // namespace
}  // namespace quaverlin::project_commands
