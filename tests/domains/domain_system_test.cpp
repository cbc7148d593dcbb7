#include "domains/domain_system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "domains/certificates.hpp"
#include "domains/dns_test_client.hpp"
#include "domains/echo_backend.hpp"
#include "domains/nss_trust.hpp"
#include "platform/executables.hpp"
#include "platform/process.hpp"
#include "support/file_text.hpp"
#include "support/io_thread.hpp"
#include "domains/trust.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::domains {
namespace {

namespace fs = std::filesystem;

// A certutil stand-in over a database folder with a cert9.db: it logs each
// run's first argument, lists the certificate it was given (-A) while it
// holds one, and fails to list without.
struct FakeNss {
  explicit FakeNss(const quaverlin::testing::TempDir& dir)
      : db{dir / "nssdb", (dir / "certutil").string()}, held(dir / "held.pem"), runs(dir / "runs.log") {
    fs::create_directories(db.dir);
    std::ofstream(db.dir / "cert9.db") << "db";
    std::ofstream(db.certutil) << "#!/bin/sh\necho \"$1\" >> '" << runs.string() << "'\n"
                               << "case \"$1\" in\n"
                               << "  -L) exec cat '" << held.string() << "' ;;\n"
                               << "  -A) exec cat > '" << held.string() << "' ;;\n"
                               << "esac\n";
    fs::permissions(db.certutil, fs::perms::owner_all);
  }
  // How many times certutil listed the database.
  [[nodiscard]] std::size_t lists() const {
    std::size_t n = 0;
    for (const auto& line : quaverlin::testing::lines_of(quaverlin::testing::read_file(runs))) n += line == "-L";
    return n;
  }
  // The user removes the certificate in the browser: the database file
  // changes.
  void remove_certificate() const {
    fs::remove(held);
    const auto file = db.dir / "cert9.db";
    const auto before = fs::last_write_time(file);
    std::ofstream(file, std::ios::app) << "changed";
    fs::last_write_time(file, before - std::chrono::hours(1));
  }

  NssDatabase db;
  fs::path held;
  fs::path runs;
};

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
  // Root is given the checked certificate itself, never a path in the
  // user's folder to read.
  EXPECT_EQ(steps.find(system.certificates()->ca_cert_path().string()), std::string::npos) << steps;
  EXPECT_EQ(steps.find(system.certificates()->ca_dir().string()), std::string::npos) << steps;
  const std::string ca = system.certificates()->read_ca_cert().value();
  const std::string first_line = ca.substr(ca.find('\n') + 1, 64);
  EXPECT_NE(steps.find(first_line), std::string::npos) << steps;
  EXPECT_FALSE(after->nss_installed && !platform::find_executable("certutil"));

  system.add_route("API", "localhost", 3000);
  system.add_route("v6", "::1", 3001);
  auto routes = system.list_routes();
  ASSERT_EQ(routes.size(), 2u);
  auto a = testing::ask_udp(system.dns().port(), testing::make_query("v6.zorv", dns_type_a));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->answers.size(), 1u);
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
  const std::string url = "https://shop.project.zorv:" + std::to_string(system.proxy()->port());
  EXPECT_EQ(served_session_url("shop.project"), url);
  system.stop();
}

// The address of a name follows the proxy that serves it: once that proxy
// stops (the system stopped or gone), no address names its dead port, and a
// system that never served leaves the address of another alone.
TEST(DomainSystem, SessionAddressesForgetThePortOfAStoppedProxy) {
  if (any_local_ca_anchor() || check_dns_rule()) GTEST_SKIP() << "this machine already trusts a Quaverlin CA";
  quaverlin::testing::TempDir dir;
  quaverlin::testing::IoThread io;
  const auto served = [] { return served_session_url("shop.project"); };
  const auto through = [](DomainSystem& system) {
    return "https://shop.project.zorv:" + std::to_string(system.proxy()->port());
  };
  {
    DomainSystem system(io.io(), dir.path(), DomainPorts{.dns = 0, .proxy = {0}});
    ASSERT_TRUE(system.setup(false).has_value());
    EXPECT_EQ(served(), through(system));
    {
      quaverlin::testing::TempDir other_dir;
      DomainSystem other(io.io(), other_dir.path(), DomainPorts{.dns = 0, .proxy = {0}});
      other.stop();
    }
    EXPECT_EQ(served(), through(system));
    system.stop();
    EXPECT_EQ(served(), "https://shop.project.zorv");
    ASSERT_TRUE(system.setup(false).has_value());
    EXPECT_EQ(served(), through(system));
  }
  EXPECT_EQ(served(), "https://shop.project.zorv");
}

