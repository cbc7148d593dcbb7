/*
 * Decides whether a path may become a project's folder and whether a text may be its name. The
 * path is tested as text first, then resolved on disk, compared with the home folder and at last
 * opened with libgit2. The home test compares paths whose links and ".." are already resolved, so
 * it must come after the resolving step.
 */
#include "projects/project_folder.hpp"

#include <git2.h>

#include "environment/git_library.hpp"
#include "platform/known_folders.hpp"
#include "text/utf8.hpp"

namespace quaverlin::projects {
namespace {

namespace fs = std::filesystem;

// "/srv/app/" has an empty last component and becomes "/srv/app"; the root stays as it is.
fs::path without_trailing_separator(fs::path path) {
  if (path.filename().empty() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
  return path;
}

// `inner` is `outer` or lies below it (both resolved).
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // Compared component by component: "/srv/app2" does not lie within "/srv/app", though a plain
  // prefix test would say so.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::string shown(std::string_view path) { return text::lossy_utf8(path); }

}  // namespace

bool may_be_project_folder(const fs::path& resolved) {
  if (resolved.empty() || resolved == resolved.root_path()) return false;
  const auto home = platform::home_dir();
  if (!home) return true;
  std::error_code ec;
  const fs::path resolved_home = without_trailing_separator(fs::weakly_canonical(*home, ec));
  if (ec || resolved_home.empty()) return true;
  // With the home folder at "/home/u", both "/home" and "/home/u" are refused and "/home/u/app"
  // passes.
  return !lies_within(resolved_home, without_trailing_separator(resolved));
}

Result<fs::path> check_project_folder(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return fail(AppError::invalid_operation("The project folder must be an absolute path"));
  }
  const fs::path given(path);
  if (!given.is_absolute()) {
    return fail(AppError::invalid_operation("The project folder must be an absolute path: " + shown(path)));
  }
  std::error_code ec;
  const fs::path resolved = without_trailing_separator(fs::canonical(given, ec));
  if (ec) return fail(AppError::invalid_operation("Folder does not exist: " + shown(path)));
  if (!fs::is_directory(resolved, ec)) {
    return fail(AppError::invalid_operation("The project folder " + shown(path) + " is not a folder"));
  }
  if (!may_be_project_folder(resolved)) {
    return fail(AppError::invalid_operation("The project folder " + shown(path) +
                                            " holds the home folder: choose the repository's own folder"));
  }
  environment::ensure_git_library();
  git_repository* raw = nullptr;
  // Without the no-search flag libgit2 would walk up to a parent's repository and so accept a
  // plain subfolder of one.
  if (git_repository_open_ext(&raw, resolved.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    git_error_clear();
    return fail(AppError::invalid_operation("Folder " + shown(path) + " is not a git repository"));
  }
  environment::GitPtr<git_repository> repo(raw);
  return resolved;
}

Result<void> check_project_name(std::string_view name) {
  bool blank = true;
  // Unsigned, since the bytes of a UTF-8 letter such as "é" (0xC3 0xA9) would be negative as
  // signed chars and count as below 0x20.
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      return fail(AppError::invalid_operation("The project name must not hold control characters or line breaks"));
    }
    if (c != ' ') blank = false;
  }
  if (blank) return fail(AppError::invalid_operation("The project name must not be empty"));
  return {};
}

}  // namespace quaverlin::projects
