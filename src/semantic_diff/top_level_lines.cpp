#include "semantic_diff/top_level_lines.hpp"

#include <array>
#include <cctype>

namespace quaverlin::semantic_diff {

namespace {

struct Syntax {
  bool python = false;
  bool preprocessor = false;  // `#if` … `#endif` and directives
  bool templates = false;     // backquoted strings across lines
};

std::optional<Syntax> syntax_of(std::string_view language) {
  if (language == "python") return Syntax{true, false, false};
  if (language == "c" || language == "cpp") return Syntax{false, true, false};
  if (language == "typescript" || language == "javascript") return Syntax{false, false, true};
  if (language == "java") return Syntax{};
  return std::nullopt;
}

bool starts_word(char c) {
  return c == '_' || c == '$' || c == '@' || std::isalpha(static_cast<unsigned char>(c)) != 0;
}

std::string_view first_word(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == '_' || std::isalnum(static_cast<unsigned char>(line[n])) != 0)) ++n;
  return line.substr(0, n);
}

// Words in the first column that go on an item begun above them.
bool continues_item(std::string_view word, bool python) {
  constexpr std::array<std::string_view, 4> kPython = {"else", "elif", "except", "finally"};
  constexpr std::array<std::string_view, 4> kBraces = {"else", "catch", "finally", "while"};
  for (auto w : python ? kPython : kBraces) {
    if (w == word) return true;
  }
  return false;
}

bool three_at(std::string_view line, std::size_t i, char quote) {
  return i + 2 < line.size() && line[i] == quote && line[i + 1] == quote && line[i + 2] == quote;
}

// Per byte, whether it may open or close something the scanner tracks
// outside strings and comments (a quote, a comment mark, a bracket, a
// backquote or a slash): a run of other bytes is only code.
using ByteSet = std::array<bool, 256>;

ByteSet marks_of(const Syntax& syntax) {
  ByteSet out{};
  for (unsigned char c : std::string_view("\"'()[]{}")) out[c] = true;
  if (syntax.python) out['#'] = true;
  else out['/'] = out['`'] = true;
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

struct Scanner {
  Syntax syntax;
  ByteSet marks = marks_of(syntax);
  long depth = 0;
  char triple = 0;         // the quote of an open triple-quoted string
  bool in_comment = false;  // inside /* … */
  bool in_template = false;
  long conditions = 0;     // open #if …
  bool continued = false;  // the line before ended with a backslash
  bool directive = false;  // a preprocessor line goes on
  bool was_directive = false;  // the line read last was a preprocessor line
  bool failed = false;
  char previous = 0;  // the last byte of code read, for telling a regular expression from a division

  bool neutral() const {
    return depth == 0 && triple == 0 && !in_comment && !in_template && conditions == 0 && !continued;
  }

  // Reads one line (without its newline). Returns whether it held code
  // outside comments, and sets `last` to its last such byte.
  bool read(std::string_view line, char& last) {
    bool code = false;
    const bool was_continued = continued;
    continued = !line.empty() && line.back() == '\\';
    std::size_t i = 0;
    bool directive_line = directive && was_continued;
    if (syntax.preprocessor && !in_comment && !directive_line) {
      std::size_t j = 0;
      while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
      if (j < line.size() && line[j] == '#') {
        directive_line = true;
        ++j;
        while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
        const auto word = first_word(line.substr(j));
        if (word == "if" || word == "ifdef" || word == "ifndef") ++conditions;
        if (word == "endif" && --conditions < 0) failed = true;
      }
    }
    directive = directive_line && continued;
    was_directive = directive_line;
    if (directive_line) {
      code = true;
      last = '#';
    }
    auto mark = [&](char c) {
      if (c != ' ' && c != '\t' && c != '\r') {
        code = true;
        previous = c;
        if (!directive_line) last = c;
      }
    };
    while (i < line.size()) {
      const char c = line[i];
      if (in_comment) {
        const auto end = line.find("*/", i);
        if (end == std::string_view::npos) return code;
        in_comment = false;
        i = end + 2;
        continue;
      }
      if (triple != 0) {
        // Only an escape or the quote can matter inside the string.
        while (i < line.size() && line[i] != '\\' && line[i] != triple) ++i;
        if (i == line.size()) return code;
        if (line[i] == '\\') {
          i += 2;
          continue;
        }
        if (three_at(line, i, triple)) {
          triple = 0;
          mark(line[i]);
          i += 3;
          continue;
        }
        ++i;
        continue;
      }
      if (in_template) {
        if (c == '\\') {
          i += 2;
          continue;
        }
        if (c == '`') in_template = false;
        mark(c);
        ++i;
        continue;
      }
      if (!marks[static_cast<unsigned char>(c)]) {
        // A run of plain code: what counts of it is its last byte that is
        // not blank.
        std::size_t j = i + 1;
        while (j < line.size() && !marks[static_cast<unsigned char>(line[j])]) ++j;
        for (std::size_t k = j; k > i; --k) {
          if (!is_blank(line[k - 1])) {
            mark(line[k - 1]);
            break;
          }
        }
        i = j;
        continue;
      }
      if (syntax.python && c == '#') return code;
      if (!syntax.python && c == '/' && i + 1 < line.size() && line[i + 1] == '/') return code;
      if (!syntax.python && c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
        in_comment = true;
        i += 2;
        continue;
      }
      const char before = previous;
      mark(c);
      if (syntax.python && (c == '"' || c == '\'') && three_at(line, i, c)) {
        triple = c;
        i += 3;
        continue;
      }
      if (c == '"' || c == '\'') {
        // A string on one line; one still open at the line's end ends there.
        std::size_t j = i + 1;
        while (j < line.size() && line[j] != c) j += line[j] == '\\' ? 2 : 1;
        if (j < line.size()) mark(line[j]);
        i = j + 1;
        continue;
      }
      // A slash where no value stands before it opens a regular
      // expression, which ends on its line.
      if (syntax.templates && c == '/' && 
          (before == 0 || std::string_view("(,=:[!&|?{};+-*%<>~^").find(before) != std::string_view::npos)) {
        std::size_t j = i + 1;
        bool in_class = false;
        while (j < line.size() && (in_class || line[j] != '/')) {
          if (line[j] == '\\') ++j;
          else if (line[j] == '[') in_class = true;
          else if (line[j] == ']') in_class = false;
          ++j;
        }
        if (j < line.size()) mark(line[j]);
        i = j + 1;
        continue;
      }
      if (syntax.templates && c == '`') {
        in_template = true;
        ++i;
        continue;
      }
      if (!directive_line) {
        if (c == '(' || c == '[' || c == '{') ++depth;
        if ((c == ')' || c == ']' || c == '}') && --depth < 0) failed = true;
      }
      ++i;
    }
    return code;
  }
};

}  // namespace

