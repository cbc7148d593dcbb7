#include "migration/args.hpp"

#include <array>
#include <string_view>

namespace quaverlin::migration {
namespace {

bool take_value(std::string_view arg, std::string_view prefix, std::string& out) {
  if (!arg.starts_with(prefix)) return false;
  out = std::string(arg.substr(prefix.size()));
  return true;
}

}  // namespace

std::string usage_text() {
  const std::array<std::string_view, 42> lines = {
      "quaverlin-migrate - offline git-substrate migration utility",
      "",
      "USAGE:",
      "    quaverlin-migrate [SUBCOMMAND] [OPTIONS]",
      "",
      "SUBCOMMANDS:",
      "    scan       Classify every session by migration shape and record the plan",
      "               in the state file; nothing else is written. (default)",
      "    migrate    Perform the migration (scanning first when no scan was made).",
      "               Idempotent + resumable; works offline, deferring what needs",
      "               the network.",
      "    undo       Roll back what the migration made: its refs, worktrees and",
      "               copies; sessions made since are kept.",
      "",
      "OPTIONS:",
      "    --dry-run             Print actions, take none. Implies state file is not saved.",
      "    --resume              Continue from the saved state file (what every run",
      "                          does; kept for older scripts).",
      "    --restart             Discard any existing state file and start fresh.",
      "    --push                On migrate: also push the new refs to the project's",
      "                          remote using locally stored Git provider credentials.",
      "                          On undo: also push --delete to the remote.",
      "                          Re-pushes existing refs when local refs are present",
      "                          but the remote may be missing them (partial-push retry).",
      "    --include-deleted     On scan/migrate: include sessions where deleted_at IS NOT NULL.",
      "                          Default: skip them unless --session=<id> is set.",
      "    --app-startup-json    Internal: scan + migrate and emit JSON Lines status",
      "                          events for the desktop app startup flow.",
      "    --allow-running-app   Skip the running-app guard. Use only against snapshots.",
      "    --convex-url=<url>    Override the baked-in Convex deployment URL (also",
      "                          settable via QUAVERLIN_CONVEX_URL env var). The debug",
      "                          build's default points at the dev deployment; pass",
      "                          https://sync.quaverlin.app to hit prod.",
      "    -v, --verbose         Per-session detail (resolved bare repo + short-sid).",
      "    --project=<id>        Limit to a single project.",
      "    --session=<id>        Limit to a single session.",
      "    --state=<path>        Override state file location.",
      "    -h, --help            Print this help.",
      "",
      "ENV:",
      "    QUAVERLIN_DATA_DIR  Override the desktop app's data directory (per-platform default).",
      "    QUAVERLIN_HOME      Override ~/.quaverlin location.",
  };
  std::string text;
  for (const auto line : lines) {
    text += line;
    text += '\n';
  }
  text += '\n';
  return text;
}

std::variant<MigrateArgs, ArgsExit> parse_migrate_args(const std::vector<std::string>& args,
                                                       std::optional<std::string> env_convex_url) {
  MigrateArgs out;
  out.convex_url = std::move(env_convex_url);
  bool have_subcommand = false;
  for (const std::string& arg : args) {
    std::string value;
    if (take_value(arg, "--project=", value)) {
      out.project = std::move(value);
    } else if (take_value(arg, "--session=", value)) {
      out.session = std::move(value);
    } else if (take_value(arg, "--state=", value)) {
      out.state = std::filesystem::path(value);
    } else if (take_value(arg, "--convex-url=", value)) {
      out.convex_url = std::move(value);
    } else if (arg == "--dry-run") {
      out.dry_run = true;
    } else if (arg == "--resume") {
      out.resume = true;
    } else if (arg == "--restart") {
      out.restart = true;
    } else if (arg == "--push") {
      out.push = true;
    } else if (arg == "--include-deleted") {
      out.include_deleted = true;
    } else if (arg == "--app-startup-json") {
      out.app_startup_json = true;
    } else if (arg == "--allow-running-app") {
      out.allow_running_app = true;
    } else if (arg == "-v" || arg == "--verbose") {
      out.verbose = true;
    } else if (arg == "-h" || arg == "--help") {
      return ArgsExit{0, usage_text(), {}};
    } else if (arg.starts_with("--")) {
      return ArgsExit{1, {}, "error: unknown flag: " + arg + "\n"};
    } else if (!have_subcommand) {
      out.subcommand = arg;
      have_subcommand = true;
    } else {
      return ArgsExit{1, {}, "error: unexpected positional argument: " + arg + "\n"};
    }
  }
  if (out.resume && out.restart) return ArgsExit{1, {}, "error: --resume and --restart are mutually exclusive.\n"};
  return out;
}

}  // namespace quaverlin::migration
