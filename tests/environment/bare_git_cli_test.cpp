// A bare clone over the git command line under the limits of remote work: a
// remote that goes silent is cut at the silence limit and the guard's stop
// ends the clone at once, each with its own words and no target left; a
// remote that answers slowly but steadily is not cut.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "environment/bare_git_cli.hpp"
#include "environment/remote_deadline.hpp"
#include "support/git_http_server.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/slow_remote.hpp"
#include "support/streaming_git_remote.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::environment {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BareCloneLimits, ASilentRemoteIsCutAtTheSilenceLimitAndAStopEndsTheCloneAtOnce) {
  struct Case {
    const char* name;
    bool stop;
    std::string said;  // after "git clone --bare <url> -> <target>"
  };
  const Case cases[] = {
      {"the remote stays silent", false, " failed: the remote sent nothing for 1 s"},
      {"the program stops", true, " was stopped: Quaverlin is closing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    const fs::path target = root / "acme" / "widget.git";
    std::stop_source stop;
    std::future<Result<void>> cloning;
    std::string url;
    bool ended = false;
    {
      // Stopped, the clone must end long before the silence limit: the
      // remote's silence cannot be what ended it.
      testing::SilentRemote silent([&] {
        if (c.stop) stop.request_stop();
      });
      url = silent.url("acme/widget.git");
      cloning = std::async(std::launch::async, [&] {
        const RemoteDeadline limits(kNoRemoteTotalLimit, stop.get_token(), c.stop ? kRemoteSilenceLimit : 1s);
        return clone_bare_with_git_cli(target, url);
      });
      ended = cloning.wait_for(60s) == std::future_status::ready;
    }  // Closing the remote's connections ends a clone that waits on.
    auto cloned = cloning.get();
    ASSERT_TRUE(ended) << "the clone went on waiting for a silent remote";
    ASSERT_FALSE(cloned);
    EXPECT_EQ(cloned.error().text(), "git clone --bare " + url + " -> " + target.string() + c.said);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  }
}

TEST(BareCloneLimits, ASlowButSteadyRemoteIsNotCut) {
  testing::TempDir root;
  auto work = testing::RepoBuilder::init(root / "work");
  work.commit_file("a.txt", "a\n", "first");
  testing::run_git(root.path(), {"clone", "--quiet", "--bare", "--", work.path().string(),
                                 (root / "served" / "app.git").string()});
  testing::GitHttpServer server(testing::GitHttpServerOptions{root / "served"});
  // Five seconds of an answer's content, a quarter of one between two
  // bytes: longer than the silence limit as a whole, far within it between
  // two bytes. (curl, which watches git's transfers, counts the content's
  // bytes only; a remote sends its headers at once.)
  testing::TrickleProxy slow(server.port(), 20, 250ms, testing::TrickleFrom::http_body);
  const RemoteDeadline limits(kNoRemoteTotalLimit, {}, 3s);
  const auto started = std::chrono::steady_clock::now();
  auto cloned = clone_bare_with_git_cli(root / "copy.git", slow.url("app.git"));
  ASSERT_TRUE(cloned) << cloned.error().display();
  EXPECT_GT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(testing::run_git(root / "copy.git", {"rev-parse", "main"}), work.rev("main") + "\n");
}

// A server with a large repository works on its pack for a while before the
// first byte of it: a clone that asked for progress hears of that work and
// is not cut, however long the work takes past the silence limit.
TEST(BareCloneLimits, AServerThatBuildsItsPackPastTheSilenceLimitIsNotCut) {
  testing::TempDir root;
  auto work = testing::RepoBuilder::init(root / "work");
  work.commit_file("a.txt", "a\n", "first");
  testing::run_git(root.path(), {"clone", "--quiet", "--bare", "--", work.path().string(),
                                 (root / "served" / "app.git").string()});
  testing::StreamingGitRemote server(root / "served", 12s);
  const RemoteDeadline limits(kNoRemoteTotalLimit, {}, 3s);
  const auto started = std::chrono::steady_clock::now();
  auto cloned = clone_bare_with_git_cli(root / "copy.git", server.url("app.git"));
  ASSERT_TRUE(cloned) << cloned.error().display();
  EXPECT_GT(std::chrono::steady_clock::now() - started, 12s);
  EXPECT_EQ(testing::run_git(root / "copy.git", {"rev-parse", "main"}), work.rev("main") + "\n");
}

// A remote that asks for credentials gets none and the clone fails at once:
// no askpass program runs, whether the desktop session, the program's own
// environment or the user's git configuration names one.
TEST(BareClone, ARemoteAskingForCredentialsRunsNoAskpassAndGetsNone) {
  struct Route {
    std::string name;
    std::string variable;  // holds the program, else core.askPass in the global configuration does
  };
  const std::vector<Route> routes = {{"SSH_ASKPASS", "SSH_ASKPASS"}, {"GIT_ASKPASS", "GIT_ASKPASS"},
                                     {"core.askPass", ""}};
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    testing::TempDir root;
    const auto asked = root / "asked";
    const auto askpass = root / "askpass";
    std::ofstream(askpass) << "#!/bin/sh\necho \"$1\" >> '" << asked.string() << "'\necho x\n";
    fs::permissions(askpass, fs::perms::owner_all);
    const auto config = root / "gitconfig";
    std::ofstream(config) << (route.variable.empty() ? "[core]\n\taskPass = " + askpass.string() + "\n" : "");
    testing::ScopedEnv env;
    env.set("GIT_CONFIG_GLOBAL", config.string());
    if (!route.variable.empty()) env.set(route.variable, askpass.string());

    auto work = testing::RepoBuilder::init(root / "work");
    work.commit_file("a.txt", "a\n", "first");
    testing::run_git(root.path(), {"clone", "--quiet", "--bare", "--", work.path().string(),
                                   (root / "served" / "app.git").string()});
    testing::GitHttpServer server(
        testing::GitHttpServerOptions{.project_root = root / "served", .required = testing::BasicCredentials{"x", "s"}});
    auto cloned = clone_bare_with_git_cli(root / "copy.git", server.url("app.git"));
    ASSERT_FALSE(cloned);
    std::ifstream in(asked);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "");
    EXPECT_TRUE(server.credential_attempts().empty());
    EXPECT_FALSE(server.requests().empty()) << "the remote was asked";
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "copy.git")));
  }
}

}  // namespace
}  // namespace quaverlin::environment
