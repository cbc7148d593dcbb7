/*
 * Sends the wiki providers' GET requests and turns their answers into titles, snippets and page
 * text. A provider takes the shared options, adds its headers and passes both to the GET helper.
 * That helper counts and checks redirects itself, because the options switch off redirect
 * following in the HTTP layer. The text helpers keep no state and measure in bytes unless they say
 * characters.
 */
#include "wiki/wiki_http.hpp"

#include <fmt/format.h>

#include "forge/forge_client.hpp"
#include "text/utf8.hpp"
#include "wiki/git_wiki_tree.hpp"

namespace quaverlin::wiki {

namespace {

constexpr std::size_t kSameOriginRedirects = 3;

}  // namespace

http_fetch::FetchOptions wiki_request_options() {
  http_fetch::FetchOptions options;
  options.follow_redirects = false;
  options.connect_timeout = std::chrono::milliseconds(10'000);
  options.timeout = std::chrono::milliseconds(30'000);
  options.max_bytes = kMaxWikiAnswerBytes;
  options.credentials = true;
  return options;
}

Result<http_fetch::FetchResponse> wiki_get(const std::string& url, const http_fetch::FetchOptions& options) {
  return forge::follow_same_origin_redirects(http_fetch::FetchRequest{"GET", url, std::nullopt}, kSameOriginRedirects,
                                             [&options](const http_fetch::FetchRequest& request) {
                                               return http_fetch::http_request(request, options);
                                             });
}

std::string string_member(const json::Value& object, std::string_view key, std::string fallback) {
  const auto* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr && value->is_string() ? value->as_string() : std::move(fallback);
}

std::string slug_title(std::string_view slug) {
  std::string out(slug);
  for (auto& c : out) {
    if (c == '-') c = ' ';
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte of the form 10xxxxxx continues a character, so only first bytes count. For n = 2 and
    // "aéb" (bytes 61 C3 A9 62) the count reaches 2 at index 3, and the first three bytes are
    // returned.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

std::string cut_page_text(std::string_view text) {
  if (text.size() <= kMaxPageBytes) return text::lossy_utf8(text);
  // Cut between characters: the lossy reading would turn a character's
  // start left at the end into a replacement character.
  const std::string_view shown = text::utf8_prefix(text, kMaxPageBytes);
  // Both numbers count bytes of the page as received. The second can be a little below
  // kMaxPageBytes when the cut moved back to a character's start.
  return text::lossy_utf8(shown) +
         fmt::format("\n\n[The page is {} bytes long; only its first {} are shown.]", text.size(), shown.size());
}

}  // namespace quaverlin::wiki
