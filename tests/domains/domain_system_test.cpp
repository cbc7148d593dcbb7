#include "domains/domain_system.hpp"

#include <gtest/gtest.h>

#include "domains/dns_test_client.hpp"
#include "support/io_thread.hpp"
#include "domains/trust.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::domains {
namespace {

TEST(DomainSystem, SetupWithoutElevationPrintsTheStepsAndStartsTheServers) {
  if (any_local_ca_anchor() || check_dns_rule()) GTEST_SKIP() << "this machine already trusts a Quaverlin CA";
  quaverlin::testing::TempDir dir;
  quaverlin::testing::IoThread io;
  DomainSystem system(io.io(), dir.path(), DomainPorts{.dns = 0, .proxy = {0}});
  auto before = system.status(false);
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->ca_installed);
  EXPECT_FALSE(before->ca_trusted);
  EXPECT_FALSE(before->dns_server_running);
  EXPECT_TRUE(before->port_configured);

  std::string steps;
  auto after = system.setup(true, &steps);
  ASSERT_TRUE(after.has_value()) << after.error().display();
  EXPECT_TRUE(after->dns_server_running);
  EXPECT_TRUE(after->proxy_running);
  EXPECT_TRUE(after->sandbox_available);
  EXPECT_NE(steps.find("update-ca-certificates"), std::string::npos) << steps;
  EXPECT_NE(steps.find("Domains=~zorv"), std::string::npos) << steps;
  EXPECT_NE(steps.find(system.certificates()->ca_cert_path().string()), std::string::npos);

  system.add_route("API", "localhost", 3000);
  system.add_route("v6", "::1", 3001);
  auto routes = system.list_routes();
  ASSERT_EQ(routes.size(), 2u);
  auto aaaa = testing::ask_udp(system.dns().port(), testing::make_query("v6.zorv", dns_type_aaaa));
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(aaaa->answers.size(), 1u);
  system.remove_route("api");
  system.remove_route("missing");
  EXPECT_EQ(system.list_routes().size(), 1u);

  auto first = system.generate_certificate({"web.zorv"});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(system.generate_certificate({"web.zorv"})->cert_path, first->cert_path);
  EXPECT_FALSE(system.generate_certificate({"example.com"}));
}

// Setting the system up again replaces the proxy; the names of running
// environments keep their routes through the new one.
TEST(DomainSystem, SetupAgainKeepsTheRoutesOfRunningEnvironments) {
  if (any_local_ca_anchor() || check_dns_rule()) GTEST_SKIP() << "this machine already trusts a Quaverlin CA";
  quaverlin::testing::TempDir dir;
  quaverlin::testing::IoThread io;
  DomainSystem system(io.io(), dir.path(), DomainPorts{.dns = 0, .proxy = {0}});
  ASSERT_TRUE(system.setup(false).has_value());
  system.add_route("shop.project", "127.0.0.1", 20001);
  system.add_route("blog.project", "127.0.0.1", 20002);
  ASSERT_TRUE(system.setup(false).has_value());
  ASSERT_TRUE(system.proxy_serving());
  const auto routes = system.list_routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].subdomain, "blog.project");
  EXPECT_EQ(routes[0].target_port, 20002);
  EXPECT_EQ(routes[1].subdomain, "shop.project");
  EXPECT_EQ(routes[1].target_port, 20001);
  // The address names the port the proxy listens on.
  EXPECT_EQ(system.url_for("shop.project"), "https://shop.project.zorv:" + std::to_string(system.proxy()->port()));
  system.stop();
}

// A route belongs to the port it leads to: removing it for another port
// leaves it in place.
TEST(DomainSystem, RemovingARouteForAnotherPortLeavesIt) {
  quaverlin::testing::TempDir dir;
  quaverlin::testing::IoThread io;
  DomainSystem system(io.io(), dir.path(), DomainPorts{.dns = 0, .proxy = {0}});
  system.add_route("login.project", "127.0.0.1", 20001);
  system.remove_route_to("login.project", 20002);
  ASSERT_EQ(system.list_routes().size(), 1u);
  EXPECT_TRUE(system.dns().routes().find("login.project").has_value());
  system.remove_route_to("login.project", 20001);
  EXPECT_TRUE(system.list_routes().empty());
  EXPECT_FALSE(system.dns().routes().find("login.project").has_value());
}

