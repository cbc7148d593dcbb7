#include "terminal_commands/instruction_imports.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "files/read_regular_file.hpp"
#include "paths/path_inside.hpp"

namespace quaverlin::terminal_commands {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLargestInstructions = 4 * 1024 * 1024;
// As deep as either CLI follows imports, and no more files than that allows
// in any sensible set of instructions.
constexpr int kDeepestImport = 5;
constexpr std::size_t kMostImports = 256;

bool is_space(char c) { return std::string_view(" \t\r\n\f\v").find(c) != std::string_view::npos; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where text between backticks lies: a run of them up to the next run as
// long, as the CLIs tell code from text.
std::vector<std::pair<std::size_t, std::size_t>> code_regions(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t at = text.find('`'); at != std::string_view::npos;) {
    const auto run_end = std::min(text.find_first_not_of('`', at), text.size());
    const std::string closing(run_end - at, '`');
    const auto close = text.find(closing, run_end);
    if (close == std::string_view::npos) {
      at = text.find('`', run_end);
      continue;
    }
    out.emplace_back(at, close + closing.size());
    at = text.find('`', close + closing.size());
  }
  return out;
}

// The file an import's word names, or nothing where the CLI takes it for none.
std::optional<fs::path> imported_file(std::string_view text, std::size_t after_at, const fs::path& base,
                                      const fs::path& home, ImportSyntax syntax) {
  std::string name;
  if (syntax == ImportSyntax::claude_code) {
    // A backslash ends the name unless a space follows it.
    for (std::size_t i = after_at; i < text.size() && !is_space(text[i]); ++i) {
      if (text[i] != '\\') {
        name.push_back(text[i]);
      } else if (i + 1 < text.size() && text[i + 1] == ' ') {
        name.push_back(' ');
        ++i;
      } else {
        break;
      }
    }
    name = name.substr(0, name.find('#'));
    if (name.empty() || name == "/") return std::nullopt;
    if (name.starts_with("~/")) return (home / name.substr(2)).lexically_normal();
    if (name.front() == '/') return fs::path(name).lexically_normal();
    const char first = name.front();
    if (!is_letter(first) && !is_digit(first) && first != '.' && first != '_' && first != '-') return std::nullopt;
  } else {
    auto end = after_at;
    while (end < text.size() && !is_space(text[end])) ++end;
    name = std::string(text.substr(after_at, end - after_at));
    if (name.empty() || (name.front() != '.' && name.front() != '/' && !is_letter(name.front()))) return std::nullopt;
    for (const std::string_view scheme : {"file://", "http://", "https://"}) {
      if (name.starts_with(scheme)) return std::nullopt;
    }
  }
  return (base / name).lexically_normal();
}

std::vector<fs::path> imports_in(std::string_view text, const fs::path& base, const fs::path& home,
                                 ImportSyntax syntax) {
  std::vector<fs::path> out;
  const auto code = code_regions(text);
  for (auto at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (at > 0 && !is_space(text[at - 1])) continue;
    if (std::any_of(code.begin(), code.end(), [&](const auto& r) { return at >= r.first && at < r.second; })) continue;
    if (auto file = imported_file(text, at + 1, base, home, syntax)) out.push_back(std::move(*file));
  }
  return out;
}

}  // namespace

std::vector<fs::path> instruction_imports(const fs::path& file, const fs::path& home, ImportSyntax syntax) {
  std::vector<fs::path> out;
  // The files still to read, with how deep each lies.
  std::vector<std::pair<fs::path, int>> to_read{{file.lexically_normal(), 0}};
  while (!to_read.empty() && out.size() < kMostImports) {
    auto [at, depth] = std::move(to_read.back());
    to_read.pop_back();
    // The user's file may be a link (a dotfile manager's).
    const auto text = files::read_user_file(at, at.string(), kLargestInstructions);
    if (!text) continue;
    for (auto& imported : imports_in(*text, at.parent_path(), home, syntax)) {
      if (imported == file.lexically_normal() || std::find(out.begin(), out.end(), imported) != out.end()) continue;
      if (out.size() >= kMostImports) break;
      out.push_back(imported);
      if (depth + 1 < kDeepestImport) to_read.emplace_back(std::move(imported), depth + 1);
    }
  }
  return out;
}

std::vector<fs::path> gemini_context_files(const json::Value& settings, const fs::path& folder) {
  std::vector<fs::path> out;
  const json::Value* context = settings.find("context");
  const json::Value* named = context != nullptr ? context->find("fileName") : nullptr;
  if (named == nullptr) return out;
  std::vector<std::string> names;
  if (named->is_string()) names.push_back(named->as_string());
  if (named->is_array()) {
    for (const auto& item : named->as_array()) {
      if (item.is_string()) names.push_back(item.as_string());
    }
  }
  const fs::path own = folder.lexically_normal();
  for (auto& name : names) {
    // Gemini CLI trims each name.
    const auto begin = name.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) continue;
    name = name.substr(begin, name.find_last_not_of(" \t\r\n") - begin + 1);
    // Joined to the folder as it is, a leading "/" too.
    const fs::path path = (own / name.substr(std::min(name.find_first_not_of('/'), name.size()))).lexically_normal();
    // One that names the folder itself ("." or "/") comes out as it with a
    // trailing separator.
    if (!paths::is_within(path, own) || path == own || !path.has_filename()) continue;
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  }
  return out;
}

}  // namespace quaverlin::terminal_commands
