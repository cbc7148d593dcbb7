// The web remote beyond loopback: TLS with a certificate of the program's
// own authority, checked by curl against the authority's file, plain HTTP
// left to this machine, and the authority's fingerprint in the status.

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "json/write.hpp"
#include "logging/logger.hpp"
#include "web_remote/remote_commands.hpp"
#include "web_remote/server_fixture.hpp"
#include "web_remote/tls_identity.hpp"

namespace quaverlin::web_remote {
namespace {

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// What openssl says of the authority's file: "AB:CD:...".
std::string file_fingerprint(const std::filesystem::path& ca_file) {
  auto out = platform::run_process({.program = "openssl", .args = {"x509", "-noout", "-fingerprint", "-sha256", "-in", ca_file.string()}});
  if (!out) return {};
  const auto at = out->stdout_text.find('=');
  std::string text = out->stdout_text.substr(at + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(WebRemoteTls, BeyondLoopbackOtherMachinesSpeakTlsWithTheProgramsAuthority) {
  testing::AppFixture app;
  auto tls = make_web_remote_tls(app.env().data_dir());
  ASSERT_TRUE(tls) << tls.error().display();
  const auto ca_file = app.env().data_dir() / "ca" / "quaverlin-ca.crt";
  EXPECT_EQ(tls->ca_fingerprint, file_fingerprint(ca_file));

  ServerFixture fixture(nullptr, [&](WebRemoteOptions& options) {
    options.bind_address = "0.0.0.0";
    options.tls = tls->context;
    options.ca_fingerprint = tls->ca_fingerprint;
  });
  EXPECT_TRUE(fixture.server->tls());
  const std::string port = std::to_string(fixture.server->port());
  const std::string user_pass = std::string(kUser) + ":" + kPassword;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto out = fixture.curl({"-u", user_pass, "--cacert", ca_file.string(), "--resolve", "localhost:" + port + ":127.0.0.1",
                             "https://" + host + ":" + port + "/index.html", "-o", "/dev/null", "-w", "%{http_code}"});
    // curl checks the chain and the name against the authority's file.
    EXPECT_EQ(out.stdout_text.substr(0, 3), "200") << host << ": " << out.stdout_text << out.stderr_text;
  }
  // This machine may still use plain HTTP.
  EXPECT_EQ(status_line(fixture.curl({"-u", user_pass}).stdout_text), "HTTP/1.1 200 OK");
}

// What openssl says of the certificate served at `dial`:`port` for the
// address `name`, checked against the authority's file: "ok", or its error.
std::string verdict(const std::string& dial, std::uint16_t port, const std::string& name,
                    const std::filesystem::path& ca_file) {
  auto out = platform::run_process({.program = "openssl",
                                    .args = {"s_client", "-connect", dial + ":" + std::to_string(port), "-CAfile",
                                             ca_file.string(), "-verify_ip", name, "-verify_return_error"},
                                    .timeout = std::chrono::seconds(20)});
  if (!out) return out.error().display();
  if (out->exit_code == 0 && out->stdout_text.find("Verify return code: 0 (ok)") != std::string::npos) return "ok";
  return "refused";
}

// Started from the settings, the certificate names the allowed hosts the host
// check admits, and an address of this machine it did not name at the start
// (any of 127/8 stands for one gained later) at the first handshake on it.
TEST(WebRemoteTls, TheCertificateNamesTheAllowedHostsAndTheAddressDialled) {
  testing::AppFixture app;
  app.state().publish_data_dir(app.env().data_dir());
  auto config = app.state().settings()->current();
  config.web_remote = {true, 0, "user", "pw", {"10.200.0.9"}};
  app.state().publish_settings(config);
  auto rows = std::make_shared<commands::CommandTable>();
  register_web_remote_commands(*rows);
  app.state().publish_command_table(rows);
  ASSERT_TRUE(start_web_remote(app.state()));
  const auto port = web_remote_status(app.state()).port.value_or(0);
  const auto ca_file = app.env().data_dir() / "ca" / "quaverlin-ca.crt";
  struct Case {
    const char* dial;
    const char* name;
    const char* verdict;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1", "ok"}, Case{"127.0.0.1", "10.200.0.9", "ok"},
                        Case{"127.0.0.1", "10.200.0.10", "refused"}, Case{"127.0.0.5", "127.0.0.5", "ok"},
                        Case{"127.0.0.5", "127.0.0.5", "ok"}, Case{"127.0.0.1", "127.0.0.5", "refused"}}) {
    EXPECT_EQ(verdict(c.dial, port, c.name, ca_file), c.verdict) << c.dial << " for " << c.name;
  }
  stop_web_remote(app.state());
}

TEST(WebRemoteTls, AServerBeyondLoopbackWithoutTlsDoesNotStart) {
  testing::AppFixture app;
  WebRemoteOptions options;
  options.bind_address = "0.0.0.0";
  options.port = 0;
  options.credentials = {"user", "pw"};
  options.commands = std::make_shared<commands::CommandTable>();
  auto refused = WebRemoteServer::start(app.state(), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Configuration error: The web remote listens beyond this machine only over TLS");
}

// Started from the settings, the server listens on every interface over TLS
// and its status names the authority's fingerprint.
TEST(WebRemoteTls, TheStatusShowsTheAuthoritysFingerprint) {
  testing::AppFixture app;
  app.state().publish_data_dir(app.env().data_dir());
  auto config = app.state().settings()->current();
  config.web_remote = {true, 0, "user", "pw"};
  app.state().publish_settings(config);
  auto rows = std::make_shared<commands::CommandTable>();
  register_web_remote_commands(*rows);
  app.state().publish_command_table(rows);
  const auto& table = *rows;
  auto stopped = table.dispatch_web_remote(app.state(), "get_web_remote_status", json::Value());
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(json::to_string(*stopped),
            R"({"running":false,"port":null,"tls":false,"ca_fingerprint":null,"uncovered_names":[]})");

  ASSERT_TRUE(start_web_remote(app.state()));
  auto status = web_remote_status(app.state());
  EXPECT_TRUE(status.running);
  EXPECT_TRUE(status.tls);
  EXPECT_EQ(status.ca_fingerprint, file_fingerprint(app.env().data_dir() / "ca" / "quaverlin-ca.crt"));
  EXPECT_EQ(status.ca_fingerprint->size(), 95U);
  stop_web_remote(app.state());
}

// The names the host check admits that the authority may not sign for are
// left out of the certificate, and said so: in the identity, once in the log,
// and in the status the settings read.
TEST(WebRemoteTls, NamesTheCertificateCannotCoverAreReported) {
  testing::AppFixture app;
  auto log = std::make_shared<std::ostringstream>();
  std::optional<Result<WebRemoteTls>> made;
  {
    logging::SinkRegistration capture(std::make_shared<spdlog::sinks::ostream_sink_mt>(*log), spdlog::level::warn);
    made = make_web_remote_tls(app.env().data_dir(), {"devbox.corp.example.com", "10.200.0.9", "dev.zorv", "bad name"});
  }
  ASSERT_TRUE(*made) << (*made).error().display();
  const WebRemoteTls& tls = **made;
  auto has = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  struct Case {
    const char* name;
    bool covered;
  };
  for (const Case& c : {Case{"devbox.corp.example.com", false}, Case{"10.200.0.9", true}, Case{"dev.zorv", true},
                        Case{"localhost", true}, Case{"127.0.0.1", true}}) {
    EXPECT_EQ(has(tls.names, c.name), c.covered) << c.name;
    EXPECT_EQ(has(tls.uncovered_names, c.name), !c.covered) << c.name;
  }
  EXPECT_FALSE(has(tls.uncovered_names, "")) << "a malformed name names nothing";
  // Every name of this machine the host check admits is in one list or the other.
  for (const auto& name : own_host_names()) {
    EXPECT_NE(has(tls.names, name), has(tls.uncovered_names, name)) << name;
  }
  const std::string warning = log->str();
  EXPECT_NE(warning.find("cannot cover"), std::string::npos) << warning;
  for (const auto& name : tls.uncovered_names) EXPECT_NE(warning.find(name), std::string::npos) << name;
  EXPECT_EQ(warning.find("cannot cover"), warning.rfind("cannot cover")) << "one warning: " << warning;

  app.state().publish_data_dir(app.env().data_dir());
  auto config = app.state().settings()->current();
  config.web_remote = {true, 0, "user", "pw", {"devbox.corp.example.com"}};
  app.state().publish_settings(config);
  auto rows = std::make_shared<commands::CommandTable>();
  register_web_remote_commands(*rows);
  app.state().publish_command_table(rows);
  ASSERT_TRUE(start_web_remote(app.state()));
  auto status = rows->dispatch_web_remote(app.state(), "get_web_remote_status", json::Value());
  ASSERT_TRUE(status) << status.error();
  const json::Value* listed = status->find("uncovered_names");
  ASSERT_TRUE(listed != nullptr && listed->is_array()) << json::to_string(*status);
  const auto& uncovered = listed->as_array();
  EXPECT_TRUE(std::any_of(uncovered.begin(), uncovered.end(),
                          [](const json::Value& name) { return name.as_string() == "devbox.corp.example.com"; }))
      << json::to_string(*status);
  stop_web_remote(app.state());
}

}  // namespace
}  // namespace quaverlin::web_remote
