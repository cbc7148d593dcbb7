/*
 * Runs the desktop process from opening the display to its last instruction. run_desktop first
 * tries to hand over to a running instance, then builds the runtime, the state and the shell on
 * top of each other, starts the set-up task and enters run_shell. Start-up reports through
 * on_started, which posts its work to the main thread because GTK may only be used there. Stop
 * signals and a failed start both set quit_requested and ask the shell to exit, so they leave
 * through the same timed shutdown after run_shell returns.
 */
#include "desktop.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "platform/child_owners.hpp"
#include "platform/exit_sweep.hpp"
#include "platform/exit_watchdog.hpp"
#include "platform/process_group.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_state.hpp"
#include "shell/deep_link.hpp"
#include "application/application_wiring.hpp"
#include "application/command_table.hpp"
#include "program_base.hpp"
#include "shell/deep_link_inbox.hpp"
#include "shell/desktop_app.hpp"
#include "shell/desktop_commands.hpp"
#include "shell/icon_image.hpp"
#include "shell/main_thread.hpp"
#include "shell/restart_program.hpp"
#include "shell/scheme_registration.hpp"
#include "platform/known_folders.hpp"
#include "platform/program_path.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"
#include "shell/updater_commands.hpp"
#include "shell/web_view_events.hpp"
#include "startup/certificate_environment.hpp"
#include "terminal/pty_manager.hpp"
#include "startup/instance_lock.hpp"
#include "startup/program_log.hpp"
#include "startup/shutdown.hpp"
#include "startup/startup_task.hpp"

namespace quaverlin::program {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counted from the moment run_shell returns; the steps of the exit share this one budget.
constexpr auto kShutdownLimit = 5000ms;
constexpr auto kChildGrace = 1000ms;

// The folders of the web view's helper programs (its web, network and GPU
// processes): beside the engine's library, or where WebKit's own
// WEBKIT_EXEC_PATH points it.
std::vector<std::filesystem::path> web_view_helper_folders() {
  // The two sources add up: with the variable set and the library found the list has two folders,
  // with neither it is empty.
  std::vector<std::filesystem::path> folders;
  if (const char* exec_path = std::getenv("WEBKIT_EXEC_PATH"); exec_path != nullptr && *exec_path != '\0') {
    folders.emplace_back(exec_path);
  }
  // dladdr returns zero on failure, unlike most system calls. The address of a function of the
  // engine leads to the file it was loaded from.
  Dl_info library{};
  if (::dladdr(reinterpret_cast<void*>(&webkit_web_view_new), &library) != 0 && library.dli_fname != nullptr) {
    std::error_code error;
    // Links are resolved first, so that the parent is the folder the library really lies in:
    // /usr/lib/libwebkit2gtk-4.1.so.0 gives /usr/lib/webkit2gtk-4.1. A path that cannot be
    // resolved adds nothing.
    const auto file = std::filesystem::canonical(library.dli_fname, error);
    if (!error) folders.push_back(file.parent_path() / "webkit2gtk-4.1");
  }
  return folders;
}

// Started from the desktop, the window program has no terminal: why it does
// not start is shown in a dialog as well as on standard error.
void show_start_refusal(const std::string& text, bool link_dropped) {
  // There is no parent window yet. gtk_dialog_run turns its own loop, so this works before the
  // main loop starts, but GTK must already be initialised.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "Quaverlin could not start");
  gtk_window_set_title(GTK_WINDOW(dialog), "Quaverlin");
  const std::string shown =
      link_dropped ? text + "\n\nThe quaverlin:// link it was started with was not opened." : text;
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", shown.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// Looks at the prefix alone, without parsing the link; the answer only decides whether the refusal
// dialog mentions one.
bool has_deep_link(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("quaverlin://")) return true;
  }
  return false;
}

// GLib hands its callback a single pointer and not the signal's number, so each signal has an
// entry that carries both.
struct StopSignal {
  shell::Shell* shell;
  int number;
};

// GLib calls this from the main loop, not inside the signal handler, so logging and shell calls
// are allowed here. Continuing keeps the source installed for a repeated signal.
gboolean on_stop_signal(gpointer data) {
  auto& stop = *static_cast<StopSignal*>(data);
  auto& shell = *stop.shell;
  logging::logger("quaverlin_lib")->warn("Received {}, shutting down", strsignal(stop.number));
  shell.state.quit_requested().store(true);
  shell::request_exit(shell, 0);
  return G_SOURCE_CONTINUE;
}

// What start-up leaves for the main thread once it is done.
void on_started(shell::Shell& shell, const Result<void>& started) {
  if (!started) {
    // The text is copied out before posting, since the result is only borrowed for this call and
    // the posted work runs later.
    const std::string text = started.error().display();
    shell::post_to_main([&shell, text] {
      std::fprintf(stderr, "quaverlin: App init failed: %s\n", text.c_str());
      GtkWidget* dialog = gtk_message_dialog_new(shell.window, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                                 "Quaverlin could not start");
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      shell.state.quit_requested().store(true);
      shell::request_exit(shell, 1);
    });
    return;
  }
  shell::post_to_main([&shell] {
    // The web remote that start-up started keeps a tray too, whatever the tray switch says.
    const auto tray = shell::wanted_tray(shell.state.settings()->current().appearance,
                                         shell.state.web_remote_server().running());
    // Only ever added here: a tray the user turned on meanwhile stays.
    if (tray.shown) shell::show_wanted_tray(shell, tray, "Failed to set up tray: ", shell::ExistingTray::kept);
    // At most the first link is dispatched; if it does not parse, nothing is opened.
    for (const auto& text : shell.start_links) {
      if (auto link = shell::parse_deep_link(text)) shell::dispatch_deep_link(shell.state, shell.deep_links, *link);
      break;
    }
    shell::start_update_check_loop(shell.state);
    // The task captures nothing, so it does not depend on the shell's lifetime, and its file work
    // stays off the main thread. A failure is logged and start-up goes on.
    shell.state.runtime().spawn_detached("deep-link scheme registration", [] {
      const auto data_home = platform::data_dir();
      const auto program = platform::program_path();
      std::error_code error;
      // Registration needs a program file that exists now; otherwise the task ends without a
      // message.
      if (!data_home || !program || !std::filesystem::is_regular_file(*program, error)) return;
      if (auto registered = shell::register_deep_link_scheme(*data_home, *program); !registered) {
        logging::logger("quaverlin_lib")->warn("Failed to register the quaverlin:// scheme: {}",
                                               registered.error().display());
      }
    });
    std::fprintf(stderr, "quaverlin: ready\n");
  });
}

}  // namespace

