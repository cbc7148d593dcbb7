/*
 * Judges a change by its bytes first and asks for the `diff` attribute only when neither side has
 * an early NUL.
 */
#include "environment/binary_content.hpp"

namespace quaverlin::environment {

namespace {

constexpr std::size_t kSniffLength = 8192;

}  // namespace

bool looks_binary(std::string_view bytes) { return bytes.substr(0, kSniffLength).find('\0') != std::string_view::npos; }

bool diff_attribute_unset(git_repository* repo, const std::string& path) {
  const char* value = nullptr;
  // A failed lookup counts as not unset, and its error is cleared so that it cannot colour a later
  // message.
  if (git_attr_get(&value, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(), "diff") != 0) {
    git_error_clear();
    return false;
  }
  return git_attr_value(value) == GIT_ATTR_VALUE_FALSE;
}

bool diffs_as_binary(git_repository* repo, const std::string& path, std::string_view old_bytes,
                     std::string_view new_bytes) {
  return looks_binary(old_bytes) || looks_binary(new_bytes) || diff_attribute_unset(repo, path);
}

}  // namespace quaverlin::environment