// The addresses the resolver answers for `name` (A, then AAAA), as text.
std::vector<std::string> resolved(std::uint16_t dns_port, const std::string& name) {
  std::vector<std::string> out;
  for (const auto type : {dns_type_a, dns_type_aaaa}) {
    auto answer = testing::ask_udp(dns_port, testing::make_query(name, type));
    if (!answer) {
      out.emplace_back("(no answer)");
      continue;
    }
    for (const auto& record : answer->answers) {
      if (record.type == dns_type_a && record.data.size() == 4) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::copy(record.data.begin(), record.data.end(), bytes.begin());
        out.push_back(boost::asio::ip::address_v4(bytes).to_string());
      } else if (record.type == dns_type_aaaa && record.data.size() == 16) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::copy(record.data.begin(), record.data.end(), bytes.begin());
        out.push_back(boost::asio::ip::address_v6(bytes).to_string());
      }
    }
  }
  return out;
}

// Only the proxy answers a name of the namespace: every route's name
// resolves to it, whatever address the route leads to, and the proxy dials
// the target. The routes are listed as they were given.
TEST(DomainSystem, EveryRoutesNameResolvesToTheProxyWhicheverAddressItLeadsTo) {
  quaverlin::testing::TempDir dir;
  quaverlin::testing::IoThread io;
  DomainSystem system(io.io(), dir.path(), DomainPorts{.dns = 0, .proxy = {0}});
  ASSERT_TRUE(system.dns().start(io.io(), 0).has_value());
  ASSERT_TRUE(system.proxy()->start(io.io(), {0}).has_value());
  // A development server bound to the IPv6 loopback alone.
  testing::EchoBackend v6_server("::1");
  struct Case {
    std::string subdomain;
    std::string target_host;
    std::uint16_t target_port;
  };
  const std::vector<Case> cases{
      {"v6", "::1", v6_server.port()},
      {"alias", "127.0.0.2", 20001},
      {"box", "192.168.1.20", 8080},
      {"named", "localhost", 3000},
  };
  std::vector<std::pair<std::string, std::string>> given;
  for (const auto& [subdomain, host, port] : cases) {
    SCOPED_TRACE(host);
    system.add_route(subdomain, host, port);
    given.emplace_back(subdomain, host + ":" + std::to_string(port));
    EXPECT_EQ(resolved(system.dns().port(), subdomain + ".zorv"), std::vector<std::string>{"127.0.0.1"});
  }
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& route : system.list_routes()) {
    listed.emplace_back(route.subdomain, route.target_host + ":" + std::to_string(route.target_port));
  }
  std::ranges::sort(given);
  EXPECT_EQ(listed, given);

  // As a browser goes: to the address answered, at the proxy's port, which
  // passes the request on to the server on [::1].
  const auto addresses = resolved(system.dns().port(), "v6.zorv");
  ASSERT_FALSE(addresses.empty());
  const std::string address = addresses.front().find(':') == std::string::npos ? addresses.front()
                                                                                : "[" + addresses.front() + "]";
  const std::string port = std::to_string(system.proxy()->port());
  auto out = platform::run_process(
      {.program = "curl",
       .args = {"-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", "--resolve",
                "v6.zorv:" + port + ":" + address, "http://v6.zorv:" + port + "/"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_text, "200") << out->stderr_text;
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
  EXPECT_TRUE(system.dns().routes().routed("login.project"));
  system.remove_route_to("login.project", 20001);
  EXPECT_TRUE(system.list_routes().empty());
  EXPECT_FALSE(system.dns().routes().routed("login.project"));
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
    for (const auto& [name, target] : left) EXPECT_TRUE(system.dns().routes().routed(name)) << name;
  }
  EXPECT_FALSE(system.dns().routes().routed("blog.project"));
  EXPECT_FALSE(system.dns().routes().routed("login.project"));
}

TEST(DomainSystem, SessionAddressesNameTheProxyPortUnlessItIsTheStandardOne) {
  EXPECT_EQ(session_domain_url("shop.project", 443), "https://shop.project.zorv");
  EXPECT_EQ(session_domain_url("shop.project", 8443), "https://shop.project.zorv:8443");
  // Before a proxy runs, the port it tries first; then the port it took.
  EXPECT_EQ(served_session_url("shop.project"), "https://shop.project.zorv");
  note_serving_proxy_port(8443);
  EXPECT_EQ(served_session_url("shop.project"), "https://shop.project.zorv:8443");
  note_serving_proxy_port(0);
}

