#pragma once
// A file name's exact bytes as text that survives JSON and comes back whole:
// the name as it is where it reads as UTF-8, each byte that does not (and
// every '%') as "%XX". Status and file lists carry it beside the readable
// name, and the file commands take it back.

#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::text {

std::string escape_path_bytes(std::string_view bytes);

// The exact form where the readable one would not name the file (bytes
// that are not UTF-8, or a '%'), else none: the readable name serves.
std::optional<std::string> exact_path_if_needed(std::string_view bytes);

// The bytes back: each "%XX" (two hexadecimal digits) is one byte; a '%'
// without two digits after it stands for itself, so a plain name typed by
// hand still reads.
std::string unescape_path_bytes(std::string_view text);

}  // namespace quaverlin::text
