// Connecting an account through the browser on a desktop whose browser
// cannot be opened: no program is registered for web addresses, so the
// desktop's own launcher fails, and the answer gives the address to open by hand.

#include <gtest/gtest.h>
#include <glib.h>

#include <optional>
#include <thread>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "json/parse.hpp"
#include "runtime/runtime.hpp"
#include "shell/deep_link_inbox.hpp"
#include "shell/desktop_commands.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "web_remote/remote_commands.hpp"

namespace quaverlin::shell {
namespace {

TEST(OpenOauthConnect, ABrowserThatCannotBeOpenedIsAnsweredWithTheAddressToOpenByHand) {
  quaverlin::testing::TempDir empty;
  quaverlin::testing::ScopedEnv env;
  // A desktop with no applications and no default handlers at all.
  for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
    env.set(name, empty.path().string());
  }
  env.set("GIO_USE_VFS", "local");
  env.set("GTK_USE_PORTAL", std::nullopt);
  env.set("QUAVERLIN_ACCOUNT_SERVICE_URL", "https://accounts.example.test");
  runtime::Runtime runtime(runtime::RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  app::AppState state(runtime);
  Shell shell(state);
  shell.deep_links = std::make_shared<DeepLinkInbox>();
  // The desktop's rows go over the application's, as in the program.
  commands::CommandTable table;
  web_remote::register_web_remote_commands(table);
  register_desktop_commands(table, shell);

  // The launch runs on the main loop, as in the program; the call waits for it on another thread.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::optional<commands::CommandAnswer> answer;
  std::thread caller([&] {
    answer = table.invoke(state, "open_oauth_connect", commands::InvokePayload(*json::parse(R"({"forgeType":"github"})")));
    post_to_main([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  caller.join();
  g_main_loop_unref(loop);

  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok) << answer->json;
  auto failure = json::parse(answer->json);
  ASSERT_TRUE(failure) << answer->json;
  const json::Value* message = failure->find("message");
  ASSERT_TRUE(message != nullptr && message->is_string()) << answer->json;
  const std::string& text = message->as_string();
  EXPECT_TRUE(text.starts_with("Invalid operation: Failed to open browser: ")) << text;
  const std::string by_hand = ". Open this address in a browser to continue: https://accounts.example.test/connect/github?state=";
  const auto at = text.find(by_hand);
  ASSERT_NE(at, std::string::npos) << text;
  // The address carries the state of a connection the desktop is waiting for.
  EXPECT_TRUE(shell.deep_links->answer_connect(text.substr(at + by_hand.size()), "github")) << text;
}

}  // namespace
}  // namespace quaverlin::shell
