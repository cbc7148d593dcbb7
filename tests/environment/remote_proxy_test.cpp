// Fetches and pushes reach an HTTPS origin through the environment's proxy,
// as git's own do (the origin's name is one only the proxy knows), and a
// proxy the git library cannot read fails no fetch.

#include <gmock/gmock.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "environment/fetch.hpp"
#include "environment/git_library.hpp"
#include "environment/push.hpp"
#include "environment/remote_proxy.hpp"
#include "git_test.hpp"
#include "support/connect_proxy.hpp"
#include "support/git_http_server.hpp"
#include "support/https_git_front.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::RepoBuilder;

TEST(RemoteProxyChoice, GitsProxyInAFormTheLibraryReads) {
  struct Case {
    std::string url;
    std::optional<std::string> https_proxy;
    std::optional<std::string> no_proxy;
    git_proxy_t type;
    std::string proxy_url;
  };
  const std::vector<Case> cases = {
      // The library's own choice: the git settings, then the environment.
      {"https://git.corp.zorv/app.git", std::nullopt, std::nullopt, GIT_PROXY_AUTO, ""},
      {"https://git.corp.zorv/app.git", "http://proxy.corp.zorv:3128", std::nullopt, GIT_PROXY_AUTO, ""},
      {"https://git.corp.zorv/app.git", "HTTPS://proxy.corp.zorv", "other.zorv", GIT_PROXY_AUTO, ""},
      // Without a scheme an HTTP proxy, as curl reads it, unless no_proxy names the host.
      {"https://user@git.corp.zorv:8443/app.git", "proxy.corp.zorv:3128", "other.zorv", GIT_PROXY_SPECIFIED,
       "http://proxy.corp.zorv:3128"},
      {"https://git.corp.zorv/app.git", "proxy.corp.zorv:3128", ".corp.zorv", GIT_PROXY_NONE, ""},
      // A proxy the library does not speak, and remotes it sends through none.
      {"https://git.corp.zorv/app.git", "socks5h://proxy.corp.zorv:1080", std::nullopt, GIT_PROXY_NONE, ""},
      {"http://git.corp.zorv/app.git", "http://proxy.corp.zorv:3128", std::nullopt, GIT_PROXY_NONE, ""},
      {"ssh://git@git.corp.zorv/app.git", "http://proxy.corp.zorv:3128", std::nullopt, GIT_PROXY_NONE, ""},
      {"/srv/git/app.git", "http://proxy.corp.zorv:3128", std::nullopt, GIT_PROXY_NONE, ""},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("https_proxy", c.https_proxy);
    for (const char* name : {"HTTPS_PROXY", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, std::nullopt);
    env.set("no_proxy", c.no_proxy);
    const RemoteProxy proxy(c.url);
    SCOPED_TRACE(c.url + " with " + c.https_proxy.value_or("no https_proxy"));
    EXPECT_EQ(proxy.options().type, c.type);
    EXPECT_EQ(proxy.options().url != nullptr ? std::string(proxy.options().url) : "", c.proxy_url);
  }
}

class RemoteProxyTest : public GitTest {
 protected:
  RemoteProxyTest()
      : origin_(RepoBuilder::init_bare(dir("served/app.git"))),
        server_(testing::GitHttpServerOptions{.project_root = dir("served")}),
        front_(dir("origin-ca.pem"), {"origin.zorv"}, server_.port()),
        proxy_({{"origin.zorv:443", front_.port()}}) {
    ensure_git_library();
    trust_ = std::make_unique<testing::GitTrustsAuthority>(front_.ca_file());
    env_.env().set("https_proxy", proxy_.url());
    for (const char* name : {"HTTPS_PROXY", "no_proxy", "NO_PROXY"}) env_.env().set(name, std::nullopt);
  }

  RepoBuilder origin_;
  testing::GitHttpServer server_;
  testing::HttpsGitFront front_;
  testing::ConnectProxy proxy_;
  std::unique_ptr<testing::GitTrustsAuthority> trust_;
};

TEST_F(RemoteProxyTest, FetchAndPushGoThroughTheEnvironmentsProxy) {
  auto work = make_repo("work");
  work.git({"push", "-q", origin_.path().string(), "main"});
  work.add_remote("origin", "https://origin.zorv/app.git");
  auto repo = open(work);

  auto fetched = fetch_branch_from_origin(repo.get(), "main", {});
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_EQ(work.rev("refs/remotes/origin/main"), origin_.rev("main"));
  work.commit_file("feature.txt", "f\n", "Feature");
  auto pushed = push_branch(repo.get(), "main", {}, PushMode::fast_forward);
  ASSERT_TRUE(pushed) << pushed.error().display();
  EXPECT_EQ(origin_.rev("main"), work.rev("main"));
  EXPECT_THAT(proxy_.heads(), Not(IsEmpty()));
  EXPECT_THAT(proxy_.heads(), Each(StartsWith("CONNECT origin.zorv:443 HTTP/1.1\r\n")));

  // The proxy named without its scheme, as curl takes it.
  auto through_proxy = proxy_.heads().size();
  env_.env().set("https_proxy", proxy_.url().substr(std::string_view("http://").size()));
  fetched = fetch_branch_from_origin(repo.get(), "main", {});
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_GT(proxy_.heads().size(), through_proxy);

  // A host no_proxy names is not sent there (and this one resolves nowhere).
  through_proxy = proxy_.heads().size();
  env_.env().set("no_proxy", ".zorv");
  EXPECT_THAT(error_text(fetch_branch_from_origin(repo.get(), "main", {})), HasSubstr("origin.zorv"));
  EXPECT_EQ(proxy_.heads().size(), through_proxy);
}

// The library sends no plain HTTP through a proxy, but fails on a proxy
// variable it cannot parse: such a remote is reached directly whatever the
// environment names.
TEST_F(RemoteProxyTest, APlainHttpRemoteIsReachedDirectly) {
  auto work = make_repo("work");
  work.git({"push", "-q", origin_.path().string(), "main"});
  work.add_remote("origin", server_.url("app.git"));
  auto repo = open(work);
  env_.env().set("http_proxy", "127.0.0.1:9");
  auto fetched = fetch_branch_from_origin(repo.get(), "main", {});
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_EQ(work.rev("refs/remotes/origin/main"), origin_.rev("main"));
  EXPECT_THAT(proxy_.heads(), IsEmpty());
}

}  // namespace
}  // namespace quaverlin::environment::test