// A CA file written over with another root before the start is neither
// loaded nor handed to the trust step: set-up and status fail with the
// reason, and no step is printed.
TEST(DomainSystem, ASwappedCaFileIsNeverGivenToTheTrustStep) {
  quaverlin::testing::TempDir dir;
  quaverlin::testing::IoThread io;
  ASSERT_TRUE(CertificateManager::load_or_create(dir.path()).has_value());
  auto other_key = generate_p256_key();
  ASSERT_TRUE(other_key.has_value());
  auto other = make_ca_certificate(other_key->get());
  ASSERT_TRUE(other.has_value());
  const std::string swapped = certificate_pem(other->get()).value();
  {
    std::ofstream(dir / "ca" / "quaverlin-ca.crt", std::ios::trunc | std::ios::binary) << swapped;
  }
  DomainSystem system(io.io(), dir.path(), DomainPorts{.dns = 0, .proxy = {0}});
  EXPECT_EQ(system.certificates(), nullptr);
  std::string steps;
  auto set_up = system.setup(false, &steps);
  ASSERT_FALSE(set_up);
  EXPECT_NE(set_up.error().text().find("Certificate manager not initialized: The CA certificate"), std::string::npos)
      << set_up.error().text();
  EXPECT_NE(set_up.error().text().find("its public key is not the CA key's"), std::string::npos);
  EXPECT_EQ(steps, "");
  EXPECT_FALSE(system.status(false));
}

// Trust is the CA's own certificate in an anchor, not a file of the right
// name: on this machine no anchor holds a CA made by this test.
TEST(Trust, AFreshCaIsNotTrustedBecauseSomeAnchorExists) {
  quaverlin::testing::TempDir dir;
  quaverlin::testing::IoThread io;
  DomainSystem system(io.io(), dir.path(), DomainPorts{.dns = 0, .proxy = {0}});
  ASSERT_NE(system.certificates(), nullptr);
  EXPECT_FALSE(is_local_ca_trusted(system.certificates()->read_ca_cert().value()));
  EXPECT_FALSE(system.status(false)->ca_trusted);
  EXPECT_FALSE(is_local_ca_trusted(""));
}

TEST(Trust, ScriptHoldsOnlyWhatIsAskedAndTheCertificateItself) {
  quaverlin::testing::TempDir dir;
  auto manager = CertificateManager::load_or_create(dir.path());
  ASSERT_TRUE(manager.has_value());
  const std::string ca = manager->read_ca_cert().value();
  EXPECT_EQ(privileged_setup_script(std::nullopt, false, 10053), "");
  const std::string ca_only = privileged_setup_script(ca, false, 10053);
  std::string lf = ca;
  std::erase(lf, '\r');
  EXPECT_NE(ca_only.find("printf '%s' '" + lf + "' > /usr/local/share/ca-certificates/quaverlin-ca.crt\n"),
            std::string::npos)
      << ca_only;
  EXPECT_EQ(ca_only.find(dir.path().string()), std::string::npos);
  EXPECT_EQ(ca_only.find("resolved"), std::string::npos);
  // The drop-in is written only where systemd-resolved is there to read it.
  const std::string dns_only = privileged_setup_script(std::nullopt, true, 10053);
  EXPECT_LT(dns_only.find("systemctl cat systemd-resolved.service"), dns_only.find("resolved.conf.d"));
  for (const std::string& text : {std::string(), std::string("not a certificate"), ca + ca}) {
    auto refused = run_privileged_setup(text, false, 10053);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
  }
}

// "Configured" means names under .zorv reach the local resolver: the
// drop-in, and systemd-resolved answering the system's lookups through its
// stub. A drop-in written where systemd-resolved is missing (stock Debian)
// or not in use is not configured.
TEST(Trust, DnsIsConfiguredOnlyWhereSystemdResolvedReadsTheDropIn) {
  quaverlin::testing::TempDir dir;
  const auto drop_in = dir / "quaverlin-zorv.conf";
  std::ofstream(drop_in) << resolved_drop_in_text(10053);
  const auto no_drop_in = dir / "missing.conf";
  const auto stub = dir / "stub-resolv.conf";
  std::ofstream(stub) << "# managed by systemd-resolved\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n";
  const auto router = dir / "resolv.conf";
  std::ofstream(router) << "nameserver 192.168.1.1\nnameserver 127.0.0.53\n";
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::acceptor running(io);
  const auto running_socket = dir / "resolve.sock";
  running.open(boost::asio::local::stream_protocol());
  running.bind(running_socket.string());
  running.listen();
  // A socket left behind by a service that stopped takes no connection.
  const auto stale_socket = dir / "stale.sock";
  {
    boost::asio::local::stream_protocol::acceptor stopped(io);
    stopped.open(boost::asio::local::stream_protocol());
    stopped.bind(stale_socket.string());
  }
  struct Case {
    std::string name;
    std::filesystem::path drop_in;
    ResolverFiles files;
    bool configured;
  };
  const std::vector<Case> cases{
      {"resolved in use", drop_in, {stub, running_socket}, true},
      {"no drop-in", no_drop_in, {stub, running_socket}, false},
      {"resolv.conf names the router first", drop_in, {router, running_socket}, false},
      {"no resolv.conf", drop_in, {dir / "none.conf", running_socket}, false},
      {"resolved not running", drop_in, {stub, stale_socket}, false},
      {"resolved not installed", drop_in, {stub, dir / "none.sock"}, false},
  };
  for (const auto& [name, rule, files, configured] : cases) {
    EXPECT_EQ(dns_configured(rule, files), configured) << name;
  }
  EXPECT_TRUE(check_dns_rule(drop_in));
}

