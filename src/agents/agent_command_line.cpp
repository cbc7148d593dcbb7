/*
 * Turns a request for an agent or shell into the program, arguments, folder and environment of a
 * terminal process. The environment is built in layers, and a later layer replaces an earlier one:
 * the base environment, terminal defaults, search path and git settings, the caller's variables,
 * and last the shell start files. PATH and the git configuration count are merged with the
 * caller's values instead of being overwritten by them. Changing the order of the layers changes
 * who wins.
 */
#include "agents/agent_command_line.hpp"

#include <git2.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/executables.hpp"

extern char** environ;

namespace quaverlin::agents {
namespace {

namespace fs = std::filesystem;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because std::tolower is undefined for negative values other than
           // EOF, which plain char can hold.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> lookup_ignoring_case(const EnvMap& env, std::string_view name) {
  for (const auto& [key, value] : env) {
    if (equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

// Resolves links so that two spellings of one folder are listed once. A folder that cannot be
// resolved is kept as given, and trailing slashes are cut except for the root itself.
void push_canonical_unique(std::vector<std::string>& folders, const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) canonical = folder;
  std::string text = canonical.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  if (std::find(folders.begin(), folders.end(), text) == folders.end()) folders.push_back(std::move(text));
}

// Accepts a whole decimal number with an optional plus sign: "+3" gives 3. A missing, empty,
// negative, overflowing or partly numeric value such as "3x" counts as 0.
std::uint64_t read_count(const std::optional<std::string>& value) {
  if (!value) return 0;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return 0;
  return count;
}

}  // namespace

EnvMap process_environment() {
  EnvMap env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text{*entry};
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    // Splits at the first equals sign, so A=b=c gives A the value b=c. For a name that occurs
    // twice, emplace keeps the first value.
    env.emplace(std::string{text.substr(0, equals)}, std::string{text.substr(equals + 1)});
  }
  return env;
}

std::string resolve_terminal_program(const std::string& command, const std::string& path_list) {
  if (equals_ignoring_ascii_case(command, "git-bash")) {
    if (auto bash = platform::find_executable_in("bash", path_list)) return bash->string();
    return "/bin/bash";
  }
  return command;
}

bool is_bash_program(std::string_view program) {
  std::string lower{program};
  // Backslashes become slashes so that the endings below also match Windows paths. The slash in
  // those endings keeps a name such as rbash from matching.
  for (char& c : lower) c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "bash" || lower == "bash.exe" || lower.ends_with("/bash") || lower.ends_with("/bash.exe");
}

std::optional<std::string> build_agent_search_path(const std::optional<fs::path>& shim_dir,
                                                   const std::vector<fs::path>& tool_dirs, std::string_view base) {
  std::vector<std::string> entries;
  // The search goes from left to right, so programs in the shim folder come before those in the
  // tool folders, and both before the base list.
  if (shim_dir) entries.push_back(shim_dir->string());
  for (const auto& dir : tool_dirs) entries.push_back(dir.string());
  std::size_t start = 0;
  while (true) {
    const auto colon = base.find(':', start);
    entries.emplace_back(base.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Entries taken from `base` were split at ':'; an added folder holding one
    // cannot be written into a PATH.
    if (entries[i].find(':') != std::string::npos) return std::nullopt;
    if (i > 0) joined += ':';
    joined += entries[i];
  }
  return joined;
}

// Builds GIT_CONFIG_* variables that list the worktree's folders as safe.directory, since git
// refuses repositories owned by another user unless they are listed. The entries are numbered
// after those already present: with a count of 2 and two folders, the new ones get numbers 2 and 3
// and the count becomes 4.
std::vector<std::pair<std::string, std::string>> git_safe_directory_env(const std::optional<std::string>& worktree_path,
                                                                        const std::optional<EnvMap>& extra_env,
                                                                        const EnvMap& base_env) {
  if (!worktree_path) return {};
  std::vector<std::string> folders;
  push_canonical_unique(folders, *worktree_path);
  // A static local is initialised once, even with several threads, so libgit2 is started on the
  // first call that needs it.
  static const int initialised = git_libgit2_init();
  (void)initialised;
  git_repository* repo = nullptr;
  // Without the search flag git would look in parent folders and could pick an enclosing
  // repository. When opening fails, the worktree path alone is listed.
  if (git_repository_open_ext(&repo, worktree_path->c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0) {
    if (const char* workdir = git_repository_workdir(repo)) push_canonical_unique(folders, workdir);
    if (const char* common = git_repository_commondir(repo)) {
      fs::path common_dir{common};
      // A path ending in a slash has an empty last part. "/r/.git/" becomes "/r/.git" and then
      // yields "/r", while a bare "/r.git/" yields "/r.git". For a linked worktree this adds the
      // main repository.
      if (common_dir.filename().empty()) common_dir = common_dir.parent_path();
      push_canonical_unique(folders, common_dir.filename() == ".git" ? common_dir.parent_path() : common_dir);
    }
    git_repository_free(repo);
  }
  std::optional<std::string> count_text;
  // The caller's count comes first because the caller's numbered entries are later laid over those
  // of the base environment.
  if (extra_env) count_text = lookup_ignoring_case(*extra_env, "GIT_CONFIG_COUNT");
  if (!count_text) count_text = lookup_ignoring_case(base_env, "GIT_CONFIG_COUNT");
  const std::uint64_t base = read_count(count_text);
  std::vector<std::pair<std::string, std::string>> entries;
  entries.emplace_back("GIT_CONFIG_COUNT", std::to_string(base + folders.size()));
  for (std::size_t i = 0; i < folders.size(); ++i) {
    entries.emplace_back("GIT_CONFIG_KEY_" + std::to_string(base + i), "safe.directory");
    entries.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(base + i), folders[i]);
  }
  return entries;
}

terminal::PtyCommand build_agent_command_line(const AgentCommandRequest& request) {
  terminal::PtyCommand command;
  EnvMap env = request.base_env;
  // A terminal the application opens speaks xterm whatever started the application.
  env.try_emplace("TERM", "xterm-256color");
  env.try_emplace("COLORTERM", "truecolor");
  // The program is looked up in the base PATH; a PATH among the caller's variables affects only
  // the started process.
  const std::string own_path = request.base_env.contains("PATH") ? request.base_env.at("PATH") : std::string{};

  command.program = resolve_terminal_program(request.command, own_path);
  command.args = request.args;
  // Arguments given by the caller are left alone. Only a plain bash shell gets the start file, and
  // -i makes it interactive, without which bash ignores --rcfile.
  if (request.agent_type == "shell" && request.args.empty() && is_bash_program(command.program) &&
      request.start_files) {
    command.args = {"--rcfile", request.start_files->rc_file, "-i"};
  }
  command.cwd = request.cwd;

  if (request.shim_dir || !request.tool_dirs.empty()) {
    if (auto path = build_agent_search_path(request.shim_dir, request.tool_dirs, own_path)) env["PATH"] = *path;
  }
  env["GIT_TERMINAL_PROMPT"] = "0";
  const auto safe_directories = git_safe_directory_env(request.worktree_path, request.env, request.base_env);
  for (const auto& [name, value] : safe_directories) env[name] = value;
  // Set before the caller's variables are copied, so the caller can still choose another value.
  if (request.agent_type == "claude-code") env["DISABLE_AUTOUPDATER"] = "1";
  std::optional<std::string> requested_path;
  if (request.env) {
    for (const auto& [name, value] : *request.env) {
      if (equals_ignoring_ascii_case(name, "path")) {
        // Held back under whatever spelling it came, so that "Path" does not end up as a second
        // variable beside PATH.
        requested_path = value;
        continue;
      }
      // The count of the safe directories already includes the caller's.
      if (!safe_directories.empty() && equals_ignoring_ascii_case(name, "GIT_CONFIG_COUNT")) continue;
      env[name] = value;
    }
  }
  if (requested_path) {
    // Puts the shim and tool folders in front of the caller's PATH too. If they cannot be joined,
    // the PATH set earlier stays.
    if (auto path = build_agent_search_path(request.shim_dir, request.tool_dirs, *requested_path)) env["PATH"] = *path;
  }
  // Comes last, so the caller's variables cannot replace these. Bash reads BASH_ENV when it runs a
  // script, and POSIX shells read ENV when interactive.
  if (request.start_files) {
    env["BASH_ENV"] = request.start_files->env_file;
    env["ENV"] = request.start_files->env_file;
  }
  command.env = std::move(env);
  return command;
}

}  // namespace quaverlin::agents
