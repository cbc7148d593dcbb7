/*
 * Stores images pasted into a terminal as files, reads them back and clears them away.
 * pty_paste_image checks the size, sweeps old pastes, writes the bytes under a new name and
 * returns that path; pty_read_paste_image_bytes takes such a path only after checking where it
 * lies, its name, type, owner and size. The file name prefix and the folder layout tie the two
 * together, and the sweep by age goes by the same prefix. delete_session_pasted_images removes
 * whole folders, chosen by the terminal id in the folder name.
 */
#include "terminal/pasted_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "ids/random_ids.hpp"
#include "logging/logger.hpp"
#include "platform/unique_fd.hpp"
#include "terminal/recording_format.hpp"
#include "terminal/terminal_id.hpp"

namespace quaverlin::terminal {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPastedImagesFolder = "pasted-images";

// Whether `file` lies strictly below `root`, both already resolved.
bool lies_below(const fs::path& file, const fs::path& root) {
  // Compared name by name, not as text: with the root /tmp/a, /tmp/a/x lies below it, while
  // /tmp/ab and /tmp/a itself do not. An unresolved ".." would count as a plain name here.
  const auto [root_end, file_at] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return root_end == root.end() && file_at != file.end();
}

// The terminal folders of `root` that are real folders, links left out.
std::vector<fs::path> terminal_folders(const fs::path& root) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) folders.push_back(it->path());
  }
  return folders;
}

// A folder nobody pastes into again is swept too: every terminal's folder
// once a run, at the first paste into any of them; one left empty goes
// (rmdir takes only an empty folder) unless its terminal runs. `pasting` is
// the caller's own.
void sweep_stale_paste_images_once(const fs::path& root, const fs::path& pasting,
                                   const RemoveUnlessRunning& unless_running) {
  static std::mutex mutex;
  static std::set<fs::path> swept;
  {
    const std::lock_guard lock(mutex);
    // The root is marked before its sweep starts and the lock is let go at once, so a second paste
    // meanwhile neither waits nor sweeps again.
    if (!swept.insert(root).second) return;
  }
  for (const auto& folder : terminal_folders(root)) {
    remove_stale_paste_images(folder);
    // The caller is about to write into this folder, so it stays even when empty.
    if (folder == pasting) continue;
    const auto remove = [&folder] { ::rmdir(folder.c_str()); };
    // Folder names are escaped terminal ids.
    if (unless_running) {
      unless_running(terminal_id_from_path_name(folder.filename().string()), remove);
    } else {
      remove();
    }
  }
}

// Creates the paste file anew, private to the user; a folder swept away by
// another paste's sweep in the moment between is made again once.
int create_paste_file(const fs::path& folder, const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  return fd;
}

}  // namespace

std::string_view paste_image_extension(std::string_view mime_type) {
  if (mime_type == "image/jpeg" || mime_type == "image/jpg") return "jpg";
  if (mime_type == "image/gif") return "gif";
  if (mime_type == "image/webp") return "webp";
  if (mime_type == "image/bmp") return "bmp";
  // A type not listed above, an empty one included, gets png; the bytes are not looked at or
  // converted.
  return "png";
}

void remove_stale_paste_images(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : entries) {
    if (!entry.path().filename().string().starts_with("quaverlin-paste-")) continue;
    struct stat info {};
    // Only our own regular files: the temporary folder is shared.
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) continue;
    const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    // Age counts from the last write. A file exactly an hour old stays, and so does one whose time
    // lies in the future, as its age is negative.
    if (now - modified > std::chrono::seconds(3600)) ::unlink(entry.path().c_str());
  }
}

Result<std::string> pty_paste_image(const std::filesystem::path& folder, std::string_view bytes,
                                    std::string_view mime_type, const RemoveUnlessRunning& unless_running) {
  if (bytes.size() > kPasteImageLimit) {
    // The size is rounded up to a tenth, so that an image just over the limit does not read as
    // equal to it: 5 MiB and one byte is a little over 50 tenths, which becomes 51 and shows as
    // 5.1.
    return fail(AppError::invalid_operation(fmt::format("The image is too large to paste: {:.1f} MiB, at most {} MiB",
                                                        std::ceil(static_cast<double>(bytes.size()) * 10 / (1024 * 1024)) / 10,
                                                        kPasteImageLimit / (1024 * 1024))));
  }
  std::error_code ec;
  // A failure is not reported here: without the folder the file cannot be created either, and that
  // error is returned.
  std::filesystem::create_directories(folder, ec);
  // Only a folder directly under pasted-images has folders of other terminals beside it. For any
  // other folder the parent is left alone, and just the folder itself is swept below.
  if (folder.parent_path().filename() == kPastedImagesFolder) {
    sweep_stale_paste_images_once(folder.parent_path(), folder, unless_running);
  }
  remove_stale_paste_images(folder);
  const auto path =
      folder / fmt::format("quaverlin-paste-{}.{}", ids::new_uuid_v4(), paste_image_extension(mime_type));
  const int fd = create_paste_file(folder, path);
  if (fd < 0) return fail(AppError::internal(fmt::format("Failed to write paste image: {}", std::strerror(errno))));
  platform::UniqueFd file{fd};
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      return fail(AppError::internal(fmt::format("Failed to write paste image: {}", std::strerror(errno))));
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return path.string();
}

