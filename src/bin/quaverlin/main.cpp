// The desktop program: the window with the front end, or, with --headless, it runs headless: the ordered
// start-up, the readiness signal, the background workers, then it serves
// until SIGINT, SIGTERM or SIGHUP and shuts down gracefully.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "application/application_wiring.hpp"
#include "application/command_table.hpp"
#include "program_base.hpp"
#include "desktop.hpp"
#include "app/version.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "platform/memory_return.hpp"
#include "platform/open_file_limit.hpp"
#include "platform/process_group.hpp"
#include "platform/program_path.hpp"
#include "runtime/runtime.hpp"
#include "startup/certificate_environment.hpp"
#include "startup/instance_lock.hpp"
#include "startup/program_log.hpp"
#include "startup/readiness_notify.hpp"
#include "startup/shutdown.hpp"
#include "startup/startup_task.hpp"
#include "startup/stop_signal_forwarding.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The whole shutdown, from the signal to the exit, stays within 5 seconds.
constexpr auto kShutdownLimit = 5000ms;
constexpr auto kChildGrace = 1000ms;

std::string folder_or_error(const quaverlin::Result<std::filesystem::path>& folder) {
  return folder ? folder->string() : "(unknown: " + folder.error().display() + ")";
}

void print_help() {
  using namespace quaverlin;
  const auto data_dir = paths::resolve_data_dir();
  const auto settings_dir = paths::settings_dir();
  const std::string settings_file =
      settings_dir ? (*settings_dir / "config.yaml").string() : folder_or_error(settings_dir);
  std::printf(
      "Usage: quaverlin [quaverlin://LINK]\n"
      "       quaverlin --headless\n"
      "       quaverlin --version | --help\n"
      "\n"
      "A desktop workspace for software development with AI coding agents.\n"
      "\n"
      "Options:\n"
      "  (none)       open the desktop window; a second start hands its link to the running one\n"
      "  --headless   run without a window: start up, serve, and stop on SIGINT, SIGTERM or SIGHUP\n"
      "  --version    print the version and exit\n"
      "  --help       show this text\n"
      "\n"
      "Environment:\n"
      "  QUAVERLIN_HOME           home folder (repositories, worktrees, shims); default ~/.quaverlin\n"
      "  QUAVERLIN_DATA_DIR       data folder (database, log, lock); default $XDG_DATA_HOME/com.quaverlin.desktop\n"
      "  XDG_CONFIG_HOME          the settings live in $XDG_CONFIG_HOME/quaverlin/config.yaml\n"
      "  QUAVERLIN_LOG            log level on standard error: trace, debug, info, warn, error or off (any case)\n"
      "  QUAVERLIN_MIGRATE_BIN    the start-up migration tool; default quaverlin-migrate beside this program\n"
      "  QUAVERLIN_FRONTEND_DIR   front-end development: serve the window's files from this folder\n"
      "  QUAVERLIN_ANALYTICS_URL  error reports endpoint, with QUAVERLIN_ANALYTICS_KEY; overrides the app settings\n"
      "                          analytics_url and analytics_key (no key: nothing is sent)\n"
      "  QUAVERLIN_ACCOUNT_SERVICE_URL  https origin that renews OAuth accounts' tokens; overrides the app setting\n"
      "                          account_service_url (default https://connect.quaverlin.dev)\n"
      "  QUAVERLIN_SHARE_RELAY_URL  the relay live session shares go through; default the product's relay\n"
      "  QUAVERLIN_ATLASSIAN_API_URL, QUAVERLIN_LINEAR_API_URL, QUAVERLIN_TRELLO_API_URL\n"
      "                           other https origins of the Atlassian, Linear and Trello APIs\n"
      "  SSL_CERT_FILE            certificate bundle that outside HTTPS requests trust\n"
      "  QUAVERLIN_MCP_PORT       loopback port of the agents' MCP server (0: any free port); default 45007\n"
      "  QUAVERLIN_DNS_PORT       loopback port of the local domains' DNS server (0: any free port); default 10053\n"
      "  QUAVERLIN_PROXY_PORT     the one port of the local domains' proxy (0: any free port); default 443,\n"
      "                           else 8443 where 443 cannot be bound\n"
      "  QUAVERLIN_DISABLE_PORT_REAP  set: never stop a leftover instance that holds the MCP port\n"
      "  QUAVERLIN_SANDBOX_BIN    the sandbox launcher; default quaverlin_sandbox beside this program\n"
      "  QUAVERLIN_GIT_SHIM_DIR   folder of the git shim put first on the agents' PATH; default <home>/shims\n"
      "  QUAVERLIN_SKILLS_TOOL_DIR  folder of the skills installer (npx skills) the skills tool runs\n"
      "  QUAVERLIN_SKILLS_REGISTRY_URL, QUAVERLIN_MCP_CATALOGUE_URL, QUAVERLIN_GITHUB_RAW_URL,\n"
      "  QUAVERLIN_NPM_REGISTRY_URL, QUAVERLIN_PYPI_URL, QUAVERLIN_MAVEN_SEARCH_URL, QUAVERLIN_NUGET_URL,\n"
      "  QUAVERLIN_RUBYGEMS_URL   other addresses for the skill, MCP server and package registries\n"
      "  QUAVERLIN_SHARE_RELAY_URL  wss address of the session-sharing relay (path /ws)\n"
      "  QUAVERLIN_CONVEX_URL     https address of the sync backend's deployment\n"
      "  NOTIFY_SOCKET            service-manager socket: READY=1 once start-up is ready\n"
      "\n"
      "Folders now:\n"
      "  home folder   %s\n"
      "  data folder   %s\n"
      "  log file      %s\n"
      "  settings      %s\n",
      paths::quaverlin_home_dir().c_str(), folder_or_error(data_dir).c_str(),
      data_dir ? startup::ProgramLog::file_in(*data_dir).c_str() : "(in the data folder)",
      settings_file.c_str());
}

