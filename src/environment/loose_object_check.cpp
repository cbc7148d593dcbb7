#include "environment/loose_object_check.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace quaverlin::environment {

namespace {

// The longest header: "commit " and twenty digits, then the NUL.
constexpr std::size_t kHeaderLimit = 28;

struct Inflater {
  z_stream stream{};
  bool open = false;
  Inflater() { open = inflateInit(&stream) == Z_OK; }
  ~Inflater() {
    if (open) inflateEnd(&stream);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

// Why `header` (what precedes the NUL) does not say an object of
// `content_length` bytes; none when it does.
std::optional<std::string> header_fault(std::string_view header, std::uint64_t content_length) {
  const auto space = header.find(' ');
  if (space == std::string_view::npos) return std::string("no object header");
  const std::string_view type = header.substr(0, space);
  if (type != "blob" && type != "tree" && type != "commit" && type != "tag") {
    return std::string("no object type in its header");
  }
  const std::string_view digits = header.substr(space + 1);
  std::uint64_t size = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits.size() > 1 && digits.front() == '0')) {
    return std::string("no size in its header");
  }
  if (size != content_length) return std::string("its header's size is not its content's");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> loose_object_fault(std::string_view stored, std::uint64_t content_limit) {
  if (stored.size() > std::numeric_limits<uInt>::max()) return std::string("larger than the hosting limit");
  Inflater inflater;
  if (!inflater.open) return std::string("no room to read it");
  z_stream& z = inflater.stream;
  // zlib reads the input as const; its interface predates that.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  z.avail_in = static_cast<uInt>(stored.size());
  const std::uint64_t inflated_limit = content_limit + kHeaderLimit;
  std::string header;
  std::uint64_t inflated = 0;
  std::array<Bytef, 65536> buffer{};
  // Each call that does not end the stream either makes progress or fails
  // (Z_BUF_ERROR when it can make none), and the input and what may come
  // out of it are bounded: the loop ends.
  for (;;) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - z.avail_out;
    if (header.find('\0') == std::string::npos) {
      const std::size_t room = kHeaderLimit - std::min(header.size(), kHeaderLimit);
      header.append(reinterpret_cast<const char*>(buffer.data()), std::min(produced, room));
    }
    inflated += produced;
    if (inflated > inflated_limit) return std::string("larger than the hosting limit");
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) return std::string("not a whole zlib stream");
  }
  if (z.avail_in != 0) return std::string("bytes after its zlib stream");
  const auto nul = header.find('\0');
  if (nul == std::string::npos) return std::string("no object header");
  const std::uint64_t content_length = inflated - nul - 1;
  if (content_length > content_limit) return std::string("larger than the hosting limit");
  return header_fault(std::string_view(header).substr(0, nul), content_length);
}

}  // namespace quaverlin::environment
