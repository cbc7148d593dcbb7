/*
 * Creates uniquely named scratch folders below a process-wide root, or in the system's temporary
 * folder while no root is set. Releasing the root deletes it with everything in it, so folders
 * still in use must not outlive that call.
 */
#include "migration/scratch.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace quaverlin::migration {
namespace {

std::optional<std::filesystem::path> g_root;

}  // namespace

void use_scratch_root(const std::filesystem::path& root) {
  std::error_code ec;
  // Links are removed, never followed.
  std::filesystem::remove_all(root, ec);
  std::filesystem::create_directories(root, ec);
  if (!ec) g_root = root;
}

void release_scratch_root() {
  if (!g_root) return;
  std::error_code ec;
  std::filesystem::remove_all(*g_root, ec);
  g_root.reset();
}

Result<std::filesystem::path> make_scratch_folder(const std::string& prefix) {
  std::filesystem::path base;
  if (g_root) {
    base = *g_root;
  } else {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) return fail(AppError::io("temporary folder: " + ec.message()));
  }
  // mkdtemp overwrites the six X in place, so the string must be writable and afterwards holds the
  // real path.
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(AppError::io("create temporary folder: " + std::string(std::strerror(errno))));
  }
  return std::filesystem::path(pattern);
}

}  // namespace quaverlin::migration
