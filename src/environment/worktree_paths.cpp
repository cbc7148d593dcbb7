#include "environment/worktree_paths.hpp"
#include "text/base64.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace quaverlin::environment {
namespace {

namespace fs = std::filesystem;

Result<fs::path> workdir_of(git_repository* repo) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return fail(AppError::git("No working directory"));
  return fs::path(workdir);
}

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // the trailing separator of the work tree
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

}  // namespace

Result<fs::path> resolve_repository_path(git_repository* repo, const std::string& relative) {
  auto workdir = workdir_of(repo);
  if (!workdir) return fail(workdir.error());
  std::error_code ec;
  fs::path canonical = fs::canonical(*workdir / relative, ec);
  if (ec) return fail(AppError::git(fmt::format("Failed to resolve {}: {}", relative, ec.message())));
  fs::path root = fs::canonical(*workdir, ec);
  if (ec) return fail(AppError::git(fmt::format("Failed to resolve workdir: {}", ec.message())));
  if (!starts_with_components(canonical, root)) {
    return fail(AppError::git("Access denied: path is outside repository"));
  }
  return canonical;
}

Result<fs::path> join_worktree_relative_path(git_repository* repo, const std::string& relative) {
  auto workdir = workdir_of(repo);
  if (!workdir) return fail(workdir.error());
  fs::path rel(relative);
  if (rel.is_absolute() || rel.has_root_directory() || rel.has_root_name()) {
    return fail(AppError::git("Access denied: absolute paths are not allowed"));
  }
  for (const auto& part : rel) {
    if (part == "..") return fail(AppError::git("Access denied: '..' segments are not allowed"));
  }
  return *workdir / rel;
}

Result<std::string> read_worktree_file_base64(git_repository* repo, const std::string& relative) {
  auto path = resolve_repository_path(repo, relative);
  if (!path) return fail(path.error());
  std::ifstream in(*path, std::ios::binary);
  auto read_error = [&] {
    return AppError::git(fmt::format("Failed to read {}: {}", relative, std::strerror(errno)));
  };
  if (!in.is_open()) return fail(read_error());
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    return fail(read_error());
  }
  return text::encode_base64(bytes);
}

}  // namespace quaverlin::environment
