#include "terminal/pasted_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "ids/random_ids.hpp"
#include "platform/unique_fd.hpp"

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

}  // namespace quaverlin::terminal
