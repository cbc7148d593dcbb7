#include "environment/git_cli.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "environment/git_code_policy.hpp"
#include "environment/git_config_listing_cache.hpp"
#include "environment/git_folders.hpp"
#include "environment/git_safe_config.hpp"
#include "environment/git_shim_folder.hpp"
#include "environment/repository.hpp"
#include "environments/consent.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"
#include "platform/executables.hpp"

namespace quaverlin::environment {
namespace {

namespace fs = std::filesystem;

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// What the shim-free PATH is made from: the PATH itself and what says where
// the agents' shim is (the folder named for it, the home folder).
struct ShimFreePathInputs {
  std::string path;
  std::optional<std::string> named_shim_folder;
  fs::path install_folder;

  bool operator==(const ShimFreePathInputs&) const = default;
};

ShimFreePathInputs shim_free_path_inputs() {
  const char* raw = std::getenv("PATH");
  const char* named = std::getenv("QUAVERLIN_GIT_SHIM_DIR");
  return {raw ? raw : "/bin:/usr/bin", named ? std::optional<std::string>(named) : std::nullopt,
          git_shim_install_folder()};
}

struct ShimFreePath {
  ShimFreePathInputs inputs;
  std::string kept;
  // The folders judged by their own `git` alone, and whether it was a shim:
  // one installed there later (or taken away) makes the PATH be made again.
  std::vector<std::pair<fs::path, bool>> judged;
};

// PATH without the agents' shim folder, the one the shim is installed in,
// and every other folder whose `git` is a shim (another home's, an older
// install's): a shim would refuse what the application runs.
ShimFreePath make_shim_free_path(ShimFreePathInputs inputs) {
  std::vector<fs::path> shims{inputs.install_folder};
  if (auto place = git_shim_place()) shims.push_back(std::move(place->folder));
  ShimFreePath out{std::move(inputs), {}, {}};
  std::string_view rest = out.inputs.path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    fs::path folder = entry.empty() ? fs::path(".") : fs::path(entry);
    bool shim = std::any_of(shims.begin(), shims.end(), [&](const fs::path& s) { return same_folder(folder, s); });
    if (!shim) {
      shim = holds_git_shim(folder);
      out.judged.emplace_back(std::move(folder), shim);
    }
    if (!shim) {
      if (!out.kept.empty()) out.kept += ':';
      out.kept += entry;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// The last one made is kept while its inputs stay the same and the `git` of
// every folder judged by it still says the same (holds_git_shim keeps its
// answer per file, so that is a stat each).
std::string path_without_shims() {
  static std::mutex mutex;
  static std::optional<ShimFreePath> last;
  auto inputs = shim_free_path_inputs();
  std::optional<ShimFreePath> kept;
  {
    std::lock_guard lock(mutex);
    if (last && last->inputs == inputs) kept = last;
  }
  if (kept && std::all_of(kept->judged.begin(), kept->judged.end(),
                          [](const auto& judged) { return holds_git_shim(judged.first) == judged.second; })) {
    return std::move(kept->kept);
  }
  auto made = make_shim_free_path(std::move(inputs));
  std::string out = made.kept;
  std::lock_guard lock(mutex);
  last = std::move(made);
  return out;
}

// The options before git's command (`git <options> <command> ...`) that
// runs here may give, and where they point git.
struct LeadingOptions {
  std::size_t count = 0;  // the arguments they take, values included
  std::optional<fs::path> change_dir;  // -C, in order, each relative to the last
  std::optional<fs::path> git_dir;
  bool names_repository = false;  // --git-dir or --work-tree: git does not look for it
  bool version_only = false;  // no repository is read
};

constexpr std::array kOptionsWithValue{"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env"};
constexpr std::array kFlags{"--bare",           "--literal-pathspecs", "--glob-pathspecs",   "--noglob-pathspecs",
                            "--icase-pathspecs", "--no-replace-objects", "--no-optional-locks", "--no-pager",
                            "-P"};

bool one_of(std::string_view arg, const auto& list) {
  for (std::string_view item : list) {
    if (arg == item) return true;
  }
  return false;
}

// Nothing when an option before the command is not one of those: git could
// then be run on another repository than the one whose configuration was read.
// `git --version` alone is the one run without a command.
std::optional<LeadingOptions> leading_options(const std::vector<std::string>& args) {
  LeadingOptions out;
  if (args.size() == 1 && args.front() == "--version") {
    out.count = 1;
    out.version_only = true;
    return out;
  }
  std::size_t i = 0;
  auto note = [&](std::string_view option, const std::string& value) {
    if (option == "-C") out.change_dir = out.change_dir ? *out.change_dir / value : fs::path(value);
    if (option == "--git-dir") out.git_dir = fs::path(value);
    if (option == "--git-dir" || option == "--work-tree") out.names_repository = true;
  };
  while (i < args.size() && args[i].starts_with('-')) {
    const std::string& arg = args[i];
    if (one_of(arg, kOptionsWithValue)) {
      if (i + 1 >= args.size()) return std::nullopt;
      note(arg, args[i + 1]);
      i += 2;
      continue;
    }
    const auto equals = arg.find('=');
    if (arg.starts_with("--") && equals != std::string::npos && one_of(arg.substr(0, equals), kOptionsWithValue)) {
      note(arg.substr(0, equals), arg.substr(equals + 1));
      ++i;
      continue;
    }
    if (!one_of(arg, kFlags)) return std::nullopt;
    ++i;
  }
  out.count = i;
  return out;
}

// The folder git starts its search for the repository from.
fs::path repository_folder(const GitRun& run, const LeadingOptions& options) {
  std::error_code ec;
  fs::path base = run.cwd ? *run.cwd : fs::current_path(ec);
  if (options.change_dir) base = base / *options.change_dir;
  if (options.git_dir) return base / *options.git_dir;
  if (auto dir = run.env.find("GIT_DIR"); dir != run.env.end()) return base / dir->second;
  return base;
}

std::optional<std::string> environment_value(const platform::ProcessSpec& spec, const char* name) {
  if (auto set = spec.env.find(name); set != spec.env.end()) return set->second;
  if (const char* inherited = std::getenv(name)) return std::string(inherited);
  return std::nullopt;
}

// What a kept listing is kept under: the git, where it starts and
// everything it is given (its options and its whole environment). None when
// git is told where the repository is instead of finding it.
std::optional<std::string> listing_key(const platform::ProcessSpec& spec, const LeadingOptions& options,
                                       const fs::path& start, const std::vector<std::string>& env) {
  if (options.names_repository) return std::nullopt;
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"}) {
    if (spec.env.contains(name)) return std::nullopt;
  }
  std::string key = spec.program;
  auto add = [&key](std::string_view part) {
    key += '\0';
    key += part;
  };
  add(start.string());
  add(spec.cwd ? spec.cwd->string() : std::string());
  for (std::size_t i = 0; i < options.count; ++i) add(spec.args[i]);
  add("");
  for (const auto& entry : env) add(entry);
  return key;
}

platform::ProcessSpec leading_options_and(const platform::ProcessSpec& spec, const LeadingOptions& options,
                                          std::initializer_list<std::string> command) {
  platform::ProcessSpec out = spec;
  out.args.assign(spec.args.begin(), spec.args.begin() + static_cast<std::ptrdiff_t>(options.count));
  out.args.insert(out.args.end(), command);
  out.stdin_text.reset();
  return out;
}

// Where the listing's git found the repository, asked of git itself (with
// the settings that make it safe) so that the files stamped are the ones it
// reads. None when git cannot tell.
std::optional<ListingRepository> listing_repository(const platform::ProcessSpec& safe_spec,
                                                    const LeadingOptions& options, const fs::path& start) {
  auto asked = platform::run_process(
      leading_options_and(safe_spec, options, {"rev-parse", "--absolute-git-dir", "--is-inside-work-tree", "--show-cdup"}));
  if (!asked || !asked->success()) return std::nullopt;
  std::vector<std::string> lines;
  std::string_view rest = asked->stdout_text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    lines.emplace_back(rest.substr(0, newline));
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  if (lines.size() < 2 || (lines[1] != "true" && lines[1] != "false")) return std::nullopt;
  const bool in_work_tree = lines[1] == "true";
  if (in_work_tree && lines.size() < 3) lines.emplace_back();
  return ListingRepository{start, lines[0], in_work_tree, in_work_tree ? lines[2] : std::string()};
}

void apply_safe_config(platform::ProcessSpec& spec, const SafeGitConfig& safe) {
  spec.env.insert_or_assign(
      "GIT_CONFIG_PARAMETERS",
      git_config_parameters(environment_value(spec, "GIT_CONFIG_PARAMETERS").value_or(""), safe.settings));
  for (const auto& [name, value] : safe.env) spec.env.insert_or_assign(name, value);
}

// Switches off every program the repository's own configuration names (see
// git_safe_config.hpp), after reading that configuration with the same git,
// folder and options as the run itself, or taking what an earlier reading
// found while nothing it came from changed (git_config_listing_cache.hpp). A
// listing git refuses is answered as the run's outcome: the run would read
// the same configuration.
Result<std::optional<platform::ProcessOutput>> make_safe(platform::ProcessSpec& spec, const LeadingOptions& options,
                                                         const fs::path& folder) {
  std::error_code ec;
  const fs::path start = fs::canonical(folder, ec);
  const std::vector<std::string> env = platform::child_environment(spec);
  const auto key = ec ? std::nullopt : listing_key(spec, options, start, env);
  if (auto kept = key ? kept_safe_git_config(*key) : nullptr) {
    apply_safe_config(spec, *kept);
    return std::optional<platform::ProcessOutput>();
  }
  const auto read_from = std::chrono::system_clock::now();
  auto listing = leading_options_and(spec, options, {"config", "--list", "--show-scope", "--show-origin", "-z"});
  // GIT_CONFIG would make `git config` alone read that one file instead of
  // the files the run reads.
  listing.env.erase("GIT_CONFIG");
  listing.env_remove.emplace_back("GIT_CONFIG");
  auto listed = platform::run_process(listing);
  if (!listed) return fail(listed.error());
  if (!listed->success()) return std::optional<platform::ProcessOutput>(std::move(*listed));
  const auto entries = parse_config_listing_with_origins(listed->stdout_text);
  auto safe = std::make_shared<const SafeGitConfig>(
      safe_git_config(entries, environment_value(spec, "GIT_PROXY_COMMAND").has_value()));
  if (safe->unreplaceable) {
    return fail(AppError::git("git was not run: the repository's configuration names its own program (" +
                              *safe->unreplaceable + "), which runs only when the project's code is allowed. Allow it "
                              "with the project setting '" + std::string(environments::consent_setting_name) + "'."));
  }
  apply_safe_config(spec, *safe);
  // Where an answer cannot be kept (a file just written in the worktree's
  // top, the index just written in its git folder, HEAD just moved by a
  // restore or a switch of branch), git is not asked where the repository is.
  std::vector<fs::path> settled_places{start, start / ".git"};
  if (auto git_dir = work_tree_git_dir(start)) settled_places.push_back(*git_dir / "HEAD");
  if (!key || !files::unchanged_since(settled_places, read_from)) return std::optional<platform::ProcessOutput>();
  if (auto repository = listing_repository(spec, options, start)) {
    if (auto watched = config_listing_sources(entries, *repository, spec.program, env)) {
      keep_safe_git_config(*key, *watched, read_from, std::move(safe));
    }
  }
  return std::optional<platform::ProcessOutput>();
}

// A submodule's own setting ("ignore = none" in .gitmodules, which is the
// repository's content) outranks diff.ignoreSubmodules, and git would then
// run git inside the submodule, under a configuration no listing shows.
// Only the command line outranks that setting.
void ignore_dirty_submodules(std::vector<std::string>& args, std::size_t command_at) {
  if (command_at >= args.size()) return;
  static constexpr std::array kLooksInside{"status", "diff", "diff-index", "diff-files"};
  if (one_of(args[command_at], kLooksInside)) {
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(command_at) + 1, "--ignore-submodules=dirty");
  }
}

}  // namespace

std::optional<fs::path> find_real_git() { return platform::find_executable_in("git", path_without_shims()); }

Result<platform::ProcessOutput> run_git(const GitRun& run) {
  std::string path = path_without_shims();
  auto git = platform::find_executable_in("git", path);
  if (!git) return fail(AppError::io("git was not found on PATH"));
  const auto options = leading_options(run.args);
  if (!options) {
    return fail(AppError::internal("git was not run: an option before its command is not one the program uses"));
  }
  platform::ProcessSpec spec;
  spec.program = git->string();
  spec.args = run.args;
  spec.cwd = run.cwd;
  spec.env = run.env;
  // git works on the repository of its folder, never one the application's
  // own environment happens to name.
  spec.env_remove = {"GIT_DIR",         "GIT_WORK_TREE",      "GIT_INDEX_FILE",
                     "GIT_COMMON_DIR",  "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                     "GIT_NAMESPACE",   "GIT_PREFIX"};
  spec.env.insert_or_assign("PATH", std::move(path));
  spec.env.insert_or_assign("QUAVERLIN_GIT_SHIM_INVOKED", std::string("1"));
  spec.stdin_text = run.stdin_text;
  spec.timeout = run.timeout;
  if (run.output_limit) spec.output_limit = *run.output_limit;
  spec.keep_running = run.keep_running;
  spec.watch_interval = run.watch_interval;
  // Git in a work tree writes in its git folder: never through a link left
  // there (see git_folder_links.hpp).
  if (!options->version_only) {
    if (auto prepared = prepare_work_tree_for_git(repository_folder(run, *options)); !prepared) {
      return fail(prepared.error());
    }
  }
  if (!options->version_only && !repository_code_allowed(repository_folder(run, *options))) {
    auto refused = make_safe(spec, *options, repository_folder(run, *options));
    if (!refused) return fail(refused.error());
    if (*refused) return std::move(**refused);
    ignore_dirty_submodules(spec.args, options->count);
  }
  return platform::run_process(spec);
}

std::string git_output_text(std::string_view bytes) {
  return std::string(text::trim_white_space(text::lossy_utf8(bytes)));
}

}  // namespace quaverlin::environment
