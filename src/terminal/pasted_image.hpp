#pragma once
// An image pasted into a terminal becomes a file whose path the user can hand
// to the agent.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::terminal {

// "png" for "image/png", "jpg" for "image/jpeg" and "image/jpg", "gif",
// "webp", "bmp"; "png" for anything else.
[[nodiscard]] std::string_view paste_image_extension(std::string_view mime_type);

// Removes the folder's "quaverlin-paste-" files older than an hour.
void remove_stale_paste_images(const std::filesystem::path& folder);

// The largest image a paste writes: the largest request the web remote
// takes (16 MiB) with room for its header.
inline constexpr std::size_t kPasteImageLimit = 15 * 1024 * 1024;

// Calls `remove` (which takes away the terminal's folder of pasted images,
// left empty) only while the terminal `terminal_id` neither runs nor starts:
// a running terminal's sandbox shows the very folder made as it started, and
// one made again would stay hidden from it.
using RemoveUnlessRunning = std::function<void(std::string_view terminal_id, const std::function<void()>& remove)>;

// Writes "quaverlin-paste-<uuid>.<ext>" into `folder` (made if missing; the
// file created 0600) and returns its path; refuses an image larger than
// kPasteImageLimit (invalid_operation), fails with "Failed to write paste
// image: ..." otherwise. Stale images go first: the folder's, and at the
// first paste of the run into a terminal's folder (pasted_images_folder),
// those of every terminal's folder; another terminal's folder left empty
// then goes through `unless_running` (with none, as where no terminal runs,
// it goes at once).
Result<std::string> pty_paste_image(const std::filesystem::path& folder, std::string_view bytes,
                                    std::string_view mime_type, const RemoveUnlessRunning& unless_running = {});

// Where images pasted into the terminal `terminal_id` (a valid terminal id)
// are written: a folder of the data folder of its own, which the terminal's
// sandbox shows read-only; the sandbox's temporary folder is its own, and the
// other terminals' images stay hidden from it.
[[nodiscard]] std::filesystem::path pasted_images_folder(const std::filesystem::path& data_dir,
                                                         std::string_view terminal_id);

// Removes the pasted images folders of the session's terminals (its own, its
// shells', its guest agents'); returns how many went. Only real folders that
// resolve inside the data folder's pasted images folder, and no link in them
// is followed. An empty data folder or an id that is not a valid terminal id
// removes nothing.
std::size_t delete_session_pasted_images(const std::filesystem::path& data_dir, std::string_view session_id);

// Largest paste image handed back to the front end.
inline constexpr std::uintmax_t kMaxPasteImageBytes = 64ull * 1024 * 1024;

// The bytes of a paste image written earlier: only a regular file of this
// user whose name begins with "quaverlin-paste-", under the temporary folder
// or (at most kPasteImageLimit) under the pasted images folder of `data_dir`
// (none when empty), after resolving links and "..".
Result<std::string> pty_read_paste_image_bytes(const std::filesystem::path& path,
                                               const std::filesystem::path& temp_folder,
                                               const std::filesystem::path& data_dir);

}  // namespace quaverlin::terminal
