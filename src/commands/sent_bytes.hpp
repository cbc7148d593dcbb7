#pragma once
// The bytes of a file a client sends with a command (an attachment). Over the
// web remote they come as the binary frame that carries the request, after
// its header, and are read where they lie; over the desktop window's bridge
// as the argument's JSON value, base64 text, or from an older client an
// array of byte values.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <cstdint>

#include "json/value.hpp"

namespace quaverlin::commands {

class SentBytes {
 public:
  SentBytes() = default;
  // A view of bytes that outlive the command (the request's frame).
  static SentBytes view_of(std::string_view bytes) { return SentBytes(bytes); }
  static SentBytes owning(std::vector<std::uint8_t> bytes) { return SentBytes(std::move(bytes)); }
  static SentBytes owning(std::string_view bytes) { return owning(std::vector<std::uint8_t>(bytes.begin(), bytes.end())); }
  static SentBytes owning_text(std::string bytes) { return SentBytes(std::move(bytes)); }

  [[nodiscard]] std::string_view bytes() const {
    if (const auto* owned = std::get_if<std::vector<std::uint8_t>>(&content_)) {
      return {reinterpret_cast<const char*>(owned->data()), owned->size()};
    }
    if (const auto* text = std::get_if<std::string>(&content_)) return *text;
    return std::get<std::string_view>(content_);
  }
  [[nodiscard]] std::size_t size() const { return bytes().size(); }

 private:
  explicit SentBytes(std::string_view bytes) : content_(bytes) {}
  explicit SentBytes(std::vector<std::uint8_t> bytes) : content_(std::move(bytes)) {}
  explicit SentBytes(std::string bytes) : content_(std::move(bytes)) {}
  std::variant<std::string_view, std::vector<std::uint8_t>, std::string> content_;
};

// The bytes of an argument's JSON value (an array of byte values, or with
// `base64_text` base64 text as the window's bridge sends them), or the
// reading failure's text. The web remote sends bytes as binary frames.
std::expected<SentBytes, std::string> read_sent_bytes(const json::Value& value, bool base64_text);

}  // namespace quaverlin::commands
