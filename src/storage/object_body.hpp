#pragma once
// What an upload sends: bytes already in memory, or an open file read as it
// is sent, so that a large file is never held whole.

#include <cstdint>
#include <string_view>
#include <variant>

#include "http_fetch/http_fetch.hpp"

namespace quaverlin::storage {

struct FileBody {
  int fd = -1;  // read from its current offset, never closed here
  std::uint64_t size = 0;
};

using ObjectBody = std::variant<std::string_view, FileBody>;

// The body as curl asks for it, piece by piece. `offset` counts what was
// handed out; it and `body` must outlive the request. A file gives exactly
// its `size` bytes: never more, and a failure when it ends sooner.
http_fetch::FetchRequest::StreamedBody stream_object_body(const ObjectBody& body, std::size_t& offset);

}  // namespace quaverlin::storage
