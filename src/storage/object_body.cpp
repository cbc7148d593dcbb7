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
  // The file is held to the size the request declared: a file that grows
  // while it is sent must not spill past the body (the rest would reach the
  // store as the start of another request), and one that shrinks must fail
  // at once instead of leaving the store waiting for bytes that never come.
  const FileBody file = std::get<FileBody>(body);
  return {file.size, [file, &offset](char* buffer, std::size_t room) -> std::optional<std::size_t> {
            const std::uint64_t left = file.size - offset;
            if (left == 0) return 0;
            const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
            while (true) {
              const ssize_t got = ::read(file.fd, buffer, wanted);
              if (got > 0) {
                offset += static_cast<std::size_t>(got);
                return static_cast<std::size_t>(got);
              }
              if (got == 0) return std::nullopt;  // ended before its declared size
              if (errno != EINTR) return std::nullopt;
            }
          }};
}

}  // namespace quaverlin::storage
