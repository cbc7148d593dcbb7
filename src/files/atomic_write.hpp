#pragma once
// Replacing a file so that readers see either the old or the new contents,
// never a part: the text goes to "<name>.tmp" beside the file, is flushed to
// disk and renamed over the file.

#include <filesystem>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::files {

// Creates or replaces `path`; a new file gets the default mode (0666 less the umask).
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents);

// The same, and the file ends with exactly `mode` (e.g. owner_only for key files).
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                               std::filesystem::perms mode);

constexpr std::filesystem::perms owner_only =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

}  // namespace quaverlin::files
