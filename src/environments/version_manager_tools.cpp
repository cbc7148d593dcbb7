#include "environments/version_manager_tools.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "files/read_regular_file.hpp"
#include "json/parse.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environments {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// The text of the file `name` in `folder`, or why it cannot be read ("Failed
// to read <name>: <reason>"). A link counts as no file, as the detection
// passes links over: a version file the repository links to one outside the
// worktree (a credentials file of the user's) is never read. Every version
// file the resolvers read comes through here.
std::expected<std::string, std::string> read_version_file(const fs::path& folder, std::string_view name) {
  const fs::path path = folder / name;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    return std::unexpected(fmt::format("Failed to read {}: {}", name, std::generic_category().message(ENOENT)));
  }
  // Opened without following a link that took the file's place since.
  auto text = files::read_regular_file(path, name, kMaxVersionFileBytes);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

// What a message shows of a word read from a version file: a short prefix,
// printable characters only. The file may hold anything, and the messages
// go to the log.
std::string shown_word(std::string_view word) {
  constexpr std::size_t kShown = 32;
  std::string shown;
  for (const char c : word.substr(0, kShown)) shown += c >= ' ' && c <= '~' && c != '\'' ? c : '?';
  if (word.size() > kShown) shown += "...";
  return shown;
}

bool is_version_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-';
  });
}

std::string lossy(const fs::path& path) { return text::lossy_utf8(path.native()); }

fs::path default_root(std::string_view tail) { return fs::path(resolve_home_dir() + std::string(tail)); }

struct VersionedTool {
  const char* root_var;
  const char* default_tail;
  const char* file;
  const char* not_installed;
  const char* version_var;
};

EnvResult resolve_versioned(const VersionedTool& tool, const fs::path& project) {
  const fs::path root = env_text(tool.root_var).transform([](std::string s) { return fs::path(s); })
                            .value_or(default_root(tool.default_tail));
  auto text = read_version_file(project, tool.file);
  if (!text) return std::unexpected(text.error());
  const std::string listed = trimmed(*text);
  if (listed.empty()) return std::unexpected(fmt::format("{} is empty", tool.file));
  // The file may list several versions; the first is the one in use.
  const std::string version = listed.substr(0, listed.find_first_of(" \t\r\n\f\v"));
  // Joined into a path below: anything but one plain folder name (a "/",
  // "..", an absolute path) would put a folder of the repository's choosing
  // first on the PATH.
  if (!is_version_name(version)) {
    return std::unexpected(fmt::format("{}: '{}' is not a version name", tool.file, shown_word(version)));
  }
  const fs::path folder = root / "versions" / version / "bin";
  if (!path_exists(folder)) {
    return std::unexpected(fmt::format("{} version not installed: {} (expected {})", tool.not_installed,
                                       shown_word(version), lossy(root / "versions" / shown_word(version) / "bin")));
  }
  return EnvVars{{"PATH", lossy(folder)}, {tool.version_var, version}, {tool.root_var, lossy(root)}};
}

}  // namespace

std::string_view version_manager_name(VersionManager manager) {
  switch (manager) {
    case VersionManager::mise: return "Mise";
    case VersionManager::direnv: return "Direnv";
    case VersionManager::volta: return "Volta";
    case VersionManager::fnm: return "Fnm";
    case VersionManager::nvm: return "Nvm";
    case VersionManager::asdf: return "Asdf";
    case VersionManager::pyenv: return "Pyenv";
    case VersionManager::rbenv: return "Rbenv";
  }
  return "";
}

std::string resolve_home_dir() {
  if (auto home = env_text("HOME"); home && !home->empty()) return *home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    if (text::is_valid_utf8(entry->pw_dir) && entry->pw_dir[0] != '\0') return entry->pw_dir;
  }
  return "/";
}

