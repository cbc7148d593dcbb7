#pragma once
// The migration tool's command line: the subcommand ("scan" by default,
// "migrate", "undo", the hidden "probe-keys"), its flags and its four value
// options, and the usage text.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quaverlin::migration {

struct MigrateArgs {
  std::string subcommand = "scan";
  std::optional<std::string> project;
  std::optional<std::string> session;
  std::optional<std::filesystem::path> state;
  std::optional<std::string> convex_url;
  bool dry_run = false;
  bool resume = false;
  bool restart = false;
  bool allow_running_app = false;  // accepted and read by nothing
  bool verbose = false;
  bool push = false;
  bool include_deleted = false;
  bool app_startup_json = false;
};

// The process ends before any work: the usage text (status 0) or a
// command-line error (status 1).
struct ArgsExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// `args` are the process arguments after the program name; `env_convex_url`
// the value of QUAVERLIN_CONVEX_URL when set.
std::variant<MigrateArgs, ArgsExit> parse_migrate_args(const std::vector<std::string>& args,
                                                       std::optional<std::string> env_convex_url);

// The sync backend's production deployment the tool falls back to.
inline constexpr std::string_view kDefaultConvexUrl = "https://sync.quaverlin.app";

std::string usage_text();

}  // namespace quaverlin::migration
