#include "commands/sent_bytes.hpp"

#include "records/record.hpp"
#include "text/base64.hpp"

namespace quaverlin::commands {

std::expected<SentBytes, std::string> read_sent_bytes(const json::Value& value, bool base64_text) {
  // The window's bridge sends a file as base64 text; an array of byte values
  // is still read (keystrokes from older pages).
  if (base64_text && value.is_string()) {
    auto decoded = text::decode_base64_canonical(value.as_string());
    if (!decoded) return std::unexpected("invalid base64 bytes: " + decoded.error().text());
    return SentBytes::owning_text(std::move(*decoded));
  }
  auto bytes = records::from_value<std::vector<std::uint8_t>>(value);
  if (!bytes) return std::unexpected(std::move(bytes.error().message));
  return SentBytes::owning(std::move(*bytes));
}

}  // namespace quaverlin::commands
