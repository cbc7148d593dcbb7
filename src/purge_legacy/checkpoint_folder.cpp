#include "purge_legacy/checkpoint_folder.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>

#include "paths/path_inside.hpp"

namespace quaverlin::purge_legacy {
namespace {

namespace fs = std::filesystem;

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

struct NamedFolder {
  fs::path folder;
  // False for the root's folder of a row whose ids are no plain names.
  bool plain = true;
};

// The folder as the row names it, a relative one taken against the data
// folder. A bare file name has no parent folder either: its folder is the
// one the checkpoints root keeps for it, not the working folder.
NamedFolder named_folder(const fs::path& data_dir, const fs::path& checkpoints_root, std::string_view id,
                         std::string_view session_id, std::string_view manifest_path) {
  const fs::path stored{std::string(manifest_path)};
  if (stored.empty() || !stored.has_relative_path() || stored.parent_path().empty()) {
    return {checkpoints_root / std::string(session_id) / std::string(id),
            is_plain_name(id) && is_plain_name(session_id)};
  }
  fs::path folder = stored.parent_path();
  if (folder.is_relative()) folder = data_dir / folder;
  return {std::move(folder), true};
}

// The folder's own entry: the folders on the way resolved, its last name
// kept as it is, so that a link there is never followed. None when that
// name is no folder's own ("/", ".", "..") or the way cannot be resolved.
std::optional<fs::path> entry_of(const fs::path& folder) {
  const fs::path name = folder.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  const fs::path parent = fs::weakly_canonical(folder.parent_path(), ec);
  if (ec) return std::nullopt;
  return parent / name;
}

}  // namespace

CheckpointFolder checkpoint_folder_of(const fs::path& data_dir, const fs::path& checkpoints_root, std::string_view id,
                                      std::string_view session_id, std::string_view manifest_path) {
  const auto named = named_folder(data_dir, checkpoints_root, id, session_id, manifest_path);
  const fs::path& folder = named.folder;
  if (!named.plain) return {CheckpointFolder::Place::outside, folder};
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(checkpoints_root, ec);
  if (ec) return {CheckpointFolder::Place::outside, folder};
  const auto entry = entry_of(folder);
  // Looking is harmless anywhere; only what lies inside is touched.
  struct stat st {};
  if (entry && ::lstat(entry->c_str(), &st) != 0) return {CheckpointFolder::Place::missing, folder};
  if (!entry) {
    // No entry of its own ("checkpoints/s1/c1/.."): never touched, but
    // nothing there is no place to keep a row for either.
    const fs::path resolved = fs::weakly_canonical(folder, ec);
    if (ec || ::lstat(resolved.c_str(), &st) != 0) return {CheckpointFolder::Place::missing, folder};
    return {CheckpointFolder::Place::outside, folder};
  }
  // The checkpoints of a session lie in its own folder, one folder each: the
  // session's folder itself, or the root, holds those of other checkpoints.
  const fs::path session_folder = root / std::string(session_id);
  if (!is_plain_name(session_id) || !paths::is_within(*entry, session_folder) || *entry == session_folder) {
    return {CheckpointFolder::Place::outside, folder};
  }
  if (S_ISLNK(st.st_mode)) return {CheckpointFolder::Place::link, *entry};
  return {CheckpointFolder::Place::inside, *entry};
}

std::vector<fs::path> places_of_kept_row(const fs::path& data_dir, const fs::path& checkpoints_root,
                                         std::string_view id, std::string_view session_id,
                                         std::string_view manifest_path) {
  const auto named = named_folder(data_dir, checkpoints_root, id, session_id, manifest_path);
  std::vector<fs::path> places;
  if (auto entry = entry_of(named.folder)) places.push_back(std::move(*entry));
  std::error_code ec;
  if (fs::path resolved = fs::weakly_canonical(named.folder, ec); !ec) {
    if (places.empty() || resolved != places.front()) places.push_back(std::move(resolved));
  }
  return places;
}

}  // namespace quaverlin::purge_legacy
