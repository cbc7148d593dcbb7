#include "project_config/zorv_folder.hpp"

#include <algorithm>

#include "text/unicode_chars.hpp"

namespace quaverlin::project_config {

namespace {

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (text::next_utf8_char(text, pos).code_point < 0) return false;
  }
  return true;
}

}  // namespace

bool is_in_zorv_folder(std::string_view path) {
  if (!path.starts_with(kZorvFolder)) return false;
  return path.size() == kZorvFolder.size() || path[kZorvFolder.size()] == '/';
}

std::size_t count_status_entries_outside_zorv(std::span<const std::string> paths) {
  return static_cast<std::size_t>(std::ranges::count_if(
      paths, [](const std::string& p) { return !is_valid_utf8(p) || !is_in_zorv_folder(p); }));
}

}  // namespace quaverlin::project_config
