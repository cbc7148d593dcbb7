// The publish's own look at origin's refs connects through the environment's
// proxy, as its pushes and fetches do: an HTTPS origin whose name only the
// proxy knows is listed through it.
#include <gmock/gmock.h>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "substrate/publish/origin.hpp"
#include "substrate/substrate_fixture.hpp"
#include "support/connect_proxy.hpp"
#include "support/git_http_server.hpp"
#include "support/https_git_front.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::substrate::testing {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;

TEST(OriginThroughProxy, ListingOriginsRefsGoesThroughTheEnvironmentsProxy) {
  SubstrateProject project;
  // Each stage takes the port of the one declared before it: front forwards to server, and proxy
  // maps "origin.zorv:443" to front. Destruction runs in reverse, so no stage outlives the one
  // behind it.
  quaverlin::testing::GitHttpServer server(quaverlin::testing::GitHttpServerOptions{project.temp / "origin"});
  quaverlin::testing::HttpsGitFront front(project.temp / "origin-ca.pem", {"origin.zorv"}, server.port());
  quaverlin::testing::ConnectProxy proxy({{"origin.zorv:443", front.port()}});
  environment::ensure_git_library();
  const quaverlin::testing::GitTrustsAuthority trust(front.ca_file());
  quaverlin::testing::ScopedEnv env("https_proxy", proxy.url());
  // Values inherited from the machine running the test could name another proxy or exempt the host
  // from proxying, so just the lowercase variable set above may count.
  for (const char* name : {"HTTPS_PROXY", "no_proxy", "NO_PROXY"}) env.set(name, std::nullopt);
  run_git(project.bare, {"remote", "set-url", "origin", "https://origin.zorv/project.git"});
  auto repo = environment::open_repository(project.bare);
  ASSERT_TRUE(repo);

  auto refs = publish::list_origin_refs(repo->get(), environment::account_token(std::nullopt));
  ASSERT_TRUE(refs) << refs.error().message;
  std::string main = run_git(project.origin, {"rev-parse", "refs/heads/main"});
  // The output of rev-parse ends in a newline, which the listed id doesn't have.
  main.pop_back();
  EXPECT_THAT(*refs, Contains(Pair("refs/heads/main", main)));
  // Each also matches an empty list, so without this check a listing that bypassed the proxy would
  // pass the next line.
  EXPECT_THAT(proxy.heads(), Not(IsEmpty()));
  EXPECT_THAT(proxy.heads(), Each(StartsWith("CONNECT origin.zorv:443 HTTP/1.1\r\n")));
}

}  // namespace
}  // namespace quaverlin::substrate::testing
