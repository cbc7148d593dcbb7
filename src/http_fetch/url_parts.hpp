#pragma once
// The pieces of an outside address every request is built and checked with:
// one rule for a host's letter case, one encoding of a path segment, one
// reading of an address's origin.

#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::http_fetch {

// Host names compare without regard to ASCII letter case: an origin written
// "GitHub.com" is the account's "github.com".
[[nodiscard]] bool same_host(std::string_view a, std::string_view b);

// Every byte other than an ASCII letter, digit, "-", ".", "_" or "~" as "%XX".
[[nodiscard]] std::string percent_encode(std::string_view text);
// `text` as one path segment: percent-encoded, and "." and ".." encoded too,
// so that no id can add, leave or climb segments or start a query.
[[nodiscard]] std::string path_segment(std::string_view text);

// "https://host:port" of an absolute http(s) URL (scheme and host lower-cased,
// the default port left out), or nothing for anything else, a user part in
// the authority included.
[[nodiscard]] std::optional<std::string> url_origin(std::string_view url);

// Whether a request that carries credentials may go to `url`: "https://"
// with a plain authority, or "http://127.0.0.1" where a test serves its
// stand-in.
[[nodiscard]] bool is_credential_safe_url(std::string_view url);

}  // namespace quaverlin::http_fetch
