/*
 * Converts Confluence storage markup to Markdown-like text, and strips tags for snippets. The
 * converter walks the input once, handling an entity, a CDATA section, a tag or a plain character
 * at each step, and keeps only the list depth and an open-code-block flag between steps. Tags it
 * does not know vanish while the text around them stays. Its output goes through tidy, which
 * removes the surplus blank lines that the tag rules produce, and text past the size limit is cut
 * first and marked with a note.
 */
#include "wiki/confluence_text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"
#include "wiki/git_wiki_tree.hpp"

namespace quaverlin::wiki {
namespace {

// Markup that multiplies as it converts is cut here, not left to fill the
// memory; a page shows less still (cut_page_text).
constexpr std::size_t kMaxTextBytes = 4 * kMaxPageBytes;
// Lists nested deeper are indented no further: the indentation of each item
// would otherwise grow with every list left open.
constexpr std::int32_t kMaxListIndent = 16;

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded; other bytes, including those of multi-byte characters, must match
    // exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The target of an "href" attribute in a raw tag text, first match wins.
std::optional<std::string> link_target(std::string_view raw) {
  // Six is the length of href= with its opening quote. The comparison ignores case, but the target
  // is copied from the raw tag, since lowercasing could change where a link leads.
  for (std::size_t i = 0; i + 6 <= raw.size(); ++i) {
    for (const char quote : {'"', '\''}) {
      const std::string probe = std::string("href=") + quote;
      if (!ascii_equal_ignoring_case(raw.substr(i, 6), probe)) continue;
      const auto end = raw.find(quote, i + 6);
      if (end != std::string_view::npos) return std::string(raw.substr(i + 6, end - i - 6));
    }
  }
  return std::nullopt;
}

// The tag's name: its first word, lowercased, without leading "/".
std::string tag_name(std::string_view lowered) {
  const auto trimmed = text::trim_white_space(lowered);
  std::size_t end = 0;
  while (end < trimmed.size() && trimmed[end] != ' ' && trimmed[end] != '\t' && trimmed[end] != '\n' &&
         trimmed[end] != '\r' && trimmed[end] != '\f' && trimmed[end] != '\v') {
    ++end;
  }
  std::string_view name = trimmed.substr(0, end);
  while (name.starts_with('/')) name.remove_prefix(1);
  return std::string(name);
}

// Rebuilds the text line by line, dropping trailing white space and all but the first of several
// blank lines.
std::string tidy(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  bool previous_empty = false;
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\n', start);
    std::string_view line = std::string_view(raw).substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? raw.size() : end + 1;
    // Trailing white space goes; leading indentation (nested items, code) stays.
    const auto both = text::trim_white_space(line);
    // The kept part runs from the line's start to the end of its trimmed view. For a line of two
    // spaces, "- x" and two more spaces, that is 2 + 3 = 5 bytes, so the indentation survives.
    const std::string_view trimmed =
        both.empty() ? std::string_view() : line.substr(0, static_cast<std::size_t>(both.data() + both.size() - line.data()));
    if (trimmed.empty() && previous_empty) continue;
    out.append(trimmed);
    out.push_back('\n');
    previous_empty = trimmed.empty();
  }
  // This trims the text as a whole, so the first line loses its indentation and the last its
  // newline.
  return std::string(text::trim_white_space(out));
}

}  // namespace