// The status is read often: certutil is asked once, and again only when
// the database file changed or a fresh look is asked for.
TEST(Trust, TheStatusAsksCertutilAgainOnlyWhenTheNssDatabaseChanged) {
  quaverlin::testing::TempDir dir;
  quaverlin::testing::IoThread io;
  const FakeNss nss(dir);
  DomainSystem system(io.io(), dir.path(), DomainPorts{.dns = 0, .proxy = {0}}, nss.db);
  ASSERT_NE(system.certificates(), nullptr);
  std::ofstream(nss.held) << system.certificates()->read_ca_cert().value();
  EXPECT_TRUE(system.status(false)->nss_installed);
  EXPECT_TRUE(system.status(false)->nss_installed);
  EXPECT_EQ(nss.lists(), 1u);
  nss.remove_certificate();
  EXPECT_FALSE(system.status(false)->nss_installed);
  EXPECT_FALSE(system.status(false)->nss_installed);
  EXPECT_EQ(nss.lists(), 2u);
  system.recheck_nss();
  EXPECT_FALSE(system.status(false)->nss_installed);
  EXPECT_EQ(nss.lists(), 3u);
}

// The set-up that adds the CA knows the database holds it: neither its own
// status nor the next one asks certutil again.
TEST(Trust, TheSetUpThatAddsTheCaToTheNssDatabaseAnswersTheStatus) {
  if (any_local_ca_anchor() || check_dns_rule()) GTEST_SKIP() << "this machine already trusts a Quaverlin CA";
  quaverlin::testing::ScopedEnv no_elevation("DISPLAY", std::nullopt);
  no_elevation.set("WAYLAND_DISPLAY", std::nullopt);
  quaverlin::testing::TempDir dir;
  quaverlin::testing::IoThread io;
  const FakeNss nss(dir);
  DomainSystem system(io.io(), dir.path(), DomainPorts{.dns = 0, .proxy = {0}}, nss.db);
  auto set_up = system.setup(false);
  ASSERT_TRUE(set_up.has_value()) << set_up.error().display();
  EXPECT_TRUE(set_up->nss_installed);
  EXPECT_EQ(quaverlin::testing::read_file(nss.held), system.certificates()->read_ca_cert().value());
  EXPECT_TRUE(system.status(false)->nss_installed);
  EXPECT_EQ(nss.lists(), 1u);
  system.stop();
}

// Chrome and Chromium read the user's NSS database, not the system's
// anchors: without certutil nothing is added and the status says so.
TEST(Trust, WithoutCertutilTheCaIsNotInTheUsersNssDatabase) {
  quaverlin::testing::TempDir dir;
  auto manager = CertificateManager::load_or_create(dir.path());
  ASSERT_TRUE(manager.has_value());
  const NssDatabase db{dir / "nssdb", "quaverlin-test-no-certutil"};
  const std::string ca = manager->read_ca_cert().value();
  EXPECT_FALSE(is_ca_in_nss(db, ca));
  auto added = add_ca_to_nss(db, ca);
  ASSERT_TRUE(added.has_value()) << added.error().display();
  EXPECT_FALSE(*added);
  EXPECT_FALSE(std::filesystem::exists(db.dir));
  if (platform::find_executable("certutil")) GTEST_SKIP() << "certutil is installed here";
  quaverlin::testing::IoThread io;
  DomainSystem system(io.io(), dir.path(), DomainPorts{.dns = 0, .proxy = {0}});
  EXPECT_FALSE(system.status(false)->nss_installed);
}

}  // namespace
}  // namespace quaverlin::domains
