#include "shell/application_id.hpp"

#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "paths/paths.hpp"
#include "shell/app_context.hpp"

namespace quaverlin::shell {
namespace {

std::filesystem::path resolved(const std::filesystem::path& folder) {
  std::error_code error;
  auto whole = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, error), error);
  if (error) return folder.lexically_normal();
  // "/a/b/" and "/a/b" are one folder.
  return whole.has_filename() ? whole : whole.parent_path();
}

// FNV-1a: the same folder gives the same suffix in every build.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

std::string application_id_for(const std::filesystem::path& data_dir, const std::filesystem::path& usual_data_dir) {
  const auto folder = resolved(data_dir);
  if (folder == resolved(usual_data_dir)) return std::string(kApplicationId);
  // A bus name element: letters, digits and '_', not starting with a digit.
  return fmt::format("{}.folder_{:016x}", kApplicationId, fnv1a(folder.string()));
}

std::string application_id() {
  auto data_dir = paths::resolve_data_dir();
  auto usual = paths::app_data_dir();
  if (!data_dir || !usual || data_dir->empty()) return std::string(kApplicationId);
  return application_id_for(*data_dir, *usual);
}

}  // namespace quaverlin::shell