int usage_error(std::string_view message) {
  std::fprintf(stderr, "quaverlin: %.*s\nTry 'quaverlin --help' for more information.\n",
               static_cast<int>(message.size()), message.data());
  return 2;
}

// The stop signals are blocked in every thread (threads inherit the mask),
// so the main thread alone takes them, through sigtimedwait.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// What the start-up task reports to the main thread.
struct StartupOutcome {
  std::mutex mutex;
  std::optional<std::string> failure;
  bool done = false;
  std::string front_end_url;
};

// Where the headless program leaves a password it drew when standard error
// is no terminal, in the data folder.
constexpr const char* kPasswordFileName = "web-remote-password";

// Writes `password` to a new file of the data folder that only the user may
// read, never through a link; one an earlier run left (its password is no
// longer the one in force) is replaced. The file, or why it could not be
// written.
std::optional<std::filesystem::path> write_password_file(const std::filesystem::path& data_dir,
                                                         const std::string& password, std::string& failure) {
  const auto file = data_dir / kPasswordFileName;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(file.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST && ::unlink(file.c_str()) == 0) fd = ::open(file.c_str(), kFlags, 0600);
  if (fd < 0) {
    failure = std::strerror(errno);
    return std::nullopt;
  }
  const std::string text = password + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  failure = written ? "" : std::strerror(errno);
  ::close(fd);
  if (!written) {
    ::unlink(file.c_str());
    return std::nullopt;
  }
  return file;
}

// Tells the person at the terminal how to reach the headless program. A
// password drawn in this run is shown here and nowhere else: the log never
// carries it and the settings file keeps it sealed. When standard error is
// no terminal (a service manager's journal, a log file), it goes to a file
// of the data folder that only the user may read, and standard error names
// that file instead.
void print_access(const quaverlin::application::HeadlessAccess& access, const std::filesystem::path& data_dir) {
  if (access.url.empty()) {
    std::fprintf(stderr, "quaverlin: no web remote runs: %s\n", access.failure.c_str());
    return;
  }
  if (access.other_machines) {
    std::fprintf(stderr,
                 "quaverlin: open %s in a browser on this machine (other machines: https on the same port)\n",
                 access.url.c_str());
  } else {
    std::fprintf(stderr, "quaverlin: open %s in a browser on this machine\n", access.url.c_str());
  }
  if (!access.new_password) {
    std::fprintf(stderr,
                 "quaverlin: sign in as \"%s\" with the web remote password of the settings (remove the web_remote "
                 "section of config.yaml to draw new ones)\n",
                 access.username.c_str());
    return;
  }
  const char* kept =
      access.this_run_only ? "it holds for this run only" : "config.yaml keeps it sealed under web_remote";
  if (::isatty(STDERR_FILENO) == 1) {
    std::fprintf(stderr, "quaverlin: sign in as \"%s\" with the password \"%s\" (shown this once; %s)\n",
                 access.username.c_str(), access.new_password->c_str(), kept);
    return;
  }
  std::string failure;
  if (const auto file = write_password_file(data_dir, *access.new_password, failure)) {
    std::fprintf(stderr,
                 "quaverlin: sign in as \"%s\" with the password written to %s (readable by you alone; %s)\n",
                 access.username.c_str(), file->c_str(), kept);
  } else {
    std::fprintf(stderr,
                 "quaverlin: sign in as \"%s\" with the password drawn in this run, which standard error does not "
                 "show as it is no terminal, and which could not be written to %s: %s (remove the web_remote "
                 "section of config.yaml to draw new ones)\n",
                 access.username.c_str(), (data_dir / kPasswordFileName).c_str(), failure.c_str());
  }
}

