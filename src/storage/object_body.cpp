#include "storage/object_body.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quaverlin::storage {

http_fetch::FetchRequest::StreamedBody stream_object_body(const ObjectBody& body, std::size_t& offset) {
  if (const auto* bytes = std::get_if<std::string_view>(&body)) {
    return {bytes->size(), [bytes, &offset](char* buffer, std::size_t room) -> std::optional<std::size_t> {
              const std::size_t count = std::min(room, bytes->size() - offset);
              std::memcpy(buffer, bytes->data() + offset, count);
              offset += count;
              return count;
            }};
  }
  const FileBody file = std::get<FileBody>(body);
  return {file.size, [file](char* buffer, std::size_t room) -> std::optional<std::size_t> {
            while (true) {
              const ssize_t got = ::read(file.fd, buffer, room);
              if (got >= 0) return static_cast<std::size_t>(got);
              if (errno != EINTR) return std::nullopt;
            }
          }};
}

}  // namespace quaverlin::storage
