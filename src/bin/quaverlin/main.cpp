// The desktop program. Without a display it runs headless: the full start-up,
// then it serves until SIGINT or SIGTERM and shuts down gracefully.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/startup.hpp"
#include "logging/logger.hpp"
#include "platform/process_group.hpp"
#include "runtime/runtime.hpp"

namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(5);
constexpr auto kChildGrace = std::chrono::seconds(2);

void print_usage() {
  std::fputs(
      "Usage: quaverlin --headless\n"
      "  --headless   run without a window until SIGINT or SIGTERM\n"
      "  --help       show this text\n",
      stdout);
}

// Blocks SIGINT and SIGTERM in every thread (threads inherit the mask), so
// that the main thread alone receives them through sigwait.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int run_headless() {
  using namespace quaverlin;
  auto log = logging::logger("quaverlin_lib");
  const sigset_t stop_signals = block_stop_signals();

  // The Linux form of the application's job object: orphaned descendants are
  // re-parented to us, so shutdown can end them.
  if (auto subreaper = platform::make_child_subreaper(); !subreaper) {
    log->warn("Failed to become the child subreaper: {}", subreaper.error().display());
  }

  runtime::RuntimeOptions options;
  options.on_task_failure = [log](std::string_view task, std::string_view what) {
    log->error("Task {} failed: {}", task, what);
  };
  runtime::Runtime runtime(options);
  app::AppState state(runtime);

  int exit_code = 0;
  if (auto started = app::initialize_app_state(state); !started) {
    log->error("Failed to initialize app: {}", started.error().display());
    std::fprintf(stderr, "quaverlin: App init failed: %s\n", started.error().display().c_str());
    exit_code = 1;
  } else {
    std::fprintf(stderr, "quaverlin: running headless (data folder %s); stop with Ctrl-C\n",
                 state.data_dir().c_str());
    int signal = 0;
    sigwait(&stop_signals, &signal);
    log->info("Received {}, shutting down", strsignal(signal));
  }

  auto report = runtime.shutdown(kShutdownDeadline);
  if (!report.clean()) {
    log->warn("Graceful shutdown timed out; force-exiting ({} tasks unfinished)", report.unfinished.size());
  }
  platform::terminate_all_children(kChildGrace);
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--help" || arg == "-h") {
      print_usage();
      return 0;
    } else if (arg.starts_with("quaverlin://")) {
      // Deep links are handled once the desktop shell exists; headless ignores them.
    } else {
      std::fprintf(stderr, "quaverlin: unknown argument '%s'\n", argv[i]);
      print_usage();
      return 2;
    }
  }
  if (!headless) {
    std::fputs("quaverlin: this build has no desktop window yet; run with --headless\n", stderr);
    return 2;
  }
  return run_headless();
}
