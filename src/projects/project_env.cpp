#include "projects/project_env.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace quaverlin::projects {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// One line of a text: what it holds (without its "\n" and a "\r" before
// that) and all its bytes, line break included.
struct Line {
  std::string_view content;
  std::string_view bytes;
};

// Lines split at "\n"; a final "\n" opens no line.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto size = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view content = text.substr(0, nl);
    if (nl != std::string_view::npos && content.ends_with('\r')) content.remove_suffix(1);
    lines.push_back(Line{content, text.substr(0, size)});
    text.remove_prefix(size);
  }
  return lines;
}

// The position just behind the unescaped closing quote of a value that
// begins with a double quote.
std::optional<std::size_t> find_closing_double_quote(std::string_view value) {
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (value[i] == '\\') {
      ++i;
    } else if (value[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The text between double quotes as it reads: "\"" is a quote, and then
// "\\" one backslash; any other backslash stays.
std::string unescape_double_quoted(std::string_view inner) {
  std::string unescaped_quotes;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') {
      unescaped_quotes.push_back('"');
      ++i;
    } else {
      unescaped_quotes.push_back(inner[i]);
    }
  }
  std::string value;
  for (std::size_t i = 0; i < unescaped_quotes.size(); ++i) {
    value.push_back(unescaped_quotes[i]);
    if (unescaped_quotes[i] == '\\' && i + 1 < unescaped_quotes.size() && unescaped_quotes[i + 1] == '\\') ++i;
  }
  return value;
}

std::optional<std::string> comment_in(std::string_view text) {
  const auto at = text.find(" #");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(at));
}

// The lines of one variable (a quoted value may go on over several), or
// one line the reader passes over (a comment, a blank line, a line without
// "=" or without a key).
struct EnvLines {
  std::size_t first = 0;
  std::size_t end = 0;
  std::optional<EnvEntry> entry;
  // The comment behind the value, which a rewritten value keeps.
  std::optional<std::string> comment;
  // The quote a value began with that nothing closed ('\0' for none): a
  // quote written on a later line would close it and take the lines between.
  char unclosed = '\0';
};

// Reads a text into its variables and other lines, in order. A quoted
// value whose closing quote is not on its own line goes on over the next
// lines up to that quote, as dotenv readers take it, its line breaks read
// as "\n"; a value whose quote never closes is read from its line alone.
class EnvReader {
 public:
  explicit EnvReader(std::string_view text) : text_(text), lines_(split_lines(text)) {}

  const std::vector<Line>& lines() const { return lines_; }

  std::vector<EnvLines> read() {
    std::vector<EnvLines> all;
    for (std::size_t i = 0; i < lines_.size();) {
      all.push_back(read_at(i));
      i = all.back().end;
    }
    return all;
  }

 private:
  EnvLines read_at(std::size_t i) {
    EnvLines read{i, i + 1, std::nullopt, std::nullopt};
    const auto line = trim(lines_[i].content);
    if (line.empty() || line.front() == '#') return read;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return read;
    const auto key = trim(line.substr(0, eq));
    if (key.empty()) return read;
    const auto after_equals = line.substr(eq + 1);
    const auto raw_value = trim_start(after_equals);
    std::string value;
    const bool quoted = !raw_value.empty() && (raw_value.front() == '"' || raw_value.front() == '\'');
    if (auto closed = quoted ? closed_on_line(raw_value) : std::nullopt) {
      value = std::move(*closed);
      read.comment = extract_env_inline_comment(after_equals);
    } else if (quoted) {
      // A quote that no later line closes either is kept as part of the value.
      if (!read_over_lines(raw_value, read, value)) {
        value = std::string(raw_value);
        read.unclosed = raw_value.front();
      }
    } else {
      const auto cut = raw_value.find(" #");
      value = std::string(trim_end(cut == std::string_view::npos ? raw_value : raw_value.substr(0, cut)));
      read.comment = extract_env_inline_comment(after_equals);
    }
    read.entry = EnvEntry{std::string(key), std::move(value)};
    return read;
  }

