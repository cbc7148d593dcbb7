/*
 * Finds the migration program, runs it as a child process and turns its output into events, a
 * failure tally and an error text. run_migration_tool reads standard output on the calling thread,
 * where a line is parsed, tallied and then passed to the caller's callback, while a second thread
 * collects standard error. The two threads write different members of one MigrationToolRun, and
 * they are joined before it is returned. migration_run_failure then judges the finished run, so a
 * caller needs both steps: a run that returns a value can still stand for a failure.
 */
#include "startup_migration/migration_tool.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "json/value.hpp"
#include "logging/logger.hpp"
#include "platform/child_process.hpp"
#include "platform/program_path.hpp"

namespace quaverlin::startup_migration {
namespace {

// A progress line is a small JSON object; a line beyond this is not one and
// is dropped rather than held.
constexpr std::size_t kMaxLineBytes = 1 << 20;
// The failure message keeps the start of a tool's standard error; the rest
// is read and dropped, so a tool that writes without end holds no memory.
constexpr std::size_t kMaxStderrBytes = 64 * 1024;

// The result is a view into `text` and lives no longer than it. For "  a b\r" the first kept index
// is 2 and the last 4, so 3 characters remain: "a b".
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Reads `fd` to its end (or a read error), handing over each line without
// its line feed and a carriage return before it.
void for_each_line(int fd, const std::function<void(std::string_view)>& on_line) {
  std::string line;
  bool overlong = false;
  std::array<char, 8192> buffer{};
  for (;;) {
    const auto n = ::read(fd, buffer.data(), buffer.size());
    // A signal that interrupts the read is no end of input; without the retry the rest of the
    // output would be lost.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      const char c = buffer[i];
      if (c != '\n') {
        // Bytes past the limit are still consumed, which keeps the pipe moving, but they mark the
        // whole line as dropped. A line of exactly 1048576 bytes is kept; a carriage return at its
        // end counts towards the limit.
        if (line.size() < kMaxLineBytes) line.push_back(c);
        else overlong = true;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!overlong) on_line(line);
      line.clear();
      overlong = false;
    }
  }
  // A last line without a line feed still counts, as when the tool ends in the middle of its
  // output.
  if (!line.empty() && !overlong) {
    if (line.back() == '\r') line.pop_back();
    on_line(line);
  }
}

bool names_regular_file(const std::filesystem::path& path) {
  // The error code overload makes a missing or unreachable path answer false instead of throwing.
  // Symbolic links are followed, so a link to a regular file passes.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

void tally_migration_failure(FailureTally& tally, const StartupMigrationEvent& event) {
  if (event.event != "session_finished") return;
  const json::Value* status = event.payload.find("status");
  if (status == nullptr || !status->is_string()) return;
  const json::Value* mirror = event.payload.find("mirrorOnly");
  // A mirrorOnly that is absent or not a boolean reads as false, so such a "deferred" session is
  // counted. Two "failed" sessions and one mirror-only "deferred" leave the tally at {"failed":
  // 2}.
  const bool mirror_only = mirror != nullptr && mirror->is_bool() && mirror->as_bool();
  const std::string& text = status->as_string();
  const bool counts = text == "failed" || text == "not-implemented" || (text == "deferred" && !mirror_only);
  if (counts) ++tally[text];
}

std::optional<StartupMigrationEvent> read_migration_event_line(std::string_view line) {
  const auto trimmed = trim(line);
  if (trimmed.empty()) return std::nullopt;
  auto event = records::from_json<StartupMigrationEvent>(trimmed);
  if (!event) {
    // Other text on standard output does not fail the run; it goes to the debug log and is
    // skipped.
    logging::logger("quaverlin_lib::commands::startup_migration")->debug("startup migration stdout: {}", trimmed);
    return std::nullopt;
  }
  return std::move(*event);
}

std::optional<std::filesystem::path> locate_migration_tool_in(const char* env_value,
                                                              const std::filesystem::path& program_dir) {
  // A blank value, or one that names no regular file, falls through to the search below. Trimming
  // only decides whether the value is blank; the path is used as given.
  if (env_value != nullptr && !trim(env_value).empty() && names_regular_file(env_value)) {
    return std::filesystem::path(env_value);
  }
  // With an empty folder the candidates would become relative names, looked up in the working
  // directory.
  if (program_dir.empty()) return std::nullopt;
  constexpr std::string_view kTriple = "x86_64-unknown-linux-gnu";
  // Order is precedence: the plain names come before those with the platform suffix, and the
  // program's own folder before "binaries".
  const std::array<std::filesystem::path, 6> candidates = {
      program_dir / "quaverlin-migrate",
      program_dir / "quaverlin_migrate",
      program_dir / fmt::format("quaverlin-migrate-{}", kTriple),
      program_dir / fmt::format("quaverlin_migrate-{}", kTriple),
      program_dir / "binaries" / fmt::format("quaverlin-migrate-{}", kTriple),
      program_dir / "binaries" / fmt::format("quaverlin_migrate-{}", kTriple),
  };
  for (const auto& candidate : candidates) {
    if (names_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> locate_migration_tool() {
  // When the program's path is unknown the folder stays empty, which leaves the environment
  // variable as the one way to find the tool.
  const auto program = platform::program_path();
  return locate_migration_tool_in(std::getenv("QUAVERLIN_MIGRATE_BIN"),
                                  program ? program->parent_path() : std::filesystem::path());
}

Result<MigrationToolRun> run_migration_tool(const std::filesystem::path& tool, const std::filesystem::path& data_dir,
                                            const std::function<void(const StartupMigrationEvent&)>& on_event,
                                            std::stop_token stop) {
  platform::ProcessSpec spec;
  spec.program = tool.string();
  spec.args = {"--app-startup-json", "--push"};
  spec.env["QUAVERLIN_DATA_DIR"] = data_dir.string();
  auto child = platform::ChildProcess::spawn(
      spec, {.in = platform::Stdio::inherit(), .out = platform::Stdio::pipe(), .err = platform::Stdio::pipe()});
  if (!child) return fail(AppError::internal("Failed to start migration utility: " + child.error().text()));

  // Declared after `child`, so it is destroyed first, and its destructor waits for a callback
  // running on another thread; the captured reference therefore stays valid. If a stop was
  // requested already, the signal is sent right here.
  std::stop_callback stop_tool(stop, [&child] { child->signal(SIGTERM); });
  MigrationToolRun run;
  // Both pipes are drained at once, so the tool never stalls on a full pipe.
  std::thread collect_stderr([&run, fd = child->stderr_pipe().get()] {
    std::string text;
    for_each_line(fd, [&](std::string_view line) {
      if (trim(line).empty() || text.size() >= kMaxStderrBytes) return;
      if (!text.empty()) text.push_back('\n');
      // The line feed counts towards the limit. With 65530 bytes held it makes 65531, and at most
      // 5 bytes of the line follow, which ends the text at 65536.
      text.append(line.substr(0, kMaxStderrBytes - std::min(text.size(), kMaxStderrBytes)));
    });
    run.stderr_text = std::move(text);
  });
  for_each_line(child->stdout_pipe().get(), [&](std::string_view line) {
    auto event = read_migration_event_line(line);
    if (!event) return;
    tally_migration_failure(run.tally, *event);
    on_event(*event);
  });
  // Must come before the returns below: the thread still writes into `run`, and destroying a
  // thread that was not joined ends the program.
  collect_stderr.join();
  auto status = child->wait();
  if (!status) return fail(AppError::internal("Migration utility wait failed: " + status.error().text()));
  run.status = *status;
  return run;
}

std::optional<std::string> migration_run_failure(const MigrationToolRun& run) {
  if (!run.status.success()) {
    // A failed exit takes precedence over the tally, and the tool's own words over its exit code.
    if (!trim(run.stderr_text).empty()) return run.stderr_text;
    if (run.status.code) {
      // Codes are shown unsigned, in hexadecimal when the top bit is set: -1 reads as 0xffffffff,
      // 2 as plain 2.
      const auto code = static_cast<std::uint32_t>(*run.status.code);
      return (code & 0x80000000u) != 0 ? fmt::format("Migration utility exited with status exit code: {:#x}", code)
                                       : fmt::format("Migration utility exited with status exit code: {}", code);
    }
    return "Migration utility exited with status " + run.status.describe();
  }
  if (run.tally.empty()) return std::nullopt;
  std::string text = "Some sessions could not be imported: ";
  bool first = true;
  // A tally of one "deferred" and two "failed" gives "Some sessions could not be imported: 1
  // deferred, 2 failed".
  for (const auto& [status, count] : run.tally) {
    if (!first) text += ", ";
    first = false;
    text += fmt::format("{} {}", count, status);
  }
  return text;
}

}  // namespace quaverlin::startup_migration