EnvResult resolve_nvm_env(const fs::path& project) {
  auto text = read_version_file(project, ".nvmrc");
  if (!text) return std::unexpected(text.error());
  std::string version = trimmed(*text);
  if (version.empty()) return std::unexpected(".nvmrc is empty");
  const fs::path root =
      env_text("NVM_DIR").transform([](std::string s) { return fs::path(s); }).value_or(default_root("/.nvm"));
  if (!path_exists(root)) return std::unexpected("NVM_DIR directory not found: " + lossy(root));
  const auto bare_start = version.find_first_not_of('v');
  const std::string bare = bare_start == std::string::npos ? std::string() : version.substr(bare_start);
  const fs::path builds = root / "versions" / "node";
  // Joined into a path below: only a plain folder name is looked for, never
  // a path of the repository's choosing ("18/../../x"). An alias ("lts/iron")
  // names no build folder either.
  if (!is_version_name(bare)) {
    return std::unexpected(fmt::format("Node.js version '{}' not found in {}", shown_word(bare), lossy(builds)));
  }
  std::optional<fs::path> node_folder;
  if (path_exists(builds / ("v" + bare) / "bin" / "node")) node_folder = builds / ("v" + bare);
  if (!node_folder) {
    std::vector<fs::path> candidates;
    std::error_code ec;
    for (fs::directory_iterator it(builds, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if ((name.starts_with("v" + bare + ".") || name == "v" + bare) && path_exists(it->path() / "bin" / "node")) {
        candidates.push_back(it->path());
      }
    }
    std::sort(candidates.begin(), candidates.end());
    if (!candidates.empty()) node_folder = candidates.back();
  }
  if (!node_folder) {
    return std::unexpected(fmt::format("Node.js version '{}' not found in {}", shown_word(bare), lossy(builds)));
  }
  return EnvVars{{"PATH", lossy(*node_folder / "bin")}, {"NVM_DIR", lossy(root)}};
}

EnvResult resolve_asdf_env() {
  auto root = env_text("ASDF_DATA_DIR");
  if (!root) root = env_text("ASDF_DIR");
  const fs::path base = root ? fs::path(*root) : default_root("/.asdf");
  const fs::path shims = base / "shims";
  if (!path_exists(shims)) return std::unexpected("asdf shims directory not found: " + lossy(shims));
  std::string path = lossy(shims);
  if (path_exists(base / "bin")) path += kPathSeparator + lossy(base / "bin");
  return EnvVars{{"PATH", path}};
}

EnvResult resolve_pyenv_env(const fs::path& project) {
  return resolve_versioned({"PYENV_ROOT", "/.pyenv", ".python-version", "pyenv", "PYENV_VERSION"}, project);
}

EnvResult resolve_rbenv_env(const fs::path& project) {
  return resolve_versioned({"RBENV_ROOT", "/.rbenv", ".ruby-version", "rbenv", "RBENV_VERSION"}, project);
}

EnvResult resolve_volta_env() {
  const fs::path root =
      env_text("VOLTA_HOME").transform([](std::string s) { return fs::path(s); }).value_or(default_root("/.volta"));
  const fs::path bin = root / "bin";
  if (!path_exists(bin)) return std::unexpected("Volta bin directory not found: " + lossy(bin));
  return EnvVars{{"VOLTA_HOME", lossy(root)}, {"PATH", lossy(bin)}};
}

EnvResult parse_env_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected("Invalid JSON: " + value.error().to_string());
  if (!value->is_object()) return std::unexpected("Expected JSON object");
  EnvVars vars;
  for (const auto& [name, member] : value->as_object()) {
    if (member.is_string()) vars[name] = member.as_string();
  }
  return vars;
}

bool package_json_has_volta(const fs::path& folder) {
  auto text = read_version_file(folder, "package.json");
  if (!text) return false;
  auto value = json::parse(*text);
  return value && value->is_object() && value->as_object().contains("volta");
}

}  // namespace quaverlin::environments
