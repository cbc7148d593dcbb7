// The application's "quit" action, which the desktop's own Quit (the dock's
// or the top bar's menu) activates, on a real display (Xvfb): with agents
// busy it asks as closing the window does, otherwise the program ends. The
// shell's GTK runs in this process, so it stands with the desktop program's
// tests (which the thread sanitizer leaves out, GTK not being built for it).

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "platform/child_process.hpp"
#include "platform/executables.hpp"
#include "runtime/runtime.hpp"
#include "settings/app_config.hpp"
#include "shell/desktop_app.hpp"
#include "shell/shell.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::shell {
namespace {

using namespace std::chrono_literals;

// A display of the test's own; Xvfb prints its number once it listens.
std::optional<platform::ChildProcess> start_display(std::string& display) {
  auto started = platform::ChildProcess::spawn(
      {.program = "/bin/sh",
       .args = {"-c", "exec Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp 4>&1 >/dev/null 2>&1"}},
      {.in = platform::Stdio::null(), .out = platform::Stdio::pipe(), .err = platform::Stdio::null()});
  if (!started) return std::nullopt;
  std::string number;
  char c = 0;
  while (::read(started->stdout_pipe().get(), &c, 1) == 1 && c != '\n') number.push_back(c);
  if (number.empty()) return std::nullopt;
  display = ":" + number;
  return std::move(*started);
}

// The "Active Sessions" dialog on screen, if one is.
GtkWidget* shown_exit_dialog() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    if (!GTK_IS_MESSAGE_DIALOG(widget) || !gtk_widget_get_visible(widget)) continue;
    gchar* text = nullptr;
    g_object_get(widget, "text", &text, nullptr);
    if (text != nullptr && std::string(text) == "Active Sessions") found = widget;
    g_free(text);
  }
  g_list_free(windows);
  return found;
}

std::string secondary_text(GtkWidget* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "secondary-text", &text, nullptr);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// Each case on the display the environment names; what went wrong, one line
// each (nothing when all went as it should).
std::string quit_case_failures() {
  std::string failures;
  const auto check = [&failures](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };
  if (!gtk_init_check(nullptr, nullptr)) return "GTK did not start on the display\n";
  struct Case {
    const char* name;
    std::vector<std::string> busy;
    // The dialog's button the user picks; none when no dialog is expected.
    std::optional<GtkResponseType> answer;
    bool ends;
  };
  const Case cases[] = {
      {"agents at work, the user cancels", {"abcdefgh (working)"}, GTK_RESPONSE_CANCEL, false},
      {"agents at work, the user exits anyway", {"abcdefgh (working)"}, GTK_RESPONSE_ACCEPT, true},
      {"nothing at work", {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    runtime::Runtime runtime(runtime::RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
    app::AppState state(runtime);
    state.publish_settings(settings::AppConfig{});
    Shell shell(state);
    // No tray icon.
    shell.busy_sessions = [&c] { return c.busy; };
    shell.application = gtk_application_new("dev.quaverlin.test.appquit", G_APPLICATION_NON_UNIQUE);
    install_app_actions(shell);

    GAction* quit = g_action_map_lookup_action(G_ACTION_MAP(shell.application), "quit");
    if (quit == nullptr) return failures + name + ": no quit action\n";
    g_action_activate(quit, nullptr);

    GtkWidget* dialog = shown_exit_dialog();
    check((dialog != nullptr) == c.answer.has_value(), name + ": a dialog is shown only while agents are busy");
    if (dialog != nullptr && c.answer) {
      // Nothing ends while the question is open.
      check(!shell.exiting.load() && !state.quit_requested().load(), name + ": the program ended under the question");
      check(secondary_text(dialog).find("abcdefgh (working)") != std::string::npos,
            name + ": the question names the busy agents: " + secondary_text(dialog));
      gtk_dialog_response(GTK_DIALOG(dialog), *c.answer);
      check(shown_exit_dialog() == nullptr, name + ": the question went away once answered");
    }
    check(shell.exiting.load() == c.ends, name + ": the program ends as the case says");
    check(state.quit_requested().load() == c.ends, name + ": the quit is asked as the case says");
    g_object_unref(shell.application);
  }
  gdk_display_close(gdk_display_get_default());
  return failures;
}

TEST(AppQuitAction, AsksWhileAgentsAreBusyAndEndsTheProgramOtherwise) {
  if (!platform::find_executable("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/deps/apt-shell.txt)";
  std::string display;
  auto xvfb = start_display(display);
  ASSERT_TRUE(xvfb) << "Xvfb did not start";
  quaverlin::testing::ScopedEnv env;
  env.set("DISPLAY", display);
  env.set("GDK_BACKEND", "x11");
  env.set("WAYLAND_DISPLAY", std::nullopt);
  env.set("NO_AT_BRIDGE", "1");
  // GTK runs in a process of its own, which ends without the exit handlers:
  // what GTK keeps for the life of a process (fontconfig's caches, its
  // modules' data) is not this program's to free, nor to report as leaked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failures = quit_case_failures();
        std::fputs(failures.c_str(), stderr);
        std::_Exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  (void)xvfb->terminate(10s);
}

}  // namespace
}  // namespace quaverlin::shell
