#pragma once
// The running desktop shell: what the GTK handlers share. Created by
// `run_desktop` and touched only on the main thread, except where a member
// says otherwise.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/command_table.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace quaverlin::app {
class AppState;
}

namespace quaverlin::shell {

class Tray;
class DeepLinkInbox;
class HttpRequests;
class MenuResources;

struct Shell {
  app::AppState& state;
  std::shared_ptr<const commands::CommandTable> commands;
  GtkApplication* application = nullptr;
  GtkWindow* window = nullptr;  // the window "main"; null once destroyed
  WebKitWebView* web_view = nullptr;

  // The tray slot: empty while no tray icon is shown.
  std::mutex tray_mutex;
  std::unique_ptr<Tray> tray;

  // The deep links the program was started with (for `plugin:deep-link|get_current`).
  std::vector<std::string> start_links;
  // Account connections the user started and not yet answered.
  std::shared_ptr<DeepLinkInbox> deep_links;

  // The front end's HTTP requests (reached from worker threads too) and menus.
  std::shared_ptr<HttpRequests> http_requests;
  std::unique_ptr<MenuResources> menus;

  // One line per busy agent for the exit confirmation; empty when none.
  std::function<std::vector<std::string>()> busy_sessions;

  // The code the program ends with once the main loop has ended.
  int exit_code = 0;
  // Set once the main loop is about to end; late work is dropped.
  std::atomic<bool> exiting{false};
  // Set by the front end's restart: the program starts itself again after shutdown.
  std::atomic<bool> restart_requested{false};
  // Set when the first page has been drawn (the start-up benchmark reads it).
  std::atomic<bool> first_paint{false};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  explicit Shell(app::AppState& s);
  ~Shell();
};

// Brings the main window forward: unminimised, shown, focused.
void present_main_window(Shell& shell);

// Asks the application to end with `code` (an exit request).
void request_exit(Shell& shell, int code);

}  // namespace quaverlin::shell
