/*
 * Keeps files and folders to their owner: one function narrows the mode of an open file, the other
 * makes the missing part of a folder path from the top down.
 */
#include "terminal/owner_only_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace quaverlin::terminal {

std::error_code restrict_to_owner(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return {errno, std::generic_category()};
  // A mode of 0644 leaves 044 here and becomes 0600; 0700 or 0400 leaves 0 and stays.
  if ((info.st_mode & 077) == 0) return {};
  if (::fchmod(fd, kOwnerOnlyFileMode) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code create_owner_only_folders(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::vector<fs::path> missing;
  fs::path at = folder;
  std::error_code ec;
  while (!at.empty()) {
    const auto status = fs::status(at, ec);
    if (status.type() == fs::file_type::directory) break;
    if (status.type() == fs::file_type::none) return ec;
    if (status.type() != fs::file_type::not_found) return std::make_error_code(std::errc::not_a_directory);
    // Collected deepest first and made in reverse: for /d/a/b with only /d there, /d/a is made
    // before /d/a/b.
    missing.push_back(at);
    if (!at.has_relative_path()) break;
    at = at.parent_path();
  }
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    if (::mkdir(made->c_str(), 0700) == 0) continue;
    // Saved before the status call below can change errno.
    const int error = errno;
    // Made by another writer meanwhile: a folder will do.
    if (error == EEXIST) {
      if (fs::is_directory(fs::status(*made, ec))) continue;
      return std::make_error_code(std::errc::not_a_directory);
    }
    return {error, std::generic_category()};
  }
  return {};
}

}  // namespace quaverlin::terminal
