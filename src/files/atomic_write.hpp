#pragma once
// Replacing a file so that readers see either the old or the new contents,
// never a part: the text goes to "<name>.tmp" beside the file, is flushed to
// disk and renamed over the file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::files {

// Creates or replaces `path`; a replaced file keeps its mode, a new file gets
// the default mode (0666 less the umask).
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents);

// The same, and the file ends with exactly `mode` (e.g. owner_only for key files).
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                               std::filesystem::perms mode);

// A failed replacement: whether the text was already complete in "<name>.tmp"
// and only the rename failed, the step, and the system's reason.
struct ReplaceFailure {
  bool at_rename = false;
  std::string step;   // "write temporary file", "rename temporary file", ...
  std::string cause;  // e.g. "Is a directory"
};

struct ReplaceOptions {
  // The mode the file ends with; when absent, the mode of the file replaced,
  // or the default mode for a new one.
  std::optional<std::filesystem::perms> mode;
  // Leave the complete new text in "<name>.tmp" when only the rename fails
  // (where the caller promises it there); otherwise it is removed.
  bool keep_temporary_on_rename_failure = false;
};

// The mechanism under write_file_atomic, for callers that word each failure
// themselves.
std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view contents,
                                                 const ReplaceOptions& options = {});

constexpr std::filesystem::perms owner_only =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

}  // namespace quaverlin::files
