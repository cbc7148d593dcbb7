#pragma once
// Whether bytes from outside are a whole loose object, told with zlib alone
// before the library sees them: the library reads a zlib stream cut short
// by spinning forever, and a sandboxed agent writes such files at will.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::environment {

// Why `stored` is no whole loose object of at most `content_limit` bytes of
// content; none when it is. A whole one is a single zlib stream, run to its
// end with nothing after it, of "<type> <size>\0" and the content: the type
// blob, tree, commit or tag, the size in decimal without leading zeros and
// the content's length.
std::optional<std::string> loose_object_fault(std::string_view stored, std::uint64_t content_limit);

}  // namespace quaverlin::environment
