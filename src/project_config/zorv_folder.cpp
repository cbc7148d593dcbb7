#include "project_config/zorv_folder.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace quaverlin::project_config {

bool is_in_zorv_folder(std::string_view path) {
  if (!path.starts_with(kZorvFolder)) return false;
  return path.size() == kZorvFolder.size() || path[kZorvFolder.size()] == '/';
}

std::size_t count_status_entries_outside_zorv(std::span<const std::string> paths) {
  return static_cast<std::size_t>(std::ranges::count_if(
      paths, [](const std::string& p) { return !text::is_valid_utf8(p) || !is_in_zorv_folder(p); }));
}

}  // namespace quaverlin::project_config
