#include "environment/git_folders.hpp"

#include <string>
#include <system_error>

#include "files/read_regular_file.hpp"

namespace quaverlin::environment {

namespace fs = std::filesystem;

namespace {

// git's pointer files hold one short line; anything longer is not one.
constexpr std::size_t kPointerFileLimit = 4096;

// The path a pointer file names, resolved from `base` when it is relative;
// none when it cannot be read or names nothing that exists.
std::optional<fs::path> named_folder(const fs::path& file, std::string_view prefix, const fs::path& base) {
  auto text = read_git_pointer_file(file);
  if (!text || !text->starts_with(prefix)) return std::nullopt;
  std::string named = text->substr(prefix.size());
  if (const auto end = named.find('\n'); end != std::string::npos) named.resize(end);
  while (!named.empty() && (named.back() == '\r' || named.back() == ' ' || named.back() == '\t')) named.pop_back();
  if (named.empty()) return std::nullopt;
  const fs::path folder(named);
  std::error_code ec;
  auto resolved = fs::canonical(folder.is_absolute() ? folder : base / folder, ec);
  if (ec || !fs::is_directory(resolved, ec)) return std::nullopt;
  return resolved;
}

}  // namespace

std::optional<std::string> read_git_pointer_file(const fs::path& file) {
  auto text = files::read_regular_file(file, file.string(), kPointerFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<fs::path> work_tree_git_dir(const fs::path& top) {
  const fs::path dot_git = top / ".git";
  std::error_code ec;
  if (fs::is_directory(dot_git, ec)) {
    auto resolved = fs::canonical(dot_git, ec);
    if (ec) return std::nullopt;
    return resolved;
  }
  if (!fs::is_regular_file(dot_git, ec)) return std::nullopt;
  return named_folder(dot_git, "gitdir: ", top);
}

std::optional<fs::path> git_common_dir(const fs::path& git_dir) {
  std::error_code ec;
  const fs::path pointer = git_dir / "commondir";
  if (!fs::exists(fs::symlink_status(pointer, ec))) {
    auto resolved = fs::canonical(git_dir, ec);
    if (ec) return std::nullopt;
    return resolved;
  }
  return named_folder(pointer, "", git_dir);
}

}  // namespace quaverlin::environment
