#pragma once
// The name the desktop application takes on the session bus.

#include <filesystem>
#include <string>

namespace quaverlin::shell {

// The application's own id on the user's usual data folder; on any other
// (QUAVERLIN_DATA_DIR pointing elsewhere) the id with a suffix drawn from
// that folder. A start is handed to a running window only when both work on
// the same folder: a start on another folder is an instance of its own,
// which the folder's lock then lets run. Folders compare after `.`, `..`
// and links are resolved as far as they exist.
std::string application_id_for(const std::filesystem::path& data_dir, const std::filesystem::path& usual_data_dir);

// The id for this process's data folder (the application's own id when
// either folder is unknown).
std::string application_id();

}  // namespace quaverlin::shell
