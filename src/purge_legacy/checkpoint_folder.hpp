#pragma once
// Where a legacy checkpoint row keeps its files, and whether the purge may
// touch that folder. The paths come from stored rows: a relative one is
// taken against the data folder, links and ".." are resolved, and only a
// folder strictly inside the checkpoints root is ever measured or removed.

#include <filesystem>
#include <string_view>

namespace quaverlin::purge_legacy {

struct CheckpointFolder {
  enum class Place {
    inside,   // an existing folder below the checkpoints root: `path`, resolved
    missing,  // nothing there, or nothing that can be examined
    outside,  // an existing place the purge never touches: `path` as the row names it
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

}  // namespace quaverlin::purge_legacy
