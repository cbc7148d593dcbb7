/*
 * Splits a link into its path and query values, and finds the first link among program arguments.
 */
#include "shell/deep_link.hpp"

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace quaverlin::shell {
namespace {

constexpr std::string_view kPrefix = "quaverlin://";

// "%XX" becomes the byte; a "%" without two hex digits and "+" stay; bytes
// that are not UTF-8 keep the value undecoded.
std::string decode_value(std::string_view value) {
  std::string decoded = text::decode_percent_escapes(value);
  return text::is_valid_utf8(decoded) ? decoded : std::string(value);
}

}  // namespace

std::optional<DeepLink> parse_deep_link(std::string_view text) {
  if (text.size() < kPrefix.size() || !text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kPrefix.size());
  const auto question = rest.find('?');
  // Without a "?" the count is npos, so the whole rest is the path.
  std::string_view path = rest.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  while (path.ends_with('/')) path.remove_suffix(1);

  DeepLink link;
  link.path = std::string(path);
  std::size_t start = 0;
  // The last piece sets `start` to size + 1, which ends the loop; an empty query never enters it.
  while (start <= query.size() && !query.empty()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    // Pieces without "=" are skipped. The split is at the first "=" and comes before decoding, so
    // "token=a%26b=c" gives the token "a&b=c". Keys stay undecoded, and a repeated key keeps its
    // last value.
    if (const auto equals = piece.find('='); equals != std::string_view::npos) {
      const std::string key(piece.substr(0, equals));
      std::string value = decode_value(piece.substr(equals + 1));
      if (key == "code") {
        link.code = std::move(value);
      } else if (key == "token") {
        link.token = std::move(value);
      } else {
        link.params[key] = std::move(value);
      }
    }
    start = end + 1;
  }
  return link;
}

std::optional<std::string> first_deep_link(std::span<const std::string> args) {
  for (const auto& arg : args) {
    // Returns the argument's text, not the parsed link, so a caller that needs the fields parses
    // it again.
    if (parse_deep_link(arg)) return arg;
  }
  return std::nullopt;
}

}  // namespace quaverlin::shell
