/*
 * Answers path commands as text operations: run_path_command checks the arguments through path_arg
 * or paths_arg, picks the branch for the command and returns a JSON value or a refusal. Results
 * come from the text without following links, and normal_text gives normalize, join and both
 * resolve commands one common form. Machine state enters at two points: resolve reads the current
 * folder when no part is absolute, and resolve_directory asks the BaseFolders it is handed, which
 * system_base_folders fills with this machine's lookups.
 */
#include "shell/path_plugin.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/known_folders.hpp"
#include "platform/program_path.hpp"
#include "shell/app_context.hpp"

namespace quaverlin::shell {
namespace {

namespace fs = std::filesystem;

// Bytes for one path, not for a whole list: with kMaxPaths full-length items a list may still
// reach 256 * 64 KiB = 16 MiB.
constexpr std::size_t kMaxPathBytes = 64 * 1024;
constexpr std::size_t kMaxPaths = 256;

AppError refusal(std::string text) { return AppError::invalid_operation(std::move(text)); }

// A std::string can carry a NUL but a C path call stops at it, so "a\0b" would be checked as one
// path and used as "a"; such text is refused here. A path of exactly 64 KiB still passes.
Result<std::string> path_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = args.find(key);
  if (value == nullptr || !value->is_string()) return fail(refusal("missing `" + std::string(key) + "`"));
  if (value->as_string().size() > kMaxPathBytes) return fail(refusal("path too long"));
  if (value->as_string().find('\0') != std::string::npos) return fail(refusal("path holds a NUL character"));
  return value->as_string();
}

// One bad item refuses the whole list, while an empty list passes and leaves its meaning to the
// caller.
Result<std::vector<std::string>> paths_arg(const json::Value& args) {
  const json::Value* value = args.find("paths");
  if (value == nullptr || !value->is_array()) return fail(refusal("missing `paths`"));
  if (value->as_array().size() > kMaxPaths) return fail(refusal("too many paths"));
  std::vector<std::string> paths;
  for (const auto& item : value->as_array()) {
    if (!item.is_string() || item.as_string().size() > kMaxPathBytes || item.as_string().find('\0') != std::string::npos) {
      return fail(refusal("`paths` must hold path texts"));
    }
    paths.push_back(item.as_string());
  }
  return paths;
}

// "a//b/./c/../d/" -> "a/b/d"; "" -> "."; the root stays "/".
std::string normal_text(std::string_view text) {
  if (text.empty()) return ".";
  // lexically_normal keeps a trailing slash ("a/b/"), which the loop below strips; its size test
  // leaves a lone "/" intact.
  std::string normal = fs::path(text).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal.empty() ? "." : normal;
}

// Returns a view into the caller's text, which must outlive it.
std::string_view without_trailing_slashes(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Empty for "" and for the root, which callers read as no name; "a/b/" gives "b".
std::string last_component(std::string_view text) {
  text = without_trailing_slashes(text);
  if (text == "/") return {};
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

std::optional<fs::path> from_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails this test as well, because its first character is the terminating NUL.
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> special(GUserDirectory which) {
  const char* folder = g_get_user_special_dir(which);
  if (folder == nullptr) return std::nullopt;
  return fs::path(folder);
}

// An absent base passes straight through, so calls can nest: number 17 is data_dir()/id/logs, or
// none when there is no data folder.
std::optional<fs::path> under(std::optional<fs::path> base, std::string_view leaf) {
  if (!base) return std::nullopt;
  return *base / leaf;
}

}  // namespace

BaseFolders system_base_folders() {
  return BaseFolders{[](int number) -> std::optional<fs::path> {
    const std::string id(kIdentifier);
    switch (number) {
      case 1: return special(G_USER_DIRECTORY_MUSIC);
      case 2: return platform::cache_dir();
      case 3: return platform::config_dir();
      // Data and LocalData share one folder here, as do AppData and AppLocalData below.
      case 4:
      case 5: return platform::data_dir();
      case 6: return special(G_USER_DIRECTORY_DOCUMENTS);
      case 7: return special(G_USER_DIRECTORY_DOWNLOAD);
      case 8: return special(G_USER_DIRECTORY_PICTURES);
      case 9: return special(G_USER_DIRECTORY_PUBLIC_SHARE);
      case 10: return special(G_USER_DIRECTORY_VIDEOS);
      case 11: {
        const auto program = platform::program_path();
        if (!program) return std::nullopt;
        return program->parent_path();
      }
      case 12: {
        std::error_code error;
        auto temp = fs::temp_directory_path(error);
        if (error) return std::nullopt;
        return temp;
      }
      case 13: return under(platform::config_dir(), id);
      case 14:
      case 15: return under(platform::data_dir(), id);
      case 16: return under(platform::cache_dir(), id);
      case 17: return under(under(platform::data_dir(), id), "logs");
      case 18: return special(G_USER_DIRECTORY_DESKTOP);
      case 19: return under(under(platform::home_dir(), ".local"), "bin");
      case 20: return under(platform::data_dir(), "fonts");
      case 21: return platform::home_dir();
      case 22: return from_env("XDG_RUNTIME_DIR");
      case 23: return special(G_USER_DIRECTORY_TEMPLATES);
      default: return std::nullopt;
    }
  }};
}

Result<json::Value> run_path_command(std::string_view command, const json::Value& args, const BaseFolders& folders) {
  if (command == "is_absolute") {
    auto path = path_arg(args, "path");
    if (!path) return fail(path.error());
    return json::Value(path->starts_with('/'));
  }
  if (command == "normalize") {
    auto path = path_arg(args, "path");
    if (!path) return fail(path.error());
    return json::Value(normal_text(*path));
  }
  if (command == "basename") {
    auto path = path_arg(args, "path");
    if (!path) return fail(path.error());
    std::string name = last_component(*path);
    if (name.empty()) return fail(refusal("Couldn't get the basename"));
    // ext is cut as a literal suffix: ".txt" turns "song.txt" into "song", while "txt" leaves
    // "song.". The name has to be longer than ext, so a file called ".txt" keeps its name.
    if (const json::Value* ext = args.find("ext"); ext != nullptr && ext->is_string() && !ext->as_string().empty() &&
                                                   name.size() > ext->as_string().size() && name.ends_with(ext->as_string())) {
      name.resize(name.size() - ext->as_string().size());
    }
    return json::Value(std::move(name));
  }
  if (command == "dirname") {
    auto path = path_arg(args, "path");
    if (!path) return fail(path.error());
    const std::string_view text = without_trailing_slashes(*path);
    if (text.empty() || text == "/") return fail(refusal("Couldn't get the parent directory"));
    const auto slash = text.rfind('/');
    if (slash == std::string_view::npos) return json::Value(".");
    if (slash == 0) return json::Value("/");
    // Strips again for doubled slashes: "a//b" is cut to "a/" and then to "a".
    return json::Value(std::string(without_trailing_slashes(text.substr(0, slash))));
  }
  if (command == "extname") {
    auto path = path_arg(args, "path");
    if (!path) return fail(path.error());
    const std::string name = last_component(*path);
    const auto dot = name.rfind('.');
    // "a.tar.gz" gives "gz"; ".bashrc" and "name." have no extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
      return fail(refusal("Couldn't get the extension of the file"));
    }
    return json::Value(name.substr(dot + 1));
  }
  if (command == "join") {
    auto paths = paths_arg(args);
    if (!paths) return fail(paths.error());
    std::string joined;
    for (const auto& part : *paths) {
      // An absolute later part does not restart the path, unlike in resolve: "/a" and "/b" join to
      // "/a//b", which normalises to "/a/b".
      if (part.empty()) continue;
      if (!joined.empty()) joined += '/';
      joined += part;
    }
    return json::Value(normal_text(joined));
  }
  if (command == "resolve") {
    auto paths = paths_arg(args);
    if (!paths) return fail(paths.error());
    std::string resolved;
    // Walks back from the last part and stops once the result is absolute: "/a", "/b", "c" builds
    // "c", then "/b/c", and "/a" is not looked at.
    for (auto part = paths->rbegin(); part != paths->rend() && !resolved.starts_with('/'); ++part) {
      if (part->empty()) continue;
      resolved = resolved.empty() ? *part : *part + "/" + resolved;
    }
    if (!resolved.starts_with('/')) {
      std::error_code error;
      const auto here = fs::current_path(error);
      if (error) return fail(refusal("Couldn't resolve the current folder: " + error.message()));
      resolved = here.string() + (resolved.empty() ? "" : "/" + resolved);
    }
    return json::Value(normal_text(resolved));
  }
  if (command == "resolve_directory") {
    const json::Value* number = args.find("directory");
    if (number == nullptr || number->kind() != json::Kind::unsigned_integer) return fail(refusal("missing `directory`"));
    // The bound comes before the narrowing cast, so a huge number cannot wrap round to a valid
    // folder: 2^32 + 1 could otherwise become 1.
    const auto folder = number->as_unsigned() <= 64 ? folders.lookup(static_cast<int>(number->as_unsigned()))
                                                     : std::optional<fs::path>();
    if (!folder) return fail(refusal("unknown path"));
    std::string relative;
    if (const json::Value* path = args.find("path"); path != nullptr && !path->is_null()) {
      auto text = path_arg(args, "path");
      if (!text) return fail(text.error());
      relative = *text;
    }
    if (relative.empty()) return json::Value(normal_text(folder->string()));
    // The climb test needs the normalised text: "a/../b" becomes "b" and passes, "a/../../b"
    // becomes "../b" and is refused. A leading "/" is tested too, because operator/ would drop the
    // base folder for an absolute right side.
    const std::string inner = fs::path(relative).lexically_normal().string();
    if (relative.starts_with('/') || inner == ".." || inner.starts_with("../")) {
      return fail(refusal("path leaves its base folder: " + relative));
    }
    return json::Value(normal_text((*folder / inner).string()));
  }
  return fail(refusal("unknown path command: " + std::string(command)));
}

}  // namespace quaverlin::shell
