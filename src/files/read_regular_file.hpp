#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::files {

// The whole of a regular file that a caller named. It is opened without
// blocking (a named pipe cannot hang the caller) and without following a
// last link; a folder or any other kind of entry is an error, never an
// exception from a stream. Errors are io errors "Failed to read {name}:
// {reason}", `name` being the file as the caller shows it.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::string_view name);

// The same for a file that may be at most `max_bytes` long: a longer one
// fails with "{name} is larger than {max_bytes} bytes", read no further.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::string_view name,
                                      std::size_t max_bytes);

// The same for a file of the user's own, which may be a link (a dotfile
// manager's): every link on its path resolved first, then read there as
// above. One that leads nowhere fails as a missing file does.
Result<std::string> read_user_file(const std::filesystem::path& path, std::string_view name, std::size_t max_bytes);

// The largest file read whole to be sent to a client (a worktree's file an
// agent may have made as large as the disk allows): 256 MiB.
inline constexpr std::size_t kLargestFileSent = std::size_t{256} * 1024 * 1024;

}  // namespace quaverlin::files