// Returns only when the start ends early: 1 without a display or a program base, or the status of
// the hand-over. Once the shell has run, the process ends inside this function.
int run_desktop(int argc, char** argv) {
  const auto program_start = Clock::now();
  startup::prepare_certificate_environment();
  // The checking form reports a missing display instead of ending the process, which leaves room
  // to suggest --headless.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "quaverlin: cannot open a display (is DISPLAY set?); run it with --headless instead\n");
    return 1;
  }
  GtkApplication* application = nullptr;
  // A value means this process is finished; an empty result means it carries on as the main
  // instance. This comes before the program base is opened, so a second start leaves that alone.
  if (auto handed_over = shell::hand_over_to_running_instance(application, argc, argv)) return *handed_over;

  const bool link_given = has_deep_link(argc, argv);
  auto base = open_program_base(/*headless=*/false,
                                [link_given](const std::string& text) { show_start_refusal(text, link_given); });
  if (!base) return 1;
  platform::set_toolkit_helper_folders(web_view_helper_folders());
  const auto& data_dir = base->data_dir;
  auto log = logging::logger("quaverlin_lib");
  runtime::Runtime runtime(program_runtime_options());
  app::AppState state(runtime);
  auto shell = std::make_unique<shell::Shell>(state);
  shell->application = application;
  shell->started = program_start;
  shell->deep_links = std::make_shared<shell::DeepLinkInbox>();
  shell->commands = shell::desktop_command_table(*shell, *application::application_command_table());
  // The web remote serves the same rows, the tray's among them.
  state.publish_command_table(shell->commands);
  // Without a terminal manager the list is empty, so no session counts as busy.
  shell->busy_sessions = [&state]() -> std::vector<std::string> {
    auto terminals = state.terminals();
    return terminals ? terminals->active_agent_lines() : std::vector<std::string>{};
  };
  // Attached before the set-up task starts, so that events raised during start-up have a sink.
  state.events().attach_web_view(shell::make_web_view_sink(*shell));

  // Static, because GLib keeps the pointers to these entries; the shell is filled in below, before
  // each source is added.
  static StopSignal stop_signals[] = {{nullptr, SIGINT}, {nullptr, SIGTERM}, {nullptr, SIGHUP}};
  for (auto& stop : stop_signals) {
    stop.shell = shell.get();
    g_unix_signal_add(stop.number, on_stop_signal, &stop);
  }

  application::install_application_slots(state, data_dir);
  auto hooks = application::application_startup_hooks(/*headless=*/false);
  startup::start_startup_setup_task(state, std::move(hooks),
                                    [&shell = *shell](const Result<void>& started) { on_started(shell, started); });

  const int exit_code = shell::run_shell(*shell, argc, argv);

  // The exit: window hidden, tray removed, then the graceful shutdown.
  const auto deadline = Clock::now() + kShutdownLimit;
  shell->exiting.store(true);
  state.events().detach_web_view();
  if (shell->window != nullptr) gtk_widget_hide(GTK_WIDGET(shell->window));
  shell::remove_tray(*shell);
  const bool graceful = startup::graceful_shutdown(state, kShutdownLimit / 2);
  // What is left for the runtime, with the children's grace set aside. If the graceful part took
  // 2500 ms, this is 5000 - 2500 - 1000 = 1500 ms; if it took 4000 ms or more, the value is zero
  // or less and the runtime still gets 100 ms.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) - kChildGrace;
  auto report = runtime.shutdown(std::max(left, 100ms));
  for (const auto& task : report.unfinished) log->warn("Shutdown: {} did not finish in time", task);
  if (shell->web_view != nullptr) webkit_web_view_terminate_web_process(shell->web_view);
  // Children get 1000 ms to end, then a second pass of 500 ms deals with those that remain. Both
  // follow the runtime's shutdown, when its finished tasks can start no more.
  platform::terminate_all_children(kChildGrace);
  platform::end_remaining_children(500ms);
  const bool restart = shell->restart_requested.load();
  log->flush();
  std::fflush(nullptr);
  if (restart) {
    platform::ExitWatchdog::finish_started(500ms);
    // The argument list must end in a null pointer. Should restart_program return, control falls
    // through to the ordinary exit below.
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    shell::restart_program(args.data());
  }
  if (!graceful || !report.clean()) log->warn("Shutdown was not clean");
  // GTK, the web view and threads still busy may touch what the destructors
  // would free: the process ends here, its lock and children with it.
  std::_Exit(exit_code);
}

}  // namespace quaverlin::program
