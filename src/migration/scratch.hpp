#pragma once
// Where the migration makes its scratch folders: below the home folder's
// ".migration-scratch" while a run holds the run lock, so that what a killed
// run left there is removed by the next run; elsewhere the system's
// temporary folder.

#include <filesystem>
#include <string>

#include "error/app_error.hpp"

namespace quaverlin::migration {

// Takes `root` for this run's scratch folders and empties it of what an
// earlier run left; `release_scratch_root` returns to the system's folder.
void use_scratch_root(const std::filesystem::path& root);
void release_scratch_root();

// A new empty folder "<prefix>XXXXXX" in the scratch root.
Result<std::filesystem::path> make_scratch_folder(const std::string& prefix);

}  // namespace quaverlin::migration