// Removing one session's route leaves every other name's route, with its
// port, in the proxy and in the resolver; a name is matched whatever its case.
TEST(DomainSystem, RemovingARouteLeavesTheOthers) {
  quaverlin::testing::TempDir dir;
  quaverlin::testing::IoThread io;
  DomainSystem system(io.io(), dir.path(), DomainPorts{.dns = 0, .proxy = {0}});
  struct Case {
    std::string removed;
    std::uint16_t port;
    std::vector<std::pair<std::string, std::uint16_t>> left;
  };
  const std::vector<Case> cases{
      {"blog.project", 20002, {{"login.project", 20003}, {"shop.project", 20001}}},
      {"Login.Project", 20009, {{"login.project", 20003}, {"shop.project", 20001}}},
      {"Login.Project", 20003, {{"shop.project", 20001}}},
      {"gone.project", 20004, {{"shop.project", 20001}}},
  };
  system.add_route("shop.project", "127.0.0.1", 20001);
  system.add_route("blog.project", "127.0.0.1", 20002);
  system.add_route("login.project", "127.0.0.1", 20003);
  for (const auto& [removed, port, left] : cases) {
    SCOPED_TRACE(removed + ":" + std::to_string(port));
    system.remove_route_to(removed, port);
    std::vector<std::pair<std::string, std::uint16_t>> routes;
    for (const auto& route : system.list_routes()) routes.emplace_back(route.subdomain, route.target_port);
    EXPECT_EQ(routes, left);
    for (const auto& [name, target] : left) EXPECT_TRUE(system.dns().routes().find(name).has_value()) << name;
  }
  EXPECT_FALSE(system.dns().routes().find("blog.project").has_value());
  EXPECT_FALSE(system.dns().routes().find("login.project").has_value());
}

TEST(DomainSystem, SessionAddressesNameTheProxyPortUnlessItIsTheStandardOne) {
  EXPECT_EQ(session_domain_url("shop.project", 443), "https://shop.project.zorv");
  EXPECT_EQ(session_domain_url("shop.project", 8443), "https://shop.project.zorv:8443");
}

// Trust is the CA's own bytes in an anchor, not a file of the right name:
// on this machine no anchor holds a CA made by this test.
TEST(Trust, AFreshCaIsNotTrustedBecauseSomeAnchorExists) {
  quaverlin::testing::TempDir dir;
  quaverlin::testing::IoThread io;
  DomainSystem system(io.io(), dir.path(), DomainPorts{.dns = 0, .proxy = {0}});
  ASSERT_NE(system.certificates(), nullptr);
  EXPECT_FALSE(is_local_ca_trusted(system.certificates()->ca_cert_path()));
  EXPECT_FALSE(system.status(false)->ca_trusted);
  EXPECT_FALSE(is_local_ca_trusted(dir.path() / "missing.crt"));
}

TEST(Trust, ScriptHoldsOnlyWhatIsAskedAndQuotesPaths) {
  EXPECT_EQ(privileged_setup_script(std::nullopt, false, 10053), "");
  const std::string ca_only = privileged_setup_script(std::filesystem::path("/tmp/it's.crt"), false, 10053);
  EXPECT_NE(ca_only.find("'/tmp/it'\\''s.crt'"), std::string::npos) << ca_only;
  EXPECT_EQ(ca_only.find("resolved"), std::string::npos);
  auto missing = run_privileged_setup(std::filesystem::path("/nonexistent/ca.crt"), false, 10053);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), error::ErrorCode::not_found);
}

}  // namespace
}  // namespace quaverlin::domains
