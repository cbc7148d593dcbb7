#include "substrate/tree_names.hpp"

#include <string>

namespace quaverlin::substrate {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The code points a case-folding file system (HFS+) ignores in names: the
// joiners and direction marks U+200C-U+200F, U+202A-U+202E, U+206A-U+206F
// and the byte order mark U+FEFF, all three bytes long in UTF-8.
bool ignorable_at(std::string_view name, std::size_t i) {
  if (i + 2 >= name.size()) return false;
  const auto b0 = static_cast<unsigned char>(name[i]);
  const auto b1 = static_cast<unsigned char>(name[i + 1]);
  const auto b2 = static_cast<unsigned char>(name[i + 2]);
  if (b0 == 0xE2 && b1 == 0x80) return (b2 >= 0x8C && b2 <= 0x8F) || (b2 >= 0xAA && b2 <= 0xAE);
  if (b0 == 0xE2 && b1 == 0x81) return b2 >= 0xAA && b2 <= 0xAF;
  return b0 == 0xEF && b1 == 0xBB && b2 == 0xBF;
}

// The name as a folding file system compares it: ASCII letters in lower
// case, ignorable code points dropped.
std::string folded(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ignorable_at(name, i)) {
      i += 2;
      continue;
    }
    out.push_back(lower(name[i]));
  }
  return out;
}

// Windows drops trailing dots and spaces, and reads what follows a colon
// as a stream of the file before it: ".git . ", ".git::$INDEX_ALLOCATION"
// and "git~1" (the short name of ".git") all open ".git".
bool only_dots_and_spaces_or_a_stream(std::string_view rest) {
  for (char c : rest) {
    if (c == ':') return true;
    if (c != '.' && c != ' ') return false;
  }
  return true;
}

bool names_dot_git(std::string_view name) {
  const std::string f = folded(name);
  if (f.starts_with(".git") && only_dots_and_spaces_or_a_stream(std::string_view(f).substr(4))) return true;
  // The short names of the first few entries starting with "git".
  return f.size() >= 5 && f.starts_with("git~") && f[4] >= '1' && f[4] <= '4' &&
         only_dots_and_spaces_or_a_stream(std::string_view(f).substr(5));
}

}  // namespace

bool is_safe_tree_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  return !names_dot_git(name);
}

}  // namespace quaverlin::substrate
