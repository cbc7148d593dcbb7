// Stopping the service in the resolver's way stops that one service only:
// any other name is refused before the elevation program (here a stand-in
// on PATH that records what it was given) is started.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "environment_commands/dns_conflict.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::environment_commands {
namespace {

TEST(DnsConflict, AServiceThatDoesNotHoldTheResolversPortIsNeverStopped) {
  quaverlin::testing::TempDir dir;
  const auto record = dir / "argv";
  {
    std::ofstream script(dir / "pkexec");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << record.string() << "'\n";
  }
  ::chmod((dir / "pkexec").c_str(), 0755);
  const char* path = std::getenv("PATH");
  quaverlin::testing::ScopedEnv env("PATH", dir.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  env.set("DISPLAY", ":0");
  ASSERT_EQ(port_guard::default_service_stopper().elevate, (dir / "pkexec").string());

  for (const std::string name : {"cron.service", "systemd-resolved.service"}) {
    auto stopped = stop_conflicting_service(name);
    ASSERT_FALSE(stopped.has_value()) << name;
    EXPECT_EQ(stopped.error().code(), error::ErrorCode::environmental);
    EXPECT_EQ(stopped.error().text(), "Refusing to stop " + name + ": it is not the service holding UDP port " +
                                          std::to_string(domains::default_dns_port));
  }
  EXPECT_FALSE(std::filesystem::exists(record)) << "the elevation program was started";
}

}  // namespace
}  // namespace quaverlin::environment_commands
