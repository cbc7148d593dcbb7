/*
 * Edits TOML as text, by whole lines, and uses toml++ only to read values and to check results. A
 * scanner splits the text into items with line ranges; an edit looks up the items of a table,
 * builds a new text from the untouched lines and stores it once it parses. The scanner does little
 * checking of its own and relies on the held text being valid TOML, which holds because parsing
 * comes first and edits are checked before they are stored. The read methods parse the held text
 * afresh at each call, so no parsed tree can go stale after an edit.
 */
#include "agent_configs/toml_text_edit.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include <toml++/toml.h>

namespace quaverlin::agent_configs {

namespace {

using Path = std::vector<std::string>;

// One piece of the document as whole lines: a table header, a key with its
// value (which may run over several lines), or blank and comment lines.
struct Item {
  enum class Kind { trivia, header, key } kind = Kind::trivia;
  std::size_t first_line = 0;
  std::size_t last_line = 0;
  Path path;  // the header's table, or the key path relative to its section
  Path section;  // for keys: the table of the section they sit in
};

// The extra offset at the end lets line n be cut as line_starts[n] to line_starts[n + 1], the last
// line included. For "a = 1\nb = 2\n" the offsets are 0, 6 and 12, which makes two lines.
struct Scan {
  std::vector<std::size_t> line_starts;  // offsets, plus one past the end
  std::vector<Item> items;
};

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Walks the text once with a single position. Each helper starts at the position the one before it
// left, so their order in run() follows the order of the parts in a TOML line.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  Scan run() {
    Scan scan;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if (i == 0 || text_[i - 1] == '\n') scan.line_starts.push_back(i);
    }
    // Empty text gets the single offset 0, which means no lines.
    if (scan.line_starts.empty() || scan.line_starts.back() != text_.size()) scan.line_starts.push_back(text_.size());
    starts_ = &scan.line_starts;
    Path section;
    while (pos_ < text_.size()) {
      Item item;
      item.first_line = line_of(pos_);
      skip_blanks();
      const char c = pos_ < text_.size() ? text_[pos_] : '\n';
      if (c == '[') {
        item.kind = Item::Kind::header;
        pos_ += text_.substr(pos_).starts_with("[[") ? 2 : 1;
        item.path = key_path();
        // Keys that follow belong to this table until the next header, so the section is carried
        // from item to item.
        section = item.path;
      } else if (c != '#' && c != '\n' && c != '\r') {
        item.kind = Item::Kind::key;
        item.path = key_path();
        item.section = section;
        ++pos_;  // '='
        value();
      }
      to_line_end();
      // The position is now past the newline, so the character before it is the last one of this
      // item. Using the position itself would count the next line in.
      item.last_line = line_of(pos_ == 0 ? 0 : pos_ - 1);
      scan.items.push_back(std::move(item));
    }
    return scan;
  }

 private:
  std::size_t line_of(std::size_t offset) const {
    auto it = std::upper_bound(starts_->begin(), starts_->end(), offset);
    return static_cast<std::size_t>(it - starts_->begin()) - 1;
  }

  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }

  // Past the newline of the current line (a comment or trailing blanks).
  void to_line_end() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    if (pos_ < text_.size()) ++pos_;
  }

  // Reads a one-line string and leaves the position after its closing quote. Backslashes count
  // only in double quotes, as single-quoted TOML strings have no escapes; skipping the escaped
  // character keeps \" from ending the string.
  std::string quoted(char quote) {
    std::string out;
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != quote && text_[pos_] != '\n') {
      if (quote == '"' && text_[pos_] == '\\' && pos_ + 1 < text_.size()) {
        const char e = text_[pos_ + 1];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        pos_ += 2;
        continue;
      }
      out += text_[pos_++];
    }
    ++pos_;
    return out;
  }

  // Reads a key such as a."b.c".d into the parts a, b.c and d. A dot inside quotes stays in its
  // part, and blanks around the separating dots are skipped.
  Path key_path() {
    Path path;
    for (;;) {
      skip_blanks();
      if (pos_ >= text_.size()) break;
      const char c = text_[pos_];
      if (c == '"' || c == '\'') {
        path.push_back(quoted(c));
      } else {
        const std::size_t begin = pos_;
        while (pos_ < text_.size() && is_bare_key_char(text_[pos_])) ++pos_;
        path.emplace_back(text_.substr(begin, pos_ - begin));
      }
      skip_blanks();
      if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        continue;
      }
      break;
    }
    return path;
  }

  // Skips a value up to (not past) the newline that ends it: strings of every
  // kind, arrays over several lines and comments are followed.
  void value() {
    std::size_t depth = 0;
    while (pos_ < text_.size()) {
      const std::string_view rest = text_.substr(pos_);
      // Tested before single quotes, because three quotes would otherwise read as an empty string
      // followed by the start of another.
      if (rest.starts_with("\"\"\"") || rest.starts_with("'''")) {
        multi_line_string(rest.substr(0, 3));
        continue;
      }
      const char c = text_[pos_];
      if (c == '"' || c == '\'') {
        (void)quoted(c);
        continue;
      }
      // Comments are skipped whole, so that a bracket or quote in one does not change the depth or
      // open a string. The newline stays for the depth test below.
      if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && depth > 0) --depth;
      // A newline ends the value only outside brackets, which keeps an array over several lines in
      // one item.
      if (c == '\n' && depth == 0) return;
      ++pos_;
    }
  }

  void multi_line_string(std::string_view fence) {
    pos_ += 3;
    while (pos_ < text_.size()) {
      // Only the double-quoted form has escapes; in the other a backslash is ordinary content and
      // must not hide the closing fence.
      if (fence[0] == '"' && text_[pos_] == '\\') {
        pos_ += 2;
        continue;
      }
      if (text_.substr(pos_).starts_with(fence)) {
        pos_ += 3;
        // A closing fence may be preceded by up to two quotes of the content.
        for (int extra = 0; extra < 2 && pos_ < text_.size() && text_[pos_] == fence[0]; ++extra) ++pos_;
        return;
      }
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  const std::vector<std::size_t>* starts_ = nullptr;
};

// A path counts as its own prefix, so a table and everything below it match. Parts are compared
// whole: a.bc does not start with a.b.
bool starts_with(const Path& path, TomlPath prefix) {
  if (path.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool equals(const Path& path, TomlPath other) { return path.size() == other.size() && starts_with(path, other); }

Path joined(const Path& section, const Path& key) {
  Path full = section;
  full.insert(full.end(), key.begin(), key.end());
  return full;
}

// A key with other characters, or an empty one, is quoted. Written bare, my.key would mean the key
// "key" in a table "my".
std::string toml_key(std::string_view key) {
  if (!key.empty() && std::ranges::all_of(key, is_bare_key_char)) return std::string(key);
  std::string out = "\"";
  for (char c : key) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string toml_string(std::string_view value) {
  std::string out = "\"";
  // Unsigned, because the bytes of UTF-8 text beyond ASCII may be negative as plain char and would
  // then pass the test for control characters below 0x20.
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + '"';
}

// One CRLF anywhere makes added lines end in CRLF; text without one gets a plain newline.
std::string newline_of(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

bool blank_line(std::string_view text, const Scan& scan, std::size_t line) {
  // The last offset marks the end and starts no line, so a number at or past it is not a blank
  // line.
  if (line + 1 >= scan.line_starts.size()) return false;
  const auto begin = scan.line_starts[line];
  const auto end = scan.line_starts[line + 1];
  return text.substr(begin, end - begin).find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The text without the lines marked in `drop`.
std::string without_lines(std::string_view text, const Scan& scan, const std::vector<bool>& drop) {
  std::string out;
  for (std::size_t line = 0; line + 1 < scan.line_starts.size(); ++line) {
    if (drop[line]) continue;
    out += text.substr(scan.line_starts[line], scan.line_starts[line + 1] - scan.line_starts[line]);
  }
  return out;
}

// toml++ reports parse failures as exceptions; they stop here.
struct Parsed {
  std::optional<toml::table> table;
  std::string error;
  explicit operator bool() const { return table.has_value(); }
};

// An empty table in the result means failure, with the reason and position in the error text. A
// valid but empty document still gives a table.
Parsed parse_toml(std::string_view text) {
  Parsed parsed;
  try {
    parsed.table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    parsed.error = fmt::format("{} at line {} column {}", error.description(), error.source().begin.line,
                               error.source().begin.column);
  }
  return parsed;
}

toml::node_view<const toml::node> node_at(const toml::table& root, TomlPath path) {
  toml::node_view<const toml::node> view{root};
  // Looking up a key that is missing gives an empty view, and looking further into that gives
  // another, so a path may break off at any depth. An empty path gives the root.
  for (auto key : path) view = view[key];
  return view;
}

}  // namespace

Result<TomlTextEdit> TomlTextEdit::parse(std::string text) {
  auto parsed = parse_toml(text);
  if (!parsed) return fail(AppError::config(parsed.error));
  return TomlTextEdit(std::move(text));
}

std::optional<std::string> TomlTextEdit::string_at(TomlPath path) const {
  auto parsed = parse_toml(text_);
  if (!parsed) return std::nullopt;
  // A value of another type gives none here, the same as a missing one; contains() tells the two
  // apart.
  auto value = node_at(*parsed.table, path).value<std::string>();
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

bool TomlTextEdit::contains(TomlPath path) const {
  auto parsed = parse_toml(text_);
  return parsed && static_cast<bool>(node_at(*parsed.table, path));
}

std::optional<std::vector<std::pair<std::string, std::string>>> TomlTextEdit::table_items(TomlPath path) const {
  auto parsed = parse_toml(text_);
  if (!parsed) return std::nullopt;
  const toml::table* table = node_at(*parsed.table, path).as_table();
  if (table == nullptr) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> items;
  // toml++ keeps a table sorted by key, so the pairs come in key order and not in the order of the
  // file.
  for (const auto& [key, node] : *table) {
    std::string value;
    if (const auto* text = node.as_string()) {
      value = text->get();
    } else {
      std::ostringstream out;
      node.visit([&](const auto& item) { out << item; });
      value = out.str();
    }
    items.emplace_back(std::string(key.str()), std::move(value));
  }
  return items;
}

// Stores an edit only after it parses, so a failure leaves the held text as it was.
Result<void> TomlTextEdit::replace_text(std::string edited) {
  if (!parse_toml(edited)) return fail(AppError::internal("TOML edit produced invalid text"));
  text_ = std::move(edited);
  return {};
}

// Tries three cases in order: a section with exactly this header, a table written in a form that
// is refused, and a table that has to be added. The views into the held text stay valid
// throughout, since each edit is built as a separate string before replace_text() stores it.
Result<void> TomlTextEdit::set_string(TomlPath table, std::string_view key, std::string_view value) {
  const Scan scan = Scanner(text_).run();
  const std::string nl = newline_of(text_);
  const std::string line = fmt::format("{} = {}{}", toml_key(key), toml_string(value), nl);
  const std::string_view text = text_;

  // The table's own section: replace the key's line or add one after its last item.
  for (std::size_t h = 0; h < scan.items.size(); ++h) {
    const Item& header = scan.items[h];
    if (header.kind != Item::Kind::header || !equals(header.path, table)) continue;
    // Starts at the header, so that a section without keys gets the line directly below it. Moving
    // on only at keys puts the new line before comments and blank lines that trail the section.
    std::size_t insert_after = header.last_line;
    for (std::size_t i = h + 1; i < scan.items.size() && scan.items[i].kind != Item::Kind::header; ++i) {
      const Item& item = scan.items[i];
      if (item.kind != Item::Kind::key) continue;
      if (item.path.size() == 1 && item.path[0] == key) {
        std::string edited(text.substr(0, scan.line_starts[item.first_line]));
        edited += line;
        // Continues after the item's last line, so a value that ran over several lines is replaced
        // as a whole.
        edited += text.substr(scan.line_starts[item.last_line + 1]);
        return replace_text(std::move(edited));
      }
      insert_after = item.last_line;
    }
    std::string edited(text.substr(0, scan.line_starts[insert_after + 1]));
    // A last line without a newline would otherwise run together with the new one.
    if (!edited.empty() && !edited.ends_with('\n')) edited += nl;
    edited += line;
    edited += text.substr(scan.line_starts[insert_after + 1]);
    return replace_text(std::move(edited));
  }

  for (const Item& item : scan.items) {
    if (item.kind == Item::Kind::key) {
      const Path full = joined(item.section, item.path);
      // Covers both directions. For the table a.b, the key b.c under [a] lies inside it, and a key
      // a holding an inline table is a parent of it. Adding [a.b] beside either would define a
      // table twice or extend a closed one.
      if (starts_with(full, table) || (full.size() < table.size() && std::equal(full.begin(), full.end(), table.begin()))) {
        return fail(AppError::config(fmt::format(
            "[{}] is written as an inline table or with dotted keys; it is left as it is",
            fmt::join(table, "."))));
      }
    }
  }

  // A new section at the end, set off by a blank line.
  std::string edited = text_;
  if (!edited.empty() && !edited.ends_with('\n')) edited += nl;
  if (!edited.empty()) edited += nl;
  std::string header;
  // Each part is quoted on its own where needed, so a dot within a name does not become another
  // level.
  for (auto part : table) header += (header.empty() ? "" : ".") + toml_key(part);
  edited += fmt::format("[{}]{}{}", header, nl, line);
  return replace_text(std::move(edited));
}

// Marks lines first and cuts them in one go, which keeps the scanned line numbers valid while
// several sections are found. The result is built as a separate edit and taken over only after the
// checks at the end.
Result<bool> TomlTextEdit::remove_table(TomlPath table) {
  const Scan scan = Scanner(text_).run();
  const std::string_view text = text_;
  std::vector<bool> drop(scan.line_starts.size(), false);
  bool found = false;
  for (std::size_t h = 0; h < scan.items.size(); ++h) {
    const Item& item = scan.items[h];
    // The section is joined on first, so b.c = 1 under [a] is found as part of a.b. Keys under the
    // table's own header match too; marking their lines twice does no harm.
    if (item.kind == Item::Kind::key && starts_with(joined(item.section, item.path), table)) {
      for (std::size_t l = item.first_line; l <= item.last_line; ++l) drop[l] = true;
      found = true;
      continue;
    }
    // Matching by prefix takes sub-tables along: removing a.b also removes [a.b.env], wherever it
    // stands.
    if (item.kind != Item::Kind::header || !starts_with(item.path, table)) continue;
    // The header and its items; comments and blank lines after the last item
    // stay, since they usually introduce what follows.
    std::size_t last = item.last_line;
    std::size_t i = h + 1;
    for (; i < scan.items.size() && scan.items[i].kind != Item::Kind::header; ++i) {
      if (scan.items[i].kind == Item::Kind::key) last = scan.items[i].last_line;
    }
    for (std::size_t l = item.first_line; l <= last; ++l) drop[l] = true;
    // The blank line that set the section off goes with it when a blank line
    // or the end follows, so adding and removing a section leaves the file as it was.
    const std::size_t after = last + 1;
    // With "x = 1", a blank line, "[t]" and a key, the section runs to the end, so the blank line
    // goes and "x = 1" remains. When other text follows directly, the blank line stays to set that
    // off.
    const bool end_or_blank = after + 1 >= scan.line_starts.size() || blank_line(text, scan, after);
    if (item.first_line > 0 && blank_line(text, scan, item.first_line - 1) && !drop[item.first_line - 1] &&
        end_or_blank) {
      drop[item.first_line - 1] = true;
    }
    found = true;
  }
  TomlTextEdit edited(without_lines(text, scan, drop));
  if (found && !parse_toml(edited.text_)) return fail(AppError::internal("TOML edit produced invalid text"));
  // Checked even when nothing was found: for the table a.b, a line a = { b = {} } has only the
  // path a and is not matched above. Answering false would then claim that the table is absent.
  if (edited.contains(table)) {
    return fail(AppError::config(
        fmt::format("[{}] is written inside an inline table; it is left as it is", fmt::join(table, "."))));
  }
  if (!found) return false;
  text_ = std::move(edited.text_);
  return true;
}

}  // namespace quaverlin::agent_configs