std::filesystem::path pasted_images_folder(const std::filesystem::path& data_dir, std::string_view terminal_id) {
  // The escaped id is turned back by terminal_id_from_path_name in the sweep and in the deletion,
  // so the escaping and its reverse have to match.
  return data_dir / kPastedImagesFolder / sanitize_session_id_for_path(terminal_id);
}

std::size_t delete_session_pasted_images(const std::filesystem::path& data_dir, std::string_view session_id) {
  // Without a data folder the path below would be relative and resolve against the working
  // directory.
  if (data_dir.empty() || !is_valid_terminal_id(session_id)) return 0;
  std::error_code ec;
  const fs::path root = fs::canonical(data_dir / kPastedImagesFolder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (const auto& folder : terminal_folders(root)) {
    // Folder names are escaped terminal ids.
    const std::string terminal_id = terminal_id_from_path_name(folder.filename().string());
    if (base_session_id(terminal_id) != session_id) continue;
    // Only a folder that still resolves inside the root; remove_all takes a
    // link inside it away, never what the link leads to.
    const fs::path resolved = fs::canonical(folder, ec);
    if (ec || !lies_below(resolved, root)) continue;
    fs::remove_all(resolved, ec);
    if (ec) {
      logging::logger("quaverlin_lib::pty::paste")
          ->warn("delete_session_pasted_images: failed to remove {}: {}", resolved.string(), ec.message());
      continue;
    }
    // Counts folders, not images. A folder that failed is logged and left out, and the others
    // still get their turn.
    ++removed;
  }
  return removed;
}

Result<std::string> pty_read_paste_image_bytes(const std::filesystem::path& path,
                                               const std::filesystem::path& temp_folder,
                                               const std::filesystem::path& data_dir) {
  std::error_code ec;
  fs::path temp_root = fs::canonical(temp_folder, ec);
  if (ec) temp_root = temp_folder;
  // Links and ".." are resolved first, so the folder and name checks below judge the file that is
  // reached, not the name it was asked for by.
  const fs::path file = fs::canonical(path, ec);
  if (ec) return fail(AppError::internal(fmt::format("paste image not found: {}", ec.message())));
  std::uintmax_t limit = kMaxPasteImageBytes;
  if (!lies_below(file, temp_root)) {
    fs::path pasted_root;
    if (!data_dir.empty()) pasted_root = fs::canonical(data_dir / kPastedImagesFolder, ec);
    if (pasted_root.empty() || ec || !lies_below(file, pasted_root)) {
      return fail(
          AppError::internal("paste image path is not under the system temp directory or the pasted images folder"));
    }
    // Only pty_paste_image writes there, never more than this.
    limit = kPasteImageLimit;
  }
  if (!file.filename().string().starts_with("quaverlin-paste-")) {
    return fail(AppError::internal("paste image filename does not match expected prefix"));
  }
  // O_NONBLOCK keeps the open from waiting when the name is a pipe without a writer; the type
  // check below then turns it away.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(AppError::internal(fmt::format("failed to read paste image: {}", std::strerror(errno))));
  platform::UniqueFd in{fd};
  struct stat info {};
  // Asked of the descriptor, not the path, so type, owner and size are those of the file being
  // read even if the name passes to another file meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(AppError::internal("failed to read paste image: not a regular file"));
  }
  // The temporary folder is shared: only this user's own pastes are read.
  if (info.st_uid != ::getuid()) return fail(AppError::internal("failed to read paste image: not owned by this user"));
  if (static_cast<std::uintmax_t>(info.st_size) > limit) {
    return fail(AppError::internal("failed to read paste image: file too large"));
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::internal(fmt::format("failed to read paste image: {}", std::strerror(errno))));
    // The file got shorter after its size was taken: what was read is returned, cut to length
    // below. Bytes added since then are not read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace quaverlin::terminal
