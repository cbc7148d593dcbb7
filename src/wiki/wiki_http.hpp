#pragma once
// The request limits every wiki provider's HTTP reads share, and the helpers
// their answers are read with.

#include <string>
#include <string_view>

#include "http_fetch/http_fetch.hpp"
#include "json/value.hpp"

namespace quaverlin::wiki {

// A connect and a total time-out, a cap on the answer, no redirects (a
// redirect would carry the credentials elsewhere), only over TLS.
[[nodiscard]] http_fetch::FetchOptions wiki_request_options();

// The member `key` of an object when it is a string, else `fallback`.
[[nodiscard]] std::string string_member(const json::Value& object, std::string_view key, std::string fallback = {});

// A page's title from its slug: every "-" as a space.
[[nodiscard]] std::string slug_title(std::string_view slug);

// The first `n` characters of UTF-8 `text`.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t n);

}  // namespace quaverlin::wiki