int run_headless() {
  using namespace quaverlin;
  // Before any thread exists: it changes the process environment.
  startup::prepare_certificate_environment();
  const sigset_t stop_signals = block_stop_signals();
  startup::forward_stop_signals_to_this_thread();

  auto base = program::open_program_base(/*headless=*/true);
  if (!base) return 1;
  const auto& data_dir = base->data_dir;
  auto log = logging::logger("quaverlin_lib");
  runtime::Runtime runtime(program::program_runtime_options());
  app::AppState state(runtime);

  state.publish_command_table(application::application_command_table());
  application::install_application_slots(state, data_dir);
  auto outcome = std::make_shared<StartupOutcome>();
  auto announce = [outcome, data_dir](const application::HeadlessAccess& access) {
    print_access(access, data_dir);
    std::lock_guard guard(outcome->mutex);
    outcome->front_end_url = access.url;
  };
  auto hooks = application::application_startup_hooks(/*headless=*/true, announce);

  startup::start_startup_setup_task(state, std::move(hooks), [outcome](const Result<void>& started) {
    std::lock_guard guard(outcome->mutex);
    outcome->done = true;
    if (!started) outcome->failure = started.error().display();
  });

  int exit_code = 0;
  bool announced = false;
  for (;;) {
    // Short waits while start-up runs, so readiness is announced at once; then idle.
    timespec tick{announced ? 1 : 0, announced ? 0 : 20'000'000};
    const int signal = sigtimedwait(&stop_signals, nullptr, &tick);
    if (signal > 0) {
      log->warn("Received {}, shutting down", strsignal(signal));
      break;
    }
    std::lock_guard guard(outcome->mutex);
    if (!outcome->done || announced) continue;
    if (outcome->failure) {
      std::fprintf(stderr, "quaverlin: App init failed: %s\n", outcome->failure->c_str());
      exit_code = 1;
      break;
    }
    announced = true;
    std::fprintf(stderr, "quaverlin: ready; running headless (data folder %s)%s%s; stop with Ctrl-C\n",
                 data_dir.c_str(), outcome->front_end_url.empty() ? "" : "; open ", outcome->front_end_url.c_str());
    startup::notify_service_manager("READY=1");
  }

  const auto deadline = Clock::now() + kShutdownLimit;
  startup::notify_service_manager("STOPPING=1");
  const bool graceful = startup::graceful_shutdown(state, kShutdownLimit / 2);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) - kChildGrace;
  auto report = runtime.shutdown(std::max(left, 100ms));
  for (const auto& task : report.unfinished) log->warn("Shutdown: {} did not finish in time", task);
  platform::terminate_all_children(kChildGrace);
  if (!graceful || !report.clean()) {
    // Threads still busy may touch the state; end without running destructors under them.
    log->flush();
    std::fflush(nullptr);
    std::_Exit(exit_code);
  }
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  // Before an update or a package upgrade can put a new file in its place.
  quaverlin::platform::record_program_path(argc > 0 ? argv[0] : nullptr);
  // Before any thread starts: bounded arenas, large blocks straight from the system.
  quaverlin::platform::configure_memory_return();
  // Clients, ptys and pipes each hold a descriptor: take all the system allows.
  quaverlin::platform::raise_open_file_limit();
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--help" || arg == "-h") {
      print_help();
      return 0;
    } else if (arg == "--version" || arg == "-V") {
      std::printf("quaverlin %.*s\n", static_cast<int>(quaverlin::app::kAppVersion.size()),
                  quaverlin::app::kAppVersion.data());
      return 0;
    } else if (arg.starts_with("quaverlin://")) {
      // Deep links are handled once the desktop shell exists; headless ignores them.
    } else {
      return usage_error("unknown argument '" + std::string(arg) + "'");
    }
  }
  if (!headless) return quaverlin::program::run_desktop(argc, argv);
  return run_headless();
}
