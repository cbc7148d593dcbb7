/*
 * Registers two desktop commands: one sets the web view's zoom, the other deletes the sign-in
 * store file. The zoom is applied by work posted to the main thread, while the calling thread
 * waits for the outcome for at most five seconds.
 */
#include "shell/ui_settings_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "account_sign_in/stored_sign_in.hpp"
#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"

namespace quaverlin::shell {

namespace {

// The main loop answers within a frame; a loop that has ended never does.
constexpr auto kMainLoopAnswer = std::chrono::seconds(5);

Result<double> set_ui_zoom(Shell& shell, double requested) {
  const double factor = clamp_ui_zoom(requested);
  // Shared with the posted work, which may run after this function has timed out and returned and
  // still needs a live promise to set.
  auto applied = std::make_shared<std::promise<bool>>();
  auto answer = applied->get_future();
  Shell* s = &shell;
  post_to_main([s, factor, applied] {
    if (s->window == nullptr || s->web_view == nullptr) {
      applied->set_value(false);
      return;
    }
    webkit_web_view_set_zoom_level(s->web_view, factor);
    applied->set_value(true);
  });
  // The wait is tested first, so get() is reached only with a value ready and cannot block. A
  // timeout does not withdraw the posted work.
  if (answer.wait_for(kMainLoopAnswer) != std::future_status::ready || !answer.get()) {
    return fail(AppError::internal("Main window not available"));
  }
  return factor;
}

}  // namespace

double clamp_ui_zoom(double requested) {
  // Tested first because NaN compares false with both bounds and would come through unchanged.
  // Finite values are held to the range, so 0.2 gives 0.75 and 5.0 gives 3.0.
  if (!std::isfinite(requested)) return 1.0;
  return std::min(std::max(requested, 0.75), 3.0);
}

Result<std::filesystem::path> clerk_store_path() { return account_sign_in::sign_in_store_path(); }

Result<void> reset_clerk_store() {
  auto file = clerk_store_path();
  if (!file) return fail(file.error());
  struct stat info {};
  if (::stat(file->c_str(), &info) != 0) return {};
  // unlink, never a recursive removal: only the file is the sign-in store.
  if (::unlink(file->c_str()) != 0) {
    return fail(AppError::internal(std::string("Failed to delete clerk-store: ") + std::strerror(errno)));
  }
  return {};
}

void register_ui_settings_commands(commands::CommandTable& table, Shell& shell) {
  using commands::arg;
  using commands::desktop_command;
  // The registered command keeps this pointer, so the shell must outlive the command's use.
  Shell* s = &shell;
  table.add(desktop_command("set_ui_zoom", [s](app::AppState&, double zoom) { return set_ui_zoom(*s, zoom); },
                            arg<double>("zoom")));
  table.add(desktop_command("reset_clerk_store", [](app::AppState&) { return reset_clerk_store(); }));
}

}  // namespace quaverlin::shell
