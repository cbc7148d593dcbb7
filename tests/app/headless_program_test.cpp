// The program itself: `quaverlin --headless` started as a real child process
// in fresh folders, stopped with a signal.

#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <sstream>
#include <vector>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>

#include "files/read_file.hpp"
#include "platform/process.hpp"
#include "platform/child_process.hpp"
#include "support/temp_env.hpp"

namespace quaverlin {
namespace {

using namespace std::chrono_literals;

// Every schema statement, in a stable order: equal texts mean an equal shape.
std::string schema_text(const std::filesystem::path& db_file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string text;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT type, name, coalesce(sql, '') FROM sqlite_master ORDER BY type, name", -1, &stmt,
                     nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int column = 0; column < 3; ++column) {
      text += reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      text += '\n';
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return text;
}

struct HeadlessRun {
  platform::ExitStatus status;
  std::string stderr_text;
};

// Starts the program, waits until it says it is running, then stops it with `signal`.
// The folders come from the caller's TempEnv, which the child inherits. A
// `launcher` (a program that execs the rest of its command line) starts it
// when given; `on_ready` sees the running program's process id.
HeadlessRun run_until_ready_then(int signal, std::map<std::string, std::string> env = {{"QUAVERLIN_LOG", "info"}},
                                 std::vector<std::string> launcher = {},
                                 const std::function<void(pid_t)>& on_ready = {}) {
  platform::ProcessSpec spec;
  if (launcher.empty()) {
    spec.program = QUAVERLIN_PROGRAM;
  } else {
    spec.program = launcher.front();
    spec.args.assign(launcher.begin() + 1, launcher.end());
    spec.args.push_back(QUAVERLIN_PROGRAM);
  }
  spec.args.push_back("--headless");
  spec.env = std::move(env);
  auto child = platform::ChildProcess::spawn(spec, {.in = platform::Stdio::null(),
                                                     .out = platform::Stdio::null(),
                                                     .err = platform::Stdio::pipe()});
  EXPECT_TRUE(child.has_value());
  std::string err;
  char buffer[4096];
  const int fd = child->stderr_pipe().get();
  while (err.find("running headless") == std::string::npos) {
    const auto n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    err.append(buffer, static_cast<std::size_t>(n));
  }
  if (on_ready) on_ready(child->pid());
  child->signal(signal);
  auto status = child->wait_for(20s);
  EXPECT_TRUE(status.has_value() && status->has_value()) << err;
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<std::size_t>(n));
  return {status && *status ? **status : platform::ExitStatus{}, err};
}

TEST(HeadlessProgram, StartsInFreshFoldersAndStopsCleanlyOnEitherSignal) {
  testing::TempEnv env;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    auto run = run_until_ready_then(signal);
    EXPECT_TRUE(run.status.success()) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find("App initialized successfully"), std::string::npos) << run.stderr_text;
  }
  EXPECT_TRUE(std::filesystem::exists(env.data_dir() / "quaverlin.db"));
  EXPECT_TRUE(std::filesystem::exists(env.settings_dir() / "config.yaml"));
}

TEST(HeadlessProgram, SecondStartChangesNeitherSchemaNorSettings) {
  testing::TempEnv env;
  run_until_ready_then(SIGTERM);
  const auto schema = schema_text(env.data_dir() / "quaverlin.db");
  const auto settings = files::read_file(env.settings_dir() / "config.yaml");
  ASSERT_TRUE(settings.has_value());

  auto second = run_until_ready_then(SIGTERM);
  EXPECT_TRUE(second.status.success()) << second.stderr_text;
  EXPECT_EQ(schema_text(env.data_dir() / "quaverlin.db"), schema);
  EXPECT_EQ(files::read_file(env.settings_dir() / "config.yaml"), settings);
}

// Every client socket, pty and pipe takes a descriptor: started with a small
// soft limit, the program takes all that the hard limit allows.
TEST(HeadlessProgram, RaisesItsDescriptorLimitToTheHardLimit) {
  testing::TempEnv env;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(limit.rlim_max, 256U);
  const std::string hard = limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
  std::string limits;
  auto run = run_until_ready_then(SIGTERM, {{"QUAVERLIN_LOG", "info"}}, {"prlimit", "--nofile=256:" + hard},
                                  [&](pid_t pid) {
                                    std::ifstream file("/proc/" + std::to_string(pid) + "/limits");
                                    limits.assign(std::istreambuf_iterator<char>(file), {});
                                  });
  EXPECT_TRUE(run.status.success()) << run.stderr_text;
  const auto at = limits.find("Max open files");
  ASSERT_NE(at, std::string::npos) << limits;
  std::istringstream line(limits.substr(at + std::string_view("Max open files").size()));
  std::string soft, hard_seen;
  line >> soft >> hard_seen;
  EXPECT_EQ(soft, hard_seen);
  EXPECT_EQ(hard_seen, hard);
}

TEST(HeadlessProgram, FailsStartUpWhenTheDataFolderCannotBeCreated) {
  testing::TempEnv env;
  // A file where the data folder should be.
  std::filesystem::remove_all(env.data_dir());
  { std::ofstream(env.data_dir()) << "not a folder"; }
  platform::ProcessSpec spec;
  spec.program = QUAVERLIN_PROGRAM;
  spec.args = {"--headless"};
  auto out = platform::run_process(spec);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, std::optional<int>(1));
  EXPECT_NE(out->stderr_text.find("App init failed: "), std::string::npos) << out->stderr_text;
}

TEST(HeadlessProgram, RefusesUnknownArguments) {
  platform::ProcessSpec spec;
  spec.program = QUAVERLIN_PROGRAM;
  spec.args = {"--bogus"};
  auto out = platform::run_process(spec);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, std::optional<int>(2));
}

}  // namespace
}  // namespace quaverlin
