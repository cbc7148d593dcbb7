#pragma once
// What a terminal leaves on disk (its tape, every byte typed into it among
// them, and its history of submitted lines) is its user's alone: the files
// are made readable by their owner only, and so are the folders made for
// them.

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace quaverlin::terminal {

// The mode a tape or a history file is made with, and set to when an older
// one is opened for writing.
inline constexpr mode_t kOwnerOnlyFileMode = 0600;

// Takes the group's and others' access away from the open file (one made
// before files were kept to their owner); a file already kept so is left.
std::error_code restrict_to_owner(int fd);

// Makes `folder` and each missing folder above it with mode 0700 (less the
// umask). Folders that exist are left as they are.
std::error_code create_owner_only_folders(const std::filesystem::path& folder);

}  // namespace quaverlin::terminal
