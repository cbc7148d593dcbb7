#include "files/folders_without_links.hpp"

#include <system_error>

#include <fmt/format.h>

namespace quaverlin::files {

namespace fs = std::filesystem;
using error::AppError;

Result<void> create_folders_without_links(const fs::path& root, const fs::path& relative) {
  fs::path folder = root;
  for (const auto& part : relative) {
    if (part.empty() || part == "." || part == "..") {
      return std::unexpected(AppError::invalid_operation(fmt::format("Invalid folder {}", relative.string())));
    }
    folder /= part;
    std::error_code ec;
    const auto status = fs::symlink_status(folder, ec);
    if (fs::is_symlink(status)) {
      return std::unexpected(AppError::invalid_operation(
          fmt::format("{} is a symbolic link: nothing is written through it", folder.string())));
    }
    if (fs::exists(status)) {
      if (!fs::is_directory(status)) {
        return std::unexpected(AppError::invalid_operation(fmt::format("{} is not a folder", folder.string())));
      }
      continue;
    }
    // A folder made meanwhile is as good; a link made meanwhile is refused
    // by the next look.
    if (!fs::create_directory(folder, ec) && ec) {
      return std::unexpected(AppError::io(fmt::format("Failed to create {}: {}", folder.string(), ec.message())));
    }
    if (fs::is_symlink(fs::symlink_status(folder, ec))) {
      return std::unexpected(AppError::invalid_operation(
          fmt::format("{} is a symbolic link: nothing is written through it", folder.string())));
    }
  }
  return {};
}

}  // namespace quaverlin::files
