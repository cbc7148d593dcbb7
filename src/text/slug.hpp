#pragma once
// Slugs: labels of letters, numbers and single hyphens made from free text,
// used for session domain names, MCP server names and log file names.

#include <string>
#include <string_view>

namespace quaverlin::text {

// ASCII letters lower-cased, ASCII digits and other Unicode letters and
// numbers kept as they are (no case folding), every other character a
// separator; runs of separators become one "-", none at either end.
// "Fix: Login page #42" → "fix-login-page-42", "Über Café" → "Über-café".
std::string slugify(std::string_view text);

// `slugify`, except that "_" is kept: "My_Command run" → "my_command-run".
std::string slugify_name(std::string_view text);

// The anchor of a heading: trimmed, ASCII letters lower-cased, ASCII digits
// kept, everything else (letters outside ASCII too) a separator.
// " Café & Bar " → "caf-bar".
std::string anchor_slug(std::string_view heading);

// A DNS label made of `text`: letters of other scripts written in ASCII
// first, then ASCII letters lower-cased and ASCII digits kept, everything
// else a separator (a resolver and a browser's Host agree only on ASCII),
// cut to at most `max_bytes` without a "-" at its end; empty when nothing
// of `text` is kept. "Über Login" → "uber-login".
std::string dns_label(std::string_view text, std::size_t max_bytes = 63);

}  // namespace quaverlin::text