  // The value of a quoted `raw_value` whose closing quote is on its line.
  static std::optional<std::string> closed_on_line(std::string_view raw_value) {
    if (raw_value.front() == '\'') {
      const auto close = raw_value.find('\'', 1);
      if (close == std::string_view::npos) return std::nullopt;
      return std::string(raw_value.substr(1, close - 1));
    }
    const auto close = find_closing_double_quote(raw_value);
    if (!close) return std::nullopt;
    return unescape_double_quoted(raw_value.substr(1, *close - 2));
  }

  // A value opened by the quote at `raw_value`'s start and closed on a later
  // line: its text, the lines it takes and the comment behind it. False when
  // no later line closes it.
  bool read_over_lines(std::string_view raw_value, EnvLines& read, std::string& value) {
    const char quote = raw_value.front();
    bool& none_closes = quote == '"' ? no_double_closes_ : no_single_closes_;
    if (none_closes) return false;
    const auto open = static_cast<std::size_t>(raw_value.data() - text_.data());
    auto close = std::string_view::npos;
    for (auto at = open + 1; at < text_.size(); ++at) {
      if (quote == '"' && text_[at] == '\\') {
        ++at;
      } else if (text_[at] == quote) {
        close = at;
        break;
      }
    }
    // No later value of this quote closes either: the text after holds no
    // single quote, or each double quote in it was passed over as escaped,
    // so a walk from one goes on as this one did.
    if (close == std::string_view::npos) {
      none_closes = true;
      return false;
    }
    while (read.end < lines_.size() && line_end(read.end - 1) <= close) ++read.end;
    std::string inner;
    for (auto part = text_.substr(open + 1, close - open - 1); !part.empty();) {
      const auto nl = part.find('\n');
      auto piece = part.substr(0, nl);
      if (nl != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
      inner += piece;
      if (nl == std::string_view::npos) break;
      inner.push_back('\n');
      part.remove_prefix(nl + 1);
    }
    value = quote == '"' ? unescape_double_quoted(inner) : std::move(inner);
    const auto& last = lines_[read.end - 1].content;
    const auto behind = close + 1 - static_cast<std::size_t>(last.data() - text_.data());
    read.comment = comment_in(trim_end(last.substr(std::min(behind, last.size()))));
    return true;
  }

  // The position just behind the bytes of line `i`.
  std::size_t line_end(std::size_t i) const {
    return static_cast<std::size_t>(lines_[i].bytes.data() - text_.data()) + lines_[i].bytes.size();
  }

  std::string_view text_;
  std::vector<Line> lines_;
  bool no_double_closes_ = false;
  bool no_single_closes_ = false;
};

// dotenv-expand and docker compose leave a single-quoted "$" alone; a
// backslash at the end would escape the closing quote for some readers.
bool single_quotes_keep(std::string_view value) {
  return value.find('$') != std::string_view::npos && value.find('\'') == std::string_view::npos &&
         !value.ends_with('\\');
}

// What a merge stores, in order: lines kept as they are, or a variable
// written anew (without its line break).
struct Piece {
  const EnvLines* kept = nullptr;
  std::string written;
};

// A kept value whose quote never closed would be closed by the same quote
// written on a line below it, and take the lines between: such a value is
// written anew, quoted, instead. Kept lines below it hold no such quote, as
// they did not close it before.
void write_unclosed_above_quotes(std::vector<Piece>& pieces) {
  bool double_below = false;
  bool single_below = false;
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    if (piece->kept && piece->kept->unclosed != '\0' && (piece->kept->unclosed == '"' ? double_below : single_below)) {
      piece->written = piece->kept->entry->key + "=" + quote_env_value(piece->kept->entry->value);
      piece->kept = nullptr;
    }
    if (piece->kept) continue;
    double_below = double_below || piece->written.find('"') != std::string::npos;
    single_below = single_below || piece->written.find('\'') != std::string::npos;
  }
}

}  // namespace

