#pragma once
// An image pasted into a terminal becomes a file whose path the user can hand
// to the agent.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::terminal {

// "png" for "image/png", "jpg" for "image/jpeg" and "image/jpg", "gif",
// "webp", "bmp"; "png" for anything else.
[[nodiscard]] std::string_view paste_image_extension(std::string_view mime_type);

// Removes the folder's "quaverlin-paste-" files older than an hour.
void remove_stale_paste_images(const std::filesystem::path& folder);

// Writes "quaverlin-paste-<uuid>.<ext>" into `folder` (created 0600) and
// returns its path; fails with "Failed to write paste image: ...".
Result<std::string> pty_paste_image(const std::filesystem::path& folder, std::string_view bytes,
                                    std::string_view mime_type);

// Largest paste image handed back to the front end.
inline constexpr std::uintmax_t kMaxPasteImageBytes = 64ull * 1024 * 1024;

// The bytes of a paste image written earlier: only a regular file of this
// user under the temporary folder (after resolving links and "..") whose
// name begins with "quaverlin-paste-".
Result<std::string> pty_read_paste_image_bytes(const std::filesystem::path& path,
                                               const std::filesystem::path& temp_folder);

}  // namespace quaverlin::terminal
