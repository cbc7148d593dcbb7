#include "projects/clone_url.hpp"

namespace quaverlin::projects {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::optional<CloneUrlParts> parse_clone_url(std::string_view url) {
  url = trim(url);
  if (url.size() < 4) return std::nullopt;
  std::string_view host;
  std::string_view path;
  if (url.starts_with("git@")) {
    const auto rest = url.substr(4);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    path = rest.substr(colon + 1);
  } else {
    std::string_view rest;
    for (std::string_view scheme : {"https://", "http://", "ssh://git@"}) {
      if (url.starts_with(scheme)) {
        rest = url.substr(scheme.size());
        break;
      }
    }
    if (rest.empty()) return std::nullopt;
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  while (path.ends_with('/')) path.remove_suffix(1);
  while (path.ends_with(".git")) path.remove_suffix(4);
  const auto last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  const auto owner = path.substr(0, last);
  const auto repo = path.substr(last + 1);
  if (owner.empty() || repo.empty()) return std::nullopt;
  return CloneUrlParts{std::string(host), std::string(owner), std::string(repo)};
}

bool has_remote_clone_url(const db::Project& project) {
  return project.clone_url && !project.clone_url->empty() && parse_clone_url(*project.clone_url).has_value();
}

}  // namespace quaverlin::projects
