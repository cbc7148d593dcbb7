#include "environment/copied_files.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"

namespace quaverlin::environment {

namespace fs = std::filesystem;

namespace {

// Paths separated by NUL bytes, which no path holds.
constexpr std::string_view kListName = "quaverlin-copied-files";

fs::path list_path(git_repository* repo) {
  return fs::path(std::string(git_text(git_repository_path(repo)))) / std::string(kListName);
}

std::set<std::string, std::less<>> read_list(const fs::path& path) {
  std::set<std::string, std::less<>> out;
  std::ifstream in(path, std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (!entry.empty()) out.insert(entry);
  }
  return out;
}

// Written whole beside the list and renamed over it, so a capture never
// reads half a list.
Result<void> write_list(const fs::path& path, const std::set<std::string, std::less<>>& entries) {
  const fs::path next = path.string() + fmt::format(".{}", ::getpid());
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    for (const auto& entry : entries) out << entry << '\0';
    out.close();
    if (!out) return fail(AppError::io(fmt::format("write {}", next.string())));
  }
  std::error_code ec;
  fs::rename(next, path, ec);
  if (ec) return fail(AppError::io(fmt::format("rename {}: {}", next.string(), ec.message())));
  return {};
}

template <class Change>
Result<void> change_list(const fs::path& worktree, Change change) {
  auto repo = open_repository(worktree);
  if (!repo) return fail(repo.error());
  const fs::path path = list_path(repo->get());
  auto entries = read_list(path);
  if (!change(entries)) return {};
  return write_list(path, entries);
}

}  // namespace

Result<void> record_copied_file(const fs::path& worktree, std::string_view relative) {
  return change_list(worktree, [&](auto& entries) { return entries.emplace(relative).second; });
}

Result<void> forget_copied_file(const fs::path& worktree, std::string_view relative) {
  return change_list(worktree, [&](auto& entries) { return entries.erase(std::string(relative)) > 0; });
}

std::set<std::string, std::less<>> copied_files(git_repository* repo) { return read_list(list_path(repo)); }

}  // namespace quaverlin::environment
