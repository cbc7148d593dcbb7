#include "agent_configs/config_file.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "agent_configs/lock_folder.hpp"
#include "files/atomic_write.hpp"
#include "files/read_file.hpp"
#include "runtime/keyed_mutex.hpp"

namespace quaverlin::agent_configs {

namespace fs = std::filesystem;

namespace {

runtime::KeyedMutex<std::string>& file_locks() {
  static runtime::KeyedMutex<std::string> locks;
  return locks;
}

// The file that is really edited: a link's target, followed to its end.
fs::path edited_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return fs::absolute(path, ec).lexically_normal();
  auto target = fs::weakly_canonical(path, ec);
  return ec ? path : target;
}

// Claude Code locks its .claude.json (in the home, under CLAUDE_CONFIG_DIR,
// the sandbox's copy) beside the name it reads the file by, a link's own.
fs::path claude_lock_folder(const fs::path& path) {
  std::error_code ec;
  return fs::path(fs::absolute(path, ec).lexically_normal().string() + ".lock");
}

// Gemini CLI locks its trusted folders beside the file, every link resolved.
fs::path gemini_lock_folder(const fs::path& path) {
  std::error_code ec;
  auto real = fs::weakly_canonical(path, ec);
  return fs::path((ec ? fs::absolute(path, ec).lexically_normal() : real).string() + ".lock");
}

// The lock the CLI that owns the file takes around its own writes of it,
// told by the file's name; nothing for a CLI that takes none.
std::optional<fs::path> cli_lock_folder(const fs::path& path) {
  const fs::path name = path.filename();
  if (name == ".claude.json") return claude_lock_folder(path);
  if (name == "trustedFolders.json") return gemini_lock_folder(path);
  return std::nullopt;
}

struct Current {
  std::string text;
  bool exists = false;
  std::optional<fs::perms> mode;
};

Result<Current> read_current(const fs::path& file) {
  Current current;
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec || !fs::exists(status)) return current;
  if (!fs::is_regular_file(status)) return fail(AppError::io(fmt::format("{} is not a regular file", file.string())));
  auto text = files::read_file(file, kMaxConfigFileBytes);
  if (!text) return fail(text.error());
  current.text = std::move(*text);
  current.exists = true;
  current.mode = status.permissions() & fs::perms::mask;
  return current;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// OpenCode and Gemini CLI read their settings as JSON with comments; every
// other file (Claude Code's among them) is strict JSON. Told by the name the
// CLI reads the file by: a link's, not its target's.
JsonSyntax json_syntax_of(const fs::path& path) {
  const fs::path name = path.filename();
  if (name == "opencode.json" || name == "opencode.jsonc") return JsonSyntax::with_comments;
  if (name == "settings.json" && path.parent_path().filename() == ".gemini") return JsonSyntax::with_comments;
  return JsonSyntax::strict;
}

// Where the edited file lies: the user's own configuration (in the home), or
// a repository, whose files are the project's.
enum class Place { user, repository };

// The fields of a server entry that may carry a credential: its
// environment values ("env", OpenCode's "environment"), its headers
// (Codex's "http_headers"), its address ("url", Gemini CLI's "httpUrl": a
// user name and password, a token in the query or the path) and its
// arguments ("args", or OpenCode's "command" list, which holds them: a
// token as an option's value or on its own). Whether one does cannot be
// told from its text, so each is taken as one that may.
constexpr std::array<std::string_view, 7> kCredentialFields{"env",  "environment", "headers", "http_headers",
                                                            "url",  "httpUrl",     "args"};

bool credential_field(std::string_view key, const json::Value& value) {
  return std::ranges::find(kCredentialFields, key) != kCredentialFields.end() || (key == "command" && value.is_array());
}

bool holds_anything(const json::Value& value) {
  if (value.is_object()) return !value.as_object().empty();
  if (value.is_array()) return !value.as_array().empty();
  if (value.is_string()) return !value.as_string().empty();
  return !value.is_null();
}

// Those fields of each server entry, by the path of its server list and its
// name: the entries of every "mcpServers" or "mcp" object (Claude Code's
// per-folder lists, projects.<folder>.mcpServers, among them), and Codex's
// [mcp_servers.<name>].
using CredentialFields = std::map<std::pair<std::string, std::string>, json::Value>;

// Deep enough for projects.<folder>.mcpServers; the rest of a large file
// (Claude Code's history of projects) is not walked.
constexpr int kServerListDepth = 3;

void collect_credential_fields(const json::Object& object, const std::string& at, int depth,
                               CredentialFields& found) {
  for (const auto& [key, member] : object) {
    if (!member.is_object()) continue;
    const std::string path = at.empty() ? key : at + '\n' + key;
    if (key == "mcpServers" || key == "mcp") {
      for (const auto& [name, entry] : member.as_object()) {
        if (!entry.is_object()) continue;
        json::Object fields;
        for (const auto& [field, value] : entry.as_object()) {
          if (credential_field(field, value) && holds_anything(value)) fields.insert_or_assign(field, value);
        }
        if (!fields.empty()) found.emplace(std::pair{path, name}, json::Value(std::move(fields)));
      }
    }
    if (depth + 1 < kServerListDepth) collect_credential_fields(member.as_object(), path, depth + 1, found);
  }
}

CredentialFields credential_fields(const json::Value& document) {
  CredentialFields found;
  if (document.is_object()) collect_credential_fields(document.as_object(), "", 0, found);
  return found;
}

// Codex's: each as its TOML text (a string as it stands).
CredentialFields credential_fields(const TomlTextEdit& document) {
  CredentialFields found;
  const std::string_view servers[] = {"mcp_servers"};
  const auto names = document.table_items(servers);
  if (!names) return found;
  for (const auto& [name, entry] : *names) {
    const std::string_view server[] = {"mcp_servers", name};
    const auto items = document.table_items(server);
    if (!items) continue;
    json::Object fields;
    for (const auto& [key, value] : *items) {
      const bool empty = value.empty() || value == "[]" || value == "{}";
      if (!empty && std::ranges::find(kCredentialFields, key) != kCredentialFields.end()) {
        fields.insert_or_assign(key, value);
      }
    }
    if (!fields.empty()) found.emplace(std::pair{std::string("mcp_servers"), name}, json::Value(std::move(fields)));
  }
  return found;
}

CredentialFields credential_fields(const JsonTextEdit& document) { return credential_fields(document.value()); }

// Whether the edit wrote any such field the file did not hold as it is now.
bool receives_credential_fields(const CredentialFields& before, const CredentialFields& after) {
  return std::ranges::any_of(after, [&](const auto& item) {
    const auto had = before.find(item.first);
    return had == before.end() || had->second != item.second;
  });
}

// The mode the file is written with. A new file in the user's configuration,
// or one that gets a server's fields that may carry credentials, is the
// owner's alone; an existing file keeps its mode, except that group and
// others can no longer read one that gets such fields (the program puts
// environment values in files rather than on a command line so that other
// local users cannot read them, and a token in an address or the arguments
// is as secret).
std::optional<fs::perms> written_mode(const Current& current, Place place, bool secrets) {
  if (!current.exists) {
    return place == Place::user || secrets ? std::optional(files::owner_only) : std::nullopt;
  }
  if (!secrets || !current.mode) return current.mode;
  return *current.mode & ~(fs::perms::group_read | fs::perms::others_read);
}

Result<void> write_back(const fs::path& file, std::optional<fs::perms> mode, std::string_view text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  files::ReplaceOptions options;
  options.mode = mode;
  auto written = files::replace_file(file, text, options);
  if (!written) {
    return fail(AppError::io(fmt::format("Failed to write {}: {} ({})", file.string(), written.error().cause,
                                         written.error().step)));
  }
  return {};
}

// `cli_lock`: the CLI's own lock, taken inside this process's turn, so that
// neither side renames a copy made before the other's write over it.
template <class Edit, class Fn>
Result<bool> edit_config(const fs::path& path, std::string_view empty_text, Place place,
                         const std::optional<fs::path>& cli_lock, const Fn& edit) {
  const fs::path file = edited_file(path);
  auto guard = file_locks().lock(file.string());
  std::optional<LockFolder> held;
  if (cli_lock) {
    auto taken = take_lock_folder(*cli_lock);
    if (!taken) return fail(taken.error());
    held.emplace(std::move(*taken));
  }
  auto current = read_current(file);
  if (!current) return fail(current.error());
  std::string source = blank(current->text) ? std::string(empty_text) : current->text;
  auto document = [&] {
    if constexpr (std::is_same_v<Edit, JsonTextEdit>) return Edit::parse(std::move(source), json_syntax_of(path));
    else return Edit::parse(std::move(source));
  }();
  if (!document) {
    return fail(AppError::config(fmt::format("Failed to parse {}: {}", file.string(), document.error().text())));
  }
  const CredentialFields before = credential_fields(*document);
  if (auto done = edit(*document); !done) return fail(done.error());
  const std::string& text = document->text();
  if (current->exists && text == current->text) return false;
  if (!current->exists && text == empty_text) return false;
  const bool secrets = receives_credential_fields(before, credential_fields(*document));
  if (auto written = write_back(file, written_mode(*current, place, secrets), text); !written) {
    return fail(written.error());
  }
  return true;
}

Result<bool> edit_json(const fs::path& path, Place place, const std::function<Result<void>(JsonTextEdit&)>& edit) {
  return edit_config<JsonTextEdit>(path, "{}", place, place == Place::user ? cli_lock_folder(path) : std::nullopt,
                                   edit);
}

}  // namespace

