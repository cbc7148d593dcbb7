#include "environment/loose_object_check.hpp"

#include <zlib.h>

#include <array>
#include <charconv>
#include <limits>
#include <utility>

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

// The type `header` (what precedes the NUL) says for an object of
// `content_length` bytes; why it says no such object otherwise.
std::expected<LooseObjectType, std::string> header_type(std::string_view header, std::uint64_t content_length) {
  const auto space = header.find(' ');
  if (space == std::string_view::npos) return std::unexpected(std::string("no object header"));
  const std::string_view name = header.substr(0, space);
  LooseObjectType type{};
  if (name == "blob") {
    type = LooseObjectType::blob;
  } else if (name == "tree") {
    type = LooseObjectType::tree;
  } else if (name == "commit") {
    type = LooseObjectType::commit;
  } else if (name == "tag") {
    type = LooseObjectType::tag;
  } else {
    return std::unexpected(std::string("no object type in its header"));
  }
  const std::string_view digits = header.substr(space + 1);
  std::uint64_t size = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits.size() > 1 && digits.front() == '0')) {
    return std::unexpected(std::string("no size in its header"));
  }
  if (size != content_length) return std::unexpected(std::string("its header's size is not its content's"));
  return type;
}

}  // namespace

std::expected<LooseObject, std::string> read_loose_object(std::string_view stored, std::uint64_t content_limit) {
  const auto fault = [](const char* why) { return std::unexpected(std::string(why)); };
  if (stored.size() > std::numeric_limits<uInt>::max()) return fault("larger than the hosting limit");
  Inflater inflater;
  if (!inflater.open) return fault("no room to read it");
  z_stream& z = inflater.stream;
  // zlib reads the input as const; its interface predates that.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  z.avail_in = static_cast<uInt>(stored.size());
  const std::uint64_t inflated_limit = content_limit + kHeaderLimit;
  std::string inflated;
  std::array<Bytef, 65536> buffer{};
  // Each call that does not end the stream either makes progress or fails
  // (Z_BUF_ERROR when it can make none), and the input and what may come
  // out of it are bounded: the loop ends.
  for (;;) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - z.avail_out;
    if (inflated.size() + produced > inflated_limit) return fault("larger than the hosting limit");
    inflated.append(reinterpret_cast<const char*>(buffer.data()), produced);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) return fault("not a whole zlib stream");
  }
  if (z.avail_in != 0) return fault("bytes after its zlib stream");
  const auto nul = std::string_view(inflated).substr(0, kHeaderLimit).find('\0');
  if (nul == std::string_view::npos) return fault("no object header");
  const std::uint64_t content_length = inflated.size() - nul - 1;
  if (content_length > content_limit) return fault("larger than the hosting limit");
  auto type = header_type(std::string_view(inflated).substr(0, nul), content_length);
  if (!type) return std::unexpected(std::move(type.error()));
  inflated.erase(0, nul + 1);
  return LooseObject{*type, std::move(inflated)};
}

}  // namespace quaverlin::environment