std::string confluence_storage_to_text(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::int32_t depth = 0;
  bool code = false;
  std::size_t i = 0;
  // The size is tested between steps, so one step may carry the output past the limit; the cut
  // after the loop deals with that. Every branch moves `i` forward, which is what ends the loop on
  // malformed input.
  while (i < in.size() && out.size() <= kMaxTextBytes) {
    const char c = in[i];
    if (c == '&') {
      const auto end = in.find(';', i + 1);
      const std::string_view name = in.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
      i = end == std::string_view::npos ? in.size() : end + 1;
      // Entities other than these six are written back unchanged: "&eacute;" stays "&eacute;".
      if (name == "lt") out += '<';
      else if (name == "gt") out += '>';
      else if (name == "amp") out += '&';
      else if (name == "quot") out += '"';
      else if (name == "apos") out += '\'';
      else if (name == "nbsp") out += ' ';
      else out.append("&").append(name).append(";");
      continue;
    }
    if (c != '<') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A CDATA section (a code macro's body) is text, shown as it stands.
    if (in.substr(i).starts_with("<![CDATA[")) {
      // The opening marker is nine bytes long. Sections are handled before tags because a ">"
      // inside code would otherwise end the tag early. One that is never closed runs to the end of
      // the input.
      const auto end = in.find("]]>", i + 9);
      out.append(in.substr(i + 9, end == std::string_view::npos ? std::string_view::npos : end - i - 9));
      i = end == std::string_view::npos ? in.size() : end + 3;
      continue;
    }
    const auto close = in.find('>', i + 1);
    const std::string_view raw = in.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
    i = close == std::string_view::npos ? in.size() : close + 1;
    // The lowercased copy serves only to recognise the tag; `raw` keeps the case that link_target
    // needs.
    const std::string lowered = text::lowercase_unicode(raw);
    const bool closing = lowered.starts_with('/');
    const std::string name = tag_name(lowered);
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      // The digit in the name sets the number of marks, so an opening h3 writes a new line and
      // "### ".
      out += closing ? std::string("\n") : "\n" + std::string(static_cast<std::size_t>(name[1] - '0'), '#') + " ";
    } else if (name == "p") {
      if (closing) out += "\n\n";
    } else if (name == "br") {
      out += '\n';
    } else if (name == "b" || name == "strong") {
      out += "**";
    } else if (name == "i" || name == "em") {
      out += '*';
    } else if (name == "code") {
      out += '`';
    } else if (name == "ul" || name == "ol") {
      if (closing) {
        // Surplus closing tags can take the depth below zero; items are then simply not indented.
        --depth;
        out += '\n';
      } else {
        ++depth;
      }
    } else if (name == "li") {
      if (!closing) {
        out += '\n';
        // The outermost list is not indented. An item at depth 3 gets four spaces, and from depth
        // 16 on each gets 30.
        for (std::int32_t k = 1; k < std::min(depth, kMaxListIndent); ++k) out += "  ";
        out += "- ";
      }
    } else if (name == "table") {
      if (!closing) out += '\n';
    } else if (name == "tr") {
      // A row opens with a bar and every cell closes with one, so cells a and b give "| a | b |"
      // once tidy has removed the trailing space.
      out += closing ? "\n" : "| ";
    } else if (name == "th" || name == "td") {
      if (closing) out += " | ";
    } else if (name == "pre" || name == "ac:plain-text-body") {
      // The flag keeps fences in pairs: an opening tag inside an open block adds none, and neither
      // does a closing tag without one.
      if (!closing && !code) {
        out += "\n```\n";
        code = true;
      } else if (closing && code) {
        out += "\n```\n";
        code = false;
      }
    } else if (name == "a" && !closing) {
      const auto target = link_target(raw);
      // An anchor without a target leaves no mark, and its text is then read by the main loop like
      // any other.
      if (!target) continue;
      std::string link_text;
      int level = 1;
      // Collects the link's text up to its closing tag, dropping tags inside it. `level` counts
      // nested anchors, so that an inner closing tag does not end the outer link. If the input
      // ends first, the link is written with what was collected.
      while (i < in.size()) {
        if (in[i] != '<') {
          link_text.push_back(in[i++]);
          continue;
        }
        const auto inner_end = in.find('>', i + 1);
        const std::string inner = text::lowercase_unicode(
            in.substr(i + 1, inner_end == std::string_view::npos ? std::string_view::npos : inner_end - i - 1));
        i = inner_end == std::string_view::npos ? in.size() : inner_end + 1;
        if (inner.starts_with("/a")) {
          if (--level == 0) break;
        } else if (inner == "a" || inner.starts_with("a ")) {
          ++level;
        }
      }
      out.append("[").append(link_text).append("](").append(*target).append(")");
    }
  }
  if (out.size() <= kMaxTextBytes) return tidy(out);
  // Cut between two characters.
  std::size_t keep = kMaxTextBytes;
  while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
  // `keep` now stands on the first byte of a character, so the cut drops that character whole and
  // leaves no partial UTF-8 sequence.
  out.resize(keep);
  return tidy(out) + "\n\n[The page's text is longer than " + std::to_string(kMaxTextBytes) +
         " bytes; only its start is shown.]";
}

// Entities are left undecoded, and a "<" that is never closed hides everything after it.
std::string strip_html_tags(std::string_view markup) {
  std::string out;
  out.reserve(markup.size());
  bool inside = false;
  for (const char c : markup) {
    if (c == '<') {
      inside = true;
    } else if (c == '>') {
      inside = false;
    } else if (!inside) {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quaverlin::wiki
