// Stopping the service that holds a port: only plain unit names get as far
// as a program, and they reach systemctl as one argument after "--" through
// the elevation program (here a stand-in that records what it was given).

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port_guard/service_stop.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::port_guard {
namespace {

struct FakeElevation {
  FakeElevation(int exit_code, const std::string& error_text) {
    std::ofstream script(dir / "pkexec");
    script << "#!/bin/sh\n"
           << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir / "argv").string() << "'\n"
           << "printf '%s' '" << error_text << "' >&2\n"
           << "exit " << exit_code << "\n";
    script.close();
    ::chmod((dir / "pkexec").c_str(), 0755);
    stopper.elevate = (dir / "pkexec").string();
  }
  // What the stand-in was started with, one argument a line; "" when it never ran.
  std::string argv() const {
    std::ifstream in(dir / "argv");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  testing::TempDir dir;
  ServiceStopper stopper;
};

TEST(ServiceStop, AcceptsPlainUnitNamesAndPassesThemAsOneArgument) {
  const std::vector<std::string> names = {"My.Service-1_x", "systemd-resolved.service", "-H", std::string(256, 'a')};
  for (const auto& name : names) {
    FakeElevation elevation(0, "");
    EXPECT_TRUE(stop_system_service(name, elevation.stopper).has_value()) << name;
    EXPECT_EQ(elevation.argv(), "systemctl\nstop\n--\n" + name + "\n");
  }
}

TEST(ServiceStop, RefusesEveryOtherNameAndRunsNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {std::string(257, 'a'), "\"" + std::string(257, 'a') + "\""},
      {"dns masq", R"("dns masq")"},
      {"a'b", R"("a'b")"},
      {"x\"; rm -rf ~", R"("x\"; rm -rf ~")"},
      {"a\\b", R"("a\\b")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"unit\n", R"("unit\n")"},
      {"getty@tty1", R"("getty@tty1")"},
  };
  for (const auto& [name, shown] : cases) {
    FakeElevation elevation(0, "");
    auto stopped = stop_system_service(name, elevation.stopper);
    ASSERT_FALSE(stopped.has_value()) << name;
    EXPECT_EQ(stopped.error().code(), error::ErrorCode::environmental);
    EXPECT_EQ(stopped.error().text(), "Refusing to stop a service with an unexpected name: " + shown);
    EXPECT_EQ(elevation.argv(), "") << name;
  }
}

TEST(ServiceStop, ADeclinedOrFailedStopIsAnErrorWithItsOutput) {
  FakeElevation declined(126, "\nError executing command as another user: Request dismissed\n");
  auto stopped = stop_system_service("dnsmasq.service", declined.stopper);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code(), error::ErrorCode::environmental);
  EXPECT_EQ(stopped.error().text(), "Elevated command failed: Error executing command as another user: Request dismissed");

  ServiceStopper missing;
  missing.elevate = (declined.dir / "no-such-program").string();
  stopped = stop_system_service("dnsmasq.service", missing);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().text().starts_with("Failed to launch the elevated stop: ")) << stopped.error().text();

  // Without any way to ask for elevation the user is told what to run.
  stopped = stop_system_service("dnsmasq.service", ServiceStopper{});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text(),
            "Elevation is not available in this session; stop the service as root with: systemctl stop -- "
            "dnsmasq.service");
}

}  // namespace
}  // namespace quaverlin::port_guard
