#pragma once
// Bytes from outside read as a loose object with zlib alone, never by the
// library: the library reads a zlib stream cut short by spinning forever,
// and a sandboxed agent writes such files at will.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quaverlin::environment {

enum class LooseObjectType { blob, tree, commit, tag };

// What a whole loose object holds: its type and its content, the header gone.
struct LooseObject {
  LooseObjectType type = LooseObjectType::blob;
  std::string content;
};

// The object `stored` holds; why it is no whole loose object of at most
// `content_limit` bytes of content otherwise. A whole one is a single zlib
// stream, run to its end with nothing after it, of "<type> <size>\0" and
// the content: the type blob, tree, commit or tag, the size in decimal
// without leading zeros and the content's length.
std::expected<LooseObject, std::string> read_loose_object(std::string_view stored, std::uint64_t content_limit);

}  // namespace quaverlin::environment
