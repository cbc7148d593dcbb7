#include "substrate/tree_names.hpp"

#include <string>

namespace quaverlin::substrate {

bool is_safe_tree_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  while (!lower.empty() && (lower.back() == '.' || lower.back() == ' ')) lower.pop_back();
  return lower != ".git" && lower != "git~1";
}

}  // namespace quaverlin::substrate
