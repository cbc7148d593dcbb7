#include "terminal/pasted_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "ids/random_ids.hpp"
#include "platform/unique_fd.hpp"
#include "terminal/recording_format.hpp"

namespace quaverlin::terminal {

std::string_view paste_image_extension(std::string_view mime_type) {
  if (mime_type == "image/jpeg" || mime_type == "image/jpg") return "jpg";
  if (mime_type == "image/gif") return "gif";
  if (mime_type == "image/webp") return "webp";
  if (mime_type == "image/bmp") return "bmp";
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
    if (now - modified > std::chrono::seconds(3600)) ::unlink(entry.path().c_str());
  }
}

Result<std::string> pty_paste_image(const std::filesystem::path& folder, std::string_view bytes,
                                    std::string_view mime_type) {
  if (bytes.size() > kPasteImageLimit) {
    return fail(AppError::invalid_operation(fmt::format("The image is too large to paste: {:.1f} MiB, at most {} MiB",
                                                        static_cast<double>(bytes.size()) / (1024 * 1024),
                                                        kPasteImageLimit / (1024 * 1024))));
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  remove_stale_paste_images(folder);
  const auto path =
      folder / fmt::format("quaverlin-paste-{}.{}", ids::new_uuid_v4(), paste_image_extension(mime_type));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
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
  return data_dir / "pasted-images" / sanitize_session_id_for_path(terminal_id);
}

Result<std::string> pty_read_paste_image_bytes(const std::filesystem::path& path,
                                               const std::filesystem::path& temp_folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = fs::canonical(temp_folder, ec);
  if (ec) root = temp_folder;
  const fs::path file = fs::canonical(path, ec);
  if (ec) return fail(AppError::internal(fmt::format("paste image not found: {}", ec.message())));
  const auto [root_end, file_at] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (root_end != root.end() || file_at == file.end()) {
    return fail(AppError::internal("paste image path is not under the system temp directory"));
  }
  if (!file.filename().string().starts_with("quaverlin-paste-")) {
    return fail(AppError::internal("paste image filename does not match expected prefix"));
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(AppError::internal(fmt::format("failed to read paste image: {}", std::strerror(errno))));
  platform::UniqueFd in{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(AppError::internal("failed to read paste image: not a regular file"));
  }
  // The temporary folder is shared: only this user's own pastes are read.
  if (info.st_uid != ::getuid()) return fail(AppError::internal("failed to read paste image: not owned by this user"));
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxPasteImageBytes) {
    return fail(AppError::internal("failed to read paste image: file too large"));
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::internal(fmt::format("failed to read paste image: {}", std::strerror(errno))));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace quaverlin::terminal