bool scans_top_level_lines(std::string_view language) { return syntax_of(language).has_value(); }

std::optional<std::vector<std::uint32_t>> item_columns(std::string_view language, std::string_view text) {
  const auto syntax = syntax_of(language);
  if (!syntax) return std::nullopt;
  Scanner scanner{*syntax};
  std::vector<std::uint32_t> out;
  // Whether the last code line ended an item, and for Python whether it
  // was a decorator (which belongs to the item below it). At the margin a
  // decorator counts where it stands in the first column; further in, where
  // it is the line's first word outside every bracket and string.
  bool ended = true;
  bool ended_within = true;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t column = 0;
    while (column < line.size() && (line[column] == ' ' || line[column] == '\t')) ++column;
    const std::string_view code = line.substr(column);
    const bool neutral = scanner.neutral();
    const bool can_begin = neutral && ended && (column == 0 || ended_within) && !code.empty() &&
                           starts_word(code[0]) && !(syntax->python && code[0] == '$') &&
                           !continues_item(first_word(code), syntax->python);
    out.push_back(can_begin ? static_cast<std::uint32_t>(column) : neutral ? kNoItem : kInsideItem);
    char last = 0;
    if (scanner.read(line, last)) {
      if (syntax->python) {
        ended = line[0] != '@';
        ended_within = !(neutral && !code.empty() && code[0] == '@');
      } else {
        ended = last == ';' || last == '}' || (scanner.was_directive && !scanner.directive);
      }
    }
    if (scanner.failed) return std::nullopt;
    at = end + 1;
  }
  if (!scanner.neutral()) return std::nullopt;
  // The text's start and end stand outside every item.
  if (!out.empty()) out.front() = 0;
  out.push_back(0);
  return out;
}

std::optional<std::vector<bool>> top_level_lines(std::string_view language, std::string_view text) {
  auto columns = item_columns(language, text);
  if (!columns) return std::nullopt;
  std::vector<bool> out(columns->size());
  for (std::size_t i = 0; i < columns->size(); ++i) out[i] = (*columns)[i] == 0;
  return out;
}

}  // namespace quaverlin::semantic_diff