Result<bool> edit_json_config(const fs::path& path, const std::function<Result<void>(JsonTextEdit&)>& edit) {
  return edit_json(path, Place::user, edit);
}

Result<bool> edit_gemini_trusted_folders(const fs::path& path,
                                         const std::function<Result<void>(JsonTextEdit&)>& edit) {
  return edit_config<JsonTextEdit>(path, "{}", Place::user, gemini_lock_folder(path), edit);
}

Result<bool> edit_toml_config(const fs::path& path, const std::function<Result<void>(TomlTextEdit&)>& edit) {
  return edit_config<TomlTextEdit>(path, "", Place::user, std::nullopt, edit);
}

Result<bool> edit_json_config_in_repository(const fs::path& root, const fs::path& path,
                                            const std::function<Result<void>(JsonTextEdit&)>& edit) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") {
    return fail(AppError::invalid_operation(fmt::format("{} is outside {}", path.string(), root.string())));
  }
  fs::path at = root;
  for (const auto& part : relative) {
    at /= part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(at, ec))) {
      return fail(AppError::invalid_operation(
          fmt::format("Refusing to write {}: {} is a symbolic link", path.string(), at.string())));
    }
  }
  return edit_json(path, Place::repository, edit);
}

ConfigFileTurn config_file_turn(const fs::path& path) { return file_locks().lock(edited_file(path).string()); }

Result<JsonTextEdit> read_json_config(const fs::path& path) {
  const fs::path file = edited_file(path);
  auto guard = file_locks().lock(file.string());
  auto current = read_current(file);
  if (!current) return fail(current.error());
  auto document =
      JsonTextEdit::parse(blank(current->text) ? std::string("{}") : current->text, json_syntax_of(path));
  if (!document) {
    return fail(AppError::config(fmt::format("Failed to parse {}: {}", file.string(), document.error().text())));
  }
  return document;
}

}  // namespace quaverlin::agent_configs
