// The program's life as a service manager and a user see it: the readiness
// signal, one instance per data folder, the log, the command line, and a
// shutdown that ends every child in time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "files/read_file.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "support/loopback_ports.hpp"
#include "support/temp_env.hpp"
#include "platform/proc_stat.hpp"

namespace quaverlin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A started program whose standard error is read as it comes.
class RunningProgram {
 public:
  // Starts the program headless with `env` on top of what it inherits, so the folders come from
  // the TempEnv the test created beforehand. Standard error alone is piped, as the tests here
  // judge a running program by its log lines.
  explicit RunningProgram(std::map<std::string, std::string> env = {}) {
    platform::ProcessSpec spec;
    spec.program = QUAVERLIN_PROGRAM;
    spec.args = {"--headless"};
    spec.env = std::move(env);
    auto child = platform::ChildProcess::spawn(
        spec, {.in = platform::Stdio::null(), .out = platform::Stdio::null(), .err = platform::Stdio::pipe()});
    EXPECT_TRUE(child.has_value());
    child_.emplace(std::move(*child));
  }

  // Reads standard error until `text` shows (true) or it ends.
  bool wait_for(std::string_view text) {
    // The search covers the whole of `err_`, not just the newest chunk. A line cut by a read, such
    // as "quaverlin: re" followed by "ady", is still found, and text that came in during an
    // earlier wait returns true without reading. The read blocks with no time limit of its own, so
    // a call returns when the text shows or the pipe ends.
    char buffer[4096];
    while (err_.find(text) == std::string::npos) {
      const auto n = ::read(child_->stderr_pipe().get(), buffer, sizeof buffer);
      // Zero is end of file, which comes once no process holds the write end any more. A negative
      // result is a read error. Both mean that the text will not come.
      if (n <= 0) return false;
      err_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends `signal` and gives the program up to `limit` to exit. The result is empty both when the
  // wait itself fails and when the program is still running at the limit, and in those cases the
  // rest of standard error is not read. Otherwise `err()` holds the complete output afterwards, so
  // checks for a missing line belong after this call.
  std::optional<platform::ExitStatus> stop(int signal, std::chrono::milliseconds limit) {
    child_->signal(signal);
    auto status = child_->wait_for(limit);
    if (!status || !*status) return std::nullopt;
    // This text is not expected in the log, so the loop runs on to end of file and its false
    // result is ignored.
    wait_for("\\0never");  // the rest of standard error
    return **status;
  }

  [[nodiscard]] const std::string& err() const { return err_; }

 private:
  std::optional<platform::ChildProcess> child_;
  std::string err_;
};

// Runs the program to its end and collects both streams, for cases where it exits by itself. The
// 20 second timeout keeps a program that unexpectedly stays up from hanging the test. If the run
// fails, that is recorded as a test failure and the caller gets an empty output to compare
// against.
platform::ProcessOutput run_program(std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = QUAVERLIN_PROGRAM;
  spec.args = std::move(args);
  spec.timeout = 20s;
  // Never a window from these cases, whatever display the tests run under.
  spec.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
  auto out = platform::run_process(spec);
  EXPECT_TRUE(out.has_value());
  return out ? *out : platform::ProcessOutput{};
}

// A datagram socket standing in for the service manager.
class NotifySocket {
 public:
  // Binding creates the socket file, so this object has to exist before the program that is told
  // its path in NOTIFY_SOCKET. Messages sent from then on queue up in the socket until `receive`
  // takes them.
  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the field is copied into a zeroed struct, so the path stays terminated. A
    // path that fills the field would be cut short, which is why the socket sits directly under
    // the temporary root.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // With this limit a message that never comes makes `recv` fail after 10 seconds. `receive`
    // then returns an empty string and the comparison fails instead of the test hanging.
    timeval timeout{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  std::string receive() {
    char buffer[256];
    // A datagram socket hands over one message per call, so "READY=1" and "STOPPING=1" never run
    // together even when both are already waiting.
    const auto n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::filesystem::path path_;
  platform::UniqueFd fd_;
};

// Polls for up to two seconds, because a process that was just killed may take a moment to vanish
// from the process table.
bool process_gone(pid_t pid) {
  const auto deadline = Clock::now() + 2s;
  while (Clock::now() < deadline) {
    // Signal 0 delivers nothing and just checks that the process exists. ESRCH is the one error
    // that means it is gone; EPERM, for instance, would mean that it is still there.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A zombie waiting for its new parent has ended too.
    platform::ProcStat stat;
    if (platform::read_proc_stat_of(pid, stat) && stat.state == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(HeadlessLifecycle, RunsTheOrderedStartUpSignalsReadinessAndStopsCleanly) {
  testing::TempEnv env;
  NotifySocket notify(env.root() / "notify");
  RunningProgram program({{"QUAVERLIN_LOG", "INFO"}, {"NOTIFY_SOCKET", (env.root() / "notify").string()}});
  EXPECT_EQ(notify.receive(), "READY=1");
  // Waiting for the worker loop as well as for readiness means that the signal below meets a
  // program with its background work already going.
  ASSERT_TRUE(program.wait_for("Background worker loop started")) << program.err();

  auto status = program.stop(SIGTERM, 10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << program.err();
  // The program has exited by now, but its datagram is still queued in the test's own socket.
  EXPECT_EQ(notify.receive(), "STOPPING=1");
  // The steps in their order, readiness only after the last.
  const auto& err = program.err();
  // Each search begins where the previous line was found, so a line logged too early is missed and
  // the assertion fails. If "quaverlin: ready" came before "background tasks", for example, the
  // last search would start behind it and find nothing.
  std::size_t at = 0;
  for (const char* line : {"Start-up step 1/", "data folder", "open the database", "start-up migration gate",
                           "background tasks", "App initialized successfully", "quaverlin: ready"}) {
    const auto found = err.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << err;
    at = found;
  }
}

TEST(HeadlessLifecycle, ASecondInstanceOnTheSameDataFolderRefuses) {
  testing::TempEnv env;
  RunningProgram first;
  ASSERT_TRUE(first.wait_for("quaverlin: ready")) << first.err();
  // The second start inherits the same TempEnv folders. `run_program` waits for it to exit, so the
  // refusal is complete while `first` is still running.
  auto second = run_program({"--headless"});
  EXPECT_EQ(second.exit_code, std::optional<int>(1));
  EXPECT_NE(second.stderr_text.find("Another quaverlin is already running on the data folder " +
                                    env.data_dir().string()),
            std::string::npos)
      << second.stderr_text;
  // `stop` returns a status only after the process has exited, so the third start below cannot
  // meet the first one still holding the folder.
  ASSERT_TRUE(first.stop(SIGTERM, 10s).has_value());
  // Once the first has ended, a new start takes the folder.
  RunningProgram third;
  EXPECT_TRUE(third.wait_for("quaverlin: ready")) << third.err();
  EXPECT_TRUE(third.stop(SIGTERM, 10s).has_value());
}

TEST(HeadlessLifecycle, ShutdownDuringAHungMigrationEndsTheToolAndItsChildrenInTime) {
  testing::TempEnv env;
  {
    // A session still marked pending gives the start-up gate a migration to do, which makes it run
    // the tool named in QUAVERLIN_MIGRATE_BIN.
    std::ofstream(env.home_dir() / ".migration-state.json")
        << R"({"version":1,"started_at":"t","sessions":{"s":{"shape":"pure","status":"pending"}}})";
  }
  const auto pids = env.root() / "pids";
  const auto tool = env.root() / "hung-migrate";
  {
    // The script starts a long sleep in the background, records the sleep's id (`$!`) and its own
    // (`$$`), then waits. The ids go to a .tmp file that is renamed at the end, so once `pids`
    // exists it holds both lines and the reader below cannot catch it half written.
    std::ofstream(tool) << "#!/bin/sh\nsleep 300 &\necho $! > '" << pids.string() << ".tmp'\necho $$ >> '"
                        << pids.string() << ".tmp'\nmv '" << pids.string() << ".tmp' '" << pids.string()
                        << "'\nwait\n";
  }
  ::chmod(tool.c_str(), 0755);
  RunningProgram program(std::map<std::string, std::string>{{"QUAVERLIN_MIGRATE_BIN", tool.string()}});
  ASSERT_TRUE(program.wait_for("running the migration utility")) << program.err();
  // The log line shows that the tool is being started, not that its script has got as far as the
  // rename, so the file is polled for separately.
  const auto deadline = Clock::now() + 5s;
  while (!std::filesystem::exists(pids) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::vector<pid_t> children;
  {
    std::ifstream in(pids);
    for (pid_t pid; in >> pid;) children.push_back(pid);
  }
  // One id is the shell's and the other its sleep's. Stopping here on any other count keeps the
  // loop at the end from passing over an empty or partial list.
  ASSERT_EQ(children.size(), 2u);

  // The allowed 10 seconds are longer than the 5 that are checked. A shutdown of 7 seconds would
  // still yield a status and then fail on its duration, with the log printed.
  const auto stopping = Clock::now();
  auto status = program.stop(SIGTERM, 10s);
  ASSERT_TRUE(status.has_value()) << program.err();
  EXPECT_LT(Clock::now() - stopping, 5s) << program.err();
  EXPECT_TRUE(status->success()) << program.err();
  // The sleep is a child of the script, not of the program. Ending the script alone would leave it
  // running for 300 seconds, and this check would fail.
  for (pid_t pid : children) EXPECT_TRUE(process_gone(pid)) << pid;
  // Stopping during start-up is no start-up failure.
  EXPECT_EQ(program.err().find("Failed to initialize app"), std::string::npos) << program.err();
  EXPECT_EQ(program.err().find("Start-up migration failed"), std::string::npos) << program.err();
}

TEST(HeadlessLifecycle, ABrokenSettingsFileIsLoggedWithItsNameAndKept) {
  testing::TempEnv env;
  std::filesystem::create_directories(env.settings_dir());
  // The bracket opened in this file is never closed, which makes it invalid YAML. The program must
  // still reach readiness with it.
  const auto config = env.settings_dir() / "config.yaml";
  { std::ofstream(config) << "appearance: [unclosed\n"; }
  RunningProgram program;  // no QUAVERLIN_LOG: the default log
  ASSERT_TRUE(program.wait_for("quaverlin: ready")) << program.err();
  ASSERT_TRUE(program.stop(SIGTERM, 10s).has_value());

  // The same sentence is looked for on standard error and in the log file, since the default log
  // has to reach both.
  const std::string said = "Settings file " + config.string() + " does not read";
  EXPECT_NE(program.err().find(said), std::string::npos) << program.err();
  const auto log = files::read_file(env.data_dir() / "logs" / "quaverlin.log");
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find(said), std::string::npos) << *log;
  // Info lines stay out of the default log.
  EXPECT_EQ(log->find("App initialized successfully"), std::string::npos) << *log;
  // Shutdown has finished by now, so this also catches a settings file rewritten on exit. A file
  // that is gone or unreadable becomes "" and fails the comparison too.
  EXPECT_EQ(files::read_file(config).value_or(""), "appearance: [unclosed\n");
}

TEST(HeadlessLifecycle, LogLevelsInAnyCaseAndUnknownOnesAreSaid) {
  testing::TempEnv env;
  {
    // The mixed case has to work as the debug level itself, which the debug line looked for below
    // shows. Falling back to a quieter default would not produce it.
    RunningProgram program(std::map<std::string, std::string>{{"QUAVERLIN_LOG", "DeBuG"}});
    ASSERT_TRUE(program.wait_for("quaverlin: ready")) << program.err();
    ASSERT_TRUE(program.stop(SIGTERM, 10s).has_value());
    EXPECT_NE(program.err().find(" debug [quaverlin_lib"), std::string::npos) << program.err();
  }
  // An unknown level must not prevent the start: the program becomes ready, stops normally and
  // names the rejected value in its log.
  RunningProgram program(std::map<std::string, std::string>{{"QUAVERLIN_LOG", "loud"}});
  ASSERT_TRUE(program.wait_for("quaverlin: ready")) << program.err();
  ASSERT_TRUE(program.stop(SIGTERM, 10s).has_value());
  EXPECT_NE(program.err().find("unknown QUAVERLIN_LOG level 'loud'"), std::string::npos) << program.err();
}

// One command line with the exit code and texts it should give. The two text fields treat ""
// differently: on standard output it demands silence, while on standard error it demands nothing,
// because a search for an empty string always succeeds.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  const char* on_stdout;  // text expected on standard output ("" when it must stay empty)
  const char* on_stderr;
};

// GoogleTest finds this overload by argument type and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, AnswersOnTheRightStream) {
  testing::TempEnv env;
  auto out = run_program(GetParam().args);
  EXPECT_EQ(out.exit_code, std::optional<int>(GetParam().exit_code));
  if (std::string_view(GetParam().on_stdout).empty()) {
    EXPECT_EQ(out.stdout_text, "");
  } else {
    EXPECT_NE(out.stdout_text.find(GetParam().on_stdout), std::string::npos) << out.stdout_text;
  }
  EXPECT_NE(out.stderr_text.find(GetParam().on_stderr), std::string::npos) << out.stderr_text;
}

// Every QUAVERLIN_ variable the program reads is explained by --help.
TEST(CommandLineHelp, NamesEveryVariableTheProgramReads) {
  testing::TempEnv env;
  const auto help = run_program({"--help"}).stdout_text;
  // Matches a variable name written as a literal first argument to one of these four functions. In
  // `getenv("QUAVERLIN_LOG")` the second group is QUAVERLIN_LOG. A name passed through a constant
  // or read by another helper is not seen, so a new reading function has to be added to this list.
  const std::regex read(R"re((getenv|unicode_env|endpoint|setting)\("(QUAVERLIN_[A-Z_]+)")re");
  const char* source = std::getenv("QUAVERLIN_TEST_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(source) / "src")) {
    const auto path = entry.path();
    // The helper programs under bin/ have their own command lines.
    if (path.extension() != ".cpp" || (path.string().find("/src/bin/") != std::string::npos &&
                                       path.string().find("/src/bin/quaverlin/") == std::string::npos)) {
      continue;
    }
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), read), end; it != end; ++it) names.insert((*it)[2]);
  }
  // Without a minimum, a wrong source folder or a pattern that no longer matches would leave the
  // set empty, and the loop below would pass without checking anything.
  EXPECT_GT(names.size(), 10U);
  for (const auto& name : names) EXPECT_NE(help.find(name), std::string::npos) << name;
}

// The exit codes separate a command line that is not understood (2) from a start that fails (1).
// NoDisplay passes no arguments and relies on `run_program` removing both display variables.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(CommandLineCase{"Version", {"--version"}, 0, "quaverlin 0.", ""},
                      CommandLineCase{"HelpListsVariables", {"--help"}, 0, "QUAVERLIN_DATA_DIR", ""},
                      CommandLineCase{"HelpListsLogLevels", {"--help"}, 0, "QUAVERLIN_LOG", ""},
                      CommandLineCase{"HelpNamesTheLogFile", {"--help"}, 0, "logs/quaverlin.log", ""},
                      CommandLineCase{"UnknownArgument", {"--bogus"}, 2, "", "unknown argument '--bogus'"},
                      CommandLineCase{"NoDisplay", {}, 1, "", "cannot open a display (is DISPLAY set?); run it with --headless instead"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quaverlin


namespace quaverlin {
namespace {


// Tries one TCP connection to 127.0.0.1. With no listener the kernel refuses it at once, so the
// same helper shows both that the server is up and, later, that it is gone. The descriptor closes
// on return.
bool accepts_connections(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TEST(HeadlessLifecycle, TheWebRemoteServesWhileAFailedMigrationHoldsStartUp) {
  testing::TempEnv env;
  const auto port = testing::free_port();
  std::filesystem::create_directories(env.settings_dir());
  {
    std::ofstream(env.settings_dir() / "config.yaml")
        << "web_remote:\n  enabled: true\n  port: " << port << "\n  username: admin\n  password: secret\n";
    std::ofstream(env.home_dir() / ".migration-state.json")
        << R"({"version":1,"started_at":"t","sessions":{"s":{"shape":"pure","status":"pending"}}})";
  }
  // The tool's standard error line has to come back inside the program's own failure message,
  // which is the text waited for below.
  const auto tool = env.root() / "failing-migrate";
  {
    std::ofstream(tool) << "#!/bin/sh\necho 'no remote for the legacy session' >&2\nexit 3\n";
  }
  ::chmod(tool.c_str(), 0755);
  RunningProgram program(
      std::map<std::string, std::string>{{"QUAVERLIN_LOG", "info"}, {"QUAVERLIN_MIGRATE_BIN", tool.string()}});
  ASSERT_TRUE(program.wait_for("Start-up migration failed: Internal error: no remote for the legacy session"))
      << program.err();
  // No further reading happens here, so the server's line must already have arrived by the time
  // the failure was read. The server therefore does not wait for the migration to succeed.
  EXPECT_NE(program.err().find("Web remote server auto-started on port " + std::to_string(port)), std::string::npos)
      << program.err();
  EXPECT_TRUE(accepts_connections(port));
  // A failed migration keeps the program alive but not ready, so a service manager would still see
  // it as starting.
  EXPECT_EQ(program.err().find("quaverlin: ready"), std::string::npos);

  auto status = program.stop(SIGTERM, 10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << program.err();
  // The process has exited, so its listening socket must be closed and the connection refused.
  EXPECT_FALSE(accepts_connections(port));
}

}  // namespace
}  // namespace quaverlin
