#pragma once
// The request limits every wiki provider's HTTP reads share, and the helpers
// their answers are read with.

#include <string>
#include <string_view>

#include "http_fetch/http_fetch.hpp"
#include "json/value.hpp"

namespace quaverlin::wiki {

// The largest answer a wiki request reads, as large as a forge's own: a
// search answers a whole wiki list or twenty rendered pages, a read one page
// of any length (its text is cut afterwards, cut_page_text). A larger answer
// fails the request ("response larger than N bytes").
inline constexpr std::size_t kMaxWikiAnswerBytes = 32 * 1024 * 1024;

// A connect and a total time-out, kMaxWikiAnswerBytes, no redirects
// followed by the HTTP layer (a redirect would carry the credentials
// elsewhere), only over TLS.
[[nodiscard]] http_fetch::FetchOptions wiki_request_options();

// GETs `url` with `options` (the above with the provider's headers),
// following up to three redirects on the request's own origin, as a forge
// answers the old path of a renamed or moved repository; one elsewhere is
// the answer as it came.
[[nodiscard]] Result<http_fetch::FetchResponse> wiki_get(const std::string& url, const http_fetch::FetchOptions& options);

// The member `key` of an object when it is a string, else `fallback`.
[[nodiscard]] std::string string_member(const json::Value& object, std::string_view key, std::string fallback = {});

// A page's title from its slug: every "-" as a space.
[[nodiscard]] std::string slug_title(std::string_view slug);

// The first `n` characters of UTF-8 `text`.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t n);

// A page's text as every wiki shows it: whole up to kMaxPageBytes
// (git_wiki_tree.hpp), else its start up to there, cut between characters,
// and the note "[The page is N bytes long; only its first M are shown.]".
// Bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string cut_page_text(std::string_view text);

}  // namespace quaverlin::wiki
