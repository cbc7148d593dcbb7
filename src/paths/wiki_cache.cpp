/*
 * Builds a path from three strings, testing each as a single path component before the platform is
 * asked for its cache folder, so a bad part is reported first.
 */
#include "paths/wiki_cache.hpp"

#include <string>

#include "platform/known_folders.hpp"

namespace quaverlin::paths {
namespace {

bool single_component(std::string_view part) {
  // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it.
  return !part.empty() && part != "." && part != ".." && part.find_first_of(std::string_view("/\\\0", 3)) ==
                                                               std::string_view::npos;
}

}  // namespace

Result<std::filesystem::path> wiki_cache_dir(std::string_view host, std::string_view owner, std::string_view name) {
  for (std::string_view part : {host, owner, name}) {
    if (!single_component(part)) {
      return fail(AppError::config("Invalid wiki repository path component: '" + std::string(part) + "'"));
    }
  }
  auto cache = platform::cache_dir();
  if (!cache) return fail(AppError::config("Could not determine cache directory"));
  return *cache / "quaverlin" / "wikis" / std::string(host) / std::string(owner) / (std::string(name) + ".git");
}

}  // namespace quaverlin::paths
