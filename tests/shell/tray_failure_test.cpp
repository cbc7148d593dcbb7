// A tray icon that cannot be built: the slot stays empty and the user is
// told why through "app:error", as the window and the web remote show it.
// The build fails before it reaches the panel (its icon folder cannot be
// made), so no display is needed.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "app/app_state.hpp"
#include "events/event_bus.hpp"
#include "json/parse.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::shell {
namespace {

using namespace std::chrono_literals;

TEST(TrayFailure, ATrayThatCannotBeBuiltIsReportedToTheUser) {
  testing::TempEnv env;
  // The icon files go into a folder under XDG_RUNTIME_DIR: a plain file
  // there leaves no folder to make.
  const auto not_a_folder = env.root() / "runtime-file";
  std::ofstream(not_a_folder) << "not a folder";
  env.env().set("XDG_RUNTIME_DIR", not_a_folder.string());
  runtime::Runtime runtime;
  app::AppState state(runtime);
  Shell shell(state);
  auto receiver = state.events().bus().subscribe();

  ensure_tray(shell, 0, "Failed to set up tray: ");
  EXPECT_EQ(shell.tray, nullptr);

  auto shown = receiver.recv_for(30s);
  ASSERT_TRUE(shown.is_event());
  EXPECT_EQ(shown.event().event, "app:error");
  const auto payload = json::parse(shown.event().payload);
  ASSERT_TRUE(payload && payload->is_object()) << shown.event().payload;
  ASSERT_NE(payload->find("error_type"), nullptr);
  EXPECT_EQ(payload->find("error_type")->as_string(), "tray");
  ASSERT_NE(payload->find("error_message"), nullptr);
  EXPECT_TRUE(payload->find("error_message")->as_string().starts_with(
      "Failed to set up tray: Failed to create the tray icon folder: "))
      << shown.event().payload;
  // Told once for the one failure.
  EXPECT_FALSE(receiver.try_recv().is_event());
}

}  // namespace
}  // namespace quaverlin::shell
