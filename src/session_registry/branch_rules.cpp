#include "session_registry/branch_rules.hpp"

#include "environment/repository.hpp"

namespace quaverlin::session_registry {

namespace {

Result<void> refuse(std::string message) { return fail(AppError::invalid_operation(std::move(message))); }

}  // namespace

Result<void> validate_branch_name(std::string_view name) {
  if (name.empty()) return refuse("Branch name cannot be empty");
  if (name.find(' ') != std::string_view::npos) return refuse("Branch name cannot contain spaces");
  if (name.find("..") != std::string_view::npos) return refuse("Branch name cannot contain '..'");
  if (name.find("//") != std::string_view::npos) return refuse("Branch name cannot contain '//'");
  for (char c : std::string_view("~^:?*[]\\")) {
    if (name.find(c) != std::string_view::npos) return refuse(std::string("Branch name cannot contain '") + c + "'");
  }
  if (name.front() == '/' || name.back() == '/') return refuse("Branch name cannot start or end with '/'");
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = name.find('/', start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.starts_with('.')) return refuse("Path component cannot start with '.'");
    if (part.ends_with(".lock")) return refuse("Path component cannot end with '.lock'");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (name.find("@{") != std::string_view::npos) return refuse("Branch name cannot contain '@{'");
  if (name == "@") return refuse("Branch name cannot be '@'");
  return {};
}

Result<SessionBranchContext> collect_branch_context(const std::filesystem::path& repository,
                                                    std::string_view current) {
  auto repo = environment::open_repository(repository);
  if (!repo) return fail(AppError::git("Failed to open repo: " + repo.error().display()));
  SessionBranchContext context;
  if (auto local = environment::list_local_branches(repo->get())) {
    for (auto& name : *local) {
      if (name == current || name.starts_with("quaverlin/deleted/")) continue;
      context.local_branches.push_back(std::move(name));
    }
  }
  if (auto remote = environment::list_remote_branches(repo->get())) {
    for (const auto& name : *remote) {
      if (!name.starts_with("origin/") || name == "origin/HEAD") continue;
      std::string short_name = name.substr(7);
      if (short_name == current) continue;
      context.remote_branches.push_back(std::move(short_name));
    }
  }
  context.has_remote = environment::has_origin_remote(repo->get());
  return context;
}

}  // namespace quaverlin::session_registry