std::vector<EnvEntry> parse_env_file(std::string_view text) {
  std::vector<EnvEntry> entries;
  for (auto& read : EnvReader(text).read()) {
    if (read.entry) entries.push_back(std::move(*read.entry));
  }
  return entries;
}

std::string quote_env_value(std::string_view value) {
  if (value.empty()) return {};
  const bool bare = value.find_first_of(" #\"'`$\n\r") == std::string_view::npos && !is_space(value.front()) &&
                    !is_space(value.back());
  if (bare) return std::string(value);
  if (single_quotes_keep(value)) return "'" + std::string(value) + "'";
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> extract_env_inline_comment(std::string_view after_equals) {
  const auto trimmed = trim_start(after_equals);
  if (!trimmed.empty() && trimmed.front() == '\'') {
    const auto close = trimmed.size() > 1 ? trimmed.find('\'', 1) : std::string_view::npos;
    if (close == std::string_view::npos) return std::nullopt;
    return comment_in(trimmed.substr(close + 1));
  }
  if (!trimmed.empty() && trimmed.front() == '"') {
    const auto close = find_closing_double_quote(trimmed);
    if (!close) return std::nullopt;
    return comment_in(trimmed.substr(*close));
  }
  return comment_in(after_equals);
}

std::string merge_env_file(std::string_view previous, const std::vector<EnvEntry>& entries) {
  std::map<std::string, std::string, std::less<>> remaining;
  std::map<std::string_view, std::vector<std::string_view>> given;
  for (const auto& entry : entries) {
    remaining[entry.key] = entry.value;
    given[entry.key].push_back(entry.value);
  }
  EnvReader reader(previous);
  const auto read = reader.read();
  // A key given with just the values its lines read (a repeated key's in
  // their order) was not touched: its lines all stay as they are.
  std::map<std::string_view, std::vector<std::string_view>> held;
  for (const auto& lines : read) {
    if (lines.entry) held[lines.entry->key].push_back(lines.entry->value);
  }
  std::set<std::string_view> untouched;
  for (const auto& [key, values] : held) {
    if (const auto asked = given.find(key); asked != given.end() && asked->second == values) untouched.insert(key);
  }
  std::vector<Piece> pieces;
  for (const auto& lines : read) {
    if (!lines.entry || untouched.contains(lines.entry->key)) {
      pieces.push_back(Piece{&lines, {}});
      continue;
    }
    const auto& key = lines.entry->key;
    const auto found = remaining.find(key);
    if (found == remaining.end()) continue;  // a variable no longer given
    // An unchanged value keeps its lines byte for byte (quotes, escapes,
    // spacing, comment); a changed one is written anew.
    if (found->second == lines.entry->value) {
      pieces.push_back(Piece{&lines, {}});
    } else {
      // An empty value before a comment is quoted, or the comment would
      // read as the value.
      const auto value = found->second.empty() && lines.comment ? "\"\"" : quote_env_value(found->second);
      pieces.push_back(Piece{nullptr, key + "=" + value + lines.comment.value_or("")});
    }
    remaining.erase(found);
  }
  for (const auto& entry : entries) {
    const auto found = remaining.find(entry.key);
    if (found == remaining.end() || held.contains(entry.key)) continue;
    pieces.push_back(Piece{nullptr, entry.key + "=" + quote_env_value(entry.value)});
    remaining.erase(found);
  }
  write_unclosed_above_quotes(pieces);
  std::string text;
  for (const auto& piece : pieces) {
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    if (!piece.kept) {
      text += piece.written + "\n";
      continue;
    }
    for (auto i = piece.kept->first; i < piece.kept->end; ++i) text += reader.lines()[i].bytes;
  }
  return text;
}

}  // namespace quaverlin::projects
