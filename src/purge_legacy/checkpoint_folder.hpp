#pragma once
// Where a legacy checkpoint row keeps its files, and whether the purge may
// touch that folder. The paths come from stored rows: a relative one is
// taken against the data folder, and the folders on the way to it are
// resolved (links, ".."), but the checkpoint folder's own name never is: a
// link standing there is no folder of the row's own. Only a folder inside
// the checkpoints folder of the row's own session (<root>/<session>/<id> or
// deeper) is ever measured or removed.

#include <filesystem>
#include <string_view>
#include <vector>

namespace quaverlin::purge_legacy {

struct CheckpointFolder {
  enum class Place {
    inside,   // an existing entry below <root>/<session>: `path`, its folders resolved
    missing,  // nothing there, or nothing that can be examined
    outside,  // an existing place the purge never touches: `path` as the row names it
    link,     // a link where the folder should be, never followed: `path`, its folders resolved
  };
  Place place = Place::missing;
  std::filesystem::path path;
};

// The folder of the checkpoint's manifest; for a manifest path without a
// parent (empty, or a root alone) <checkpoints root>/<session id>/<id>,
// where both ids must be plain folder names. A bare file name has the empty
// parent, which cannot be examined: missing.
CheckpointFolder checkpoint_folder_of(const std::filesystem::path& data_dir,
                                      const std::filesystem::path& checkpoints_root, std::string_view id,
                                      std::string_view session_id, std::string_view manifest_path);

// Where removing something would take the files of a row that stays: the
// entry of its checkpoint folder (its folders resolved, its own name as it
// is) and where that leads (every link resolved). Whatever a row names
// counts, inside the checkpoints root or not; what cannot be resolved is
// left out.
std::vector<std::filesystem::path> places_of_kept_row(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& checkpoints_root,
                                                      std::string_view id, std::string_view session_id,
                                                      std::string_view manifest_path);

}  // namespace quaverlin::purge_legacy
