#include "domains/domain_system.hpp"

#include <gtest/gtest.h>

#include "domains/dns_test_client.hpp"
#include "support/io_thread.hpp"
#include "domains/trust.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::domains {
namespace {

TEST(DomainSystem, SetupWithoutElevationPrintsTheStepsAndStartsTheServers) {
  if (is_local_ca_trusted() || check_dns_rule()) GTEST_SKIP() << "this machine already trusts a Quaverlin CA";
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
