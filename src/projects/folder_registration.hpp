#pragma once
// One registration of a project repository folder at a time in the process.
// A clone or an import holds its target folder's turn from its look at the
// folder (a repository there? a project row for it?) through the insert of
// its row, so that two of them (the desktop window and a web-remote client
// cloning one repository at once) never both find the folder unregistered
// and give one repository two rows: the one that waited finds the other's
// row and answers it.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/keyed_mutex.hpp"

namespace quaverlin::projects {

using FolderRegistrationTurn = runtime::KeyedMutex<std::string>::Guard;

// Waits for the turn of `folder` (the resolved target, its links followed as
// far as it exists), saying so at info when another registration holds it;
// nothing when `stop` is requested first. Not recursive.
std::optional<FolderRegistrationTurn> wait_for_folder_registration(const std::filesystem::path& folder,
                                                                   std::stop_token stop);

}  // namespace quaverlin::projects
