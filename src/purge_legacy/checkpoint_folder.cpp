#include "purge_legacy/checkpoint_folder.hpp"

#include <sys/stat.h>

#include <system_error>

#include "paths/path_inside.hpp"

namespace quaverlin::purge_legacy {
namespace {

namespace fs = std::filesystem;

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

CheckpointFolder checkpoint_folder_of(const fs::path& data_dir, const fs::path& checkpoints_root, std::string_view id,
                                      std::string_view session_id, std::string_view manifest_path) {
  const fs::path stored{std::string(manifest_path)};
  fs::path folder;
  // A bare file name has no parent folder either: its folder is the one the
  // checkpoints root keeps for it, not the working folder.
  if (stored.empty() || !stored.has_relative_path() || stored.parent_path().empty()) {
    if (!is_plain_name(id) || !is_plain_name(session_id)) {
      return {CheckpointFolder::Place::outside, checkpoints_root / std::string(session_id) / std::string(id)};
    }
    folder = checkpoints_root / std::string(session_id) / std::string(id);
  } else {
    folder = stored.parent_path();
    if (folder.is_relative()) folder = data_dir / folder;
  }
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(checkpoints_root, ec);
  if (ec) return {CheckpointFolder::Place::outside, folder};
  const fs::path resolved = fs::weakly_canonical(folder, ec);
  if (ec) return {CheckpointFolder::Place::missing, folder};
  // Looking is harmless anywhere; only what lies inside is touched.
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0) return {CheckpointFolder::Place::missing, folder};
  if (resolved == root || !paths::is_within(resolved, root)) return {CheckpointFolder::Place::outside, folder};
  return {CheckpointFolder::Place::inside, resolved};
}

}  // namespace quaverlin::purge_legacy
