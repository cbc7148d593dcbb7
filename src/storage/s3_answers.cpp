/*
 * Pulls single values out of the store's XML by plain text search, without building a tree. A
 * listing must first pass the root element check; only then are its entries counted and its
 * continuation fields read. A refusal goes straight to the element lookups, so a body without
 * <Code> or <Message> leaves the status text as it is. Apart from the root check, tags match only
 * when written without attributes.
 */
#include "storage/s3_answers.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace quaverlin::storage {
namespace {

constexpr std::size_t kMaxMessageBytes = 300;

// One pass, and the output is never scanned again: "&amp;lt;" gives "&lt;" and not "<". An
// ampersand that starts none of the five entities, as in a numeric reference, is copied as it
// stands.
std::string decode_xml_text(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> kEntities{
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, ch] : kEntities) {
        if (text.substr(i).starts_with(entity)) {
          out.push_back(ch);
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

// The text of the first <tag>...</tag>.
std::optional<std::string> xml_element(std::string_view body, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  const auto start = body.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  const auto end = body.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return decode_xml_text(body.substr(from, end - from));
}

std::uint64_t count_elements(std::string_view body, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  std::uint64_t count = 0;
  for (auto at = body.find(open); at != std::string_view::npos; at = body.find(open, at + open.size())) ++count;
  return count;
}

// Whether the document's first element is <`tag`>, past a byte order mark,
// the XML declaration, comments and white space.
bool root_element_is(std::string_view body, std::string_view tag) {
  if (body.starts_with("\xef\xbb\xbf")) body.remove_prefix(3);
  for (;;) {
    const auto start = body.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    body.remove_prefix(start);
    std::string_view end_mark;
    if (body.starts_with("<?")) {
      end_mark = "?>";
    } else if (body.starts_with("<!--")) {
      end_mark = "-->";
    } else {
      break;
    }
    // Each turn drops one whole declaration or comment, so the loop ends; one that is never closed
    // leaves no root to find.
    const auto end = body.find(end_mark);
    if (end == std::string_view::npos) return false;
    body.remove_prefix(end + end_mark.size());
  }
  if (!body.starts_with('<') || !body.substr(1).starts_with(tag)) return false;
  // The byte after the name must end it, or "<ListBucketResults>" would pass for
  // "<ListBucketResult>".
  const std::string_view after = body.substr(1 + tag.size());
  return !after.empty() && (after[0] == '>' || after[0] == '/' || after[0] == ' ' || after[0] == '\t' ||
                            after[0] == '\r' || after[0] == '\n');
}

}  // namespace

S3ListingPage read_listing_page(std::string_view body) {
  S3ListingPage page;
  page.listing = root_element_is(body, "ListBucketResult");
  if (!page.listing) return page;
  page.entries = count_elements(body, "Contents") + count_elements(body, "CommonPrefixes");
  // An absent element compares unequal to "true", so a page that does not say counts as not
  // truncated.
  page.truncated = xml_element(body, "IsTruncated") == "true";
  page.next_token = xml_element(body, "NextContinuationToken");
  return page;
}

std::string s3_failure_text(std::string_view status_text, std::string_view body) {
  std::string text(status_text);
  if (const auto code = xml_element(body, "Code")) text += ": " + *code;
  if (auto message = xml_element(body, "Message")) {
    if (message->size() > kMaxMessageBytes) {
      // The byte at `cut` is the first one dropped. With a two-byte character at 299 and 300, byte
      // 300 is a continuation byte, so `cut` moves to 299 and the whole character goes.
      std::size_t cut = kMaxMessageBytes;
      // Never inside a UTF-8 character.
      while (cut > 0 && (static_cast<unsigned char>((*message)[cut]) & 0xC0U) == 0x80U) --cut;
      message->resize(cut);
    }
    text += ": " + *message;
  }
  return text;
}

}  // namespace quaverlin::storage
