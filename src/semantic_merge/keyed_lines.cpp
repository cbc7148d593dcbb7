#include "semantic_merge/keyed_lines.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <set>

#include <fmt/format.h>

namespace quaverlin::semantic_merge {

namespace {

// Every definition met, as "scope/key"; the duplicates are those met twice.
using Definitions = std::vector<std::string>;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

// The text's lines without their line ends.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string collapse_space(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : trim(s)) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// go.mod: the directives that may stand once (module, go, toolchain), a
// `replace` of one module (and version), a `godebug` setting; inside their
// `( ... )` blocks as on a line of their own.
void go_mod_definitions(std::string_view text, Definitions& out) {
  std::string block;
  for_each_line(text, [&](std::string_view raw) {
    std::string_view line = raw.substr(0, raw.find("//"));
    line = trim(line);
    if (line.empty()) return;
    if (!block.empty() && line == ")") {
      block.clear();
      return;
    }
    std::string_view directive = block;
    std::string_view rest = line;
    if (block.empty()) {
      const auto space = line.find_first_of(" \t(");
      directive = line.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : trim(line.substr(space));
      if (rest == "(") {
        block = std::string(directive);
        return;
      }
    }
    if (directive == "module" || directive == "go" || directive == "toolchain") {
      out.push_back("/" + std::string(directive));
    } else if (directive == "replace") {
      const auto arrow = rest.find("=>");
      if (arrow != std::string_view::npos) out.push_back("/replace " + collapse_space(rest.substr(0, arrow)));
    } else if (directive == "godebug") {
      const auto equals = rest.find('=');
      if (equals != std::string_view::npos) out.push_back("/godebug " + collapse_space(rest.substr(0, equals)));
    }
  });
}

// INI-like files: keys under their `[section]`; indented lines continue a
// value. Keys are read as the usual readers do, without case.
void ini_definitions(std::string_view text, Definitions& out) {
  std::string section;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || std::isspace(static_cast<unsigned char>(line.front())) != 0) return;
    line = trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') return;
    if (line.front() == '[') {
      section = std::string(line.substr(1, line.find(']') - 1));
      return;
    }
    const auto at = line.find_first_of("=:");
    if (at == std::string_view::npos || at == 0) return;
    std::string key(trim(line.substr(0, at)));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    out.push_back(section + "/" + key);
  });
}

// The tokens of a brace-structured text: words, and the marks the formats
// build their structure from. Strings, comments and bracketed values are
// left out, so a mark inside them means nothing.
struct Token {
  std::string_view text;
  bool word = false;
};

// Devicetree names hold ',' and '@' ("linux,code", "node@1"); Nix
// separates its formals with ',' and names a pattern with '@'.
bool is_mark(char c, bool nix) {
  switch (c) {
    case '{': case '}': case ';': case '=': case ':': case '(': case ')': case '[': case ']': return true;
    case ',': case '?': case '@': return nix;
    default: return false;
  }
}

bool is_preprocessor_line(std::string_view rest) {
  constexpr std::array<std::string_view, 9> kDirectives = {"#include", "#define", "#undef", "#ifdef", "#ifndef",
                                                           "#if ",     "#else",   "#elif",  "#endif"};
  return std::any_of(kDirectives.begin(), kDirectives.end(), [&](std::string_view d) { return rest.starts_with(d); });
}

// Skips a "..." string from `i` (at the quote); Nix's ${ ... } inside it
// may hold braces.
std::size_t skip_quoted(std::string_view t, std::size_t i) {
  int depth = 0;
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '$' && i + 1 < t.size() && t[i + 1] == '{') {
      ++depth;
      ++i;
    } else if (depth > 0 && t[i] == '}') {
      --depth;
    } else if (depth == 0 && t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Skips a Nix ''...'' string from `i` (at its first quote); ''$, ''' and
// ''\ are escapes within it.
std::size_t skip_indented_string(std::string_view t, std::size_t i) {
  for (i += 2; i + 1 < t.size(); ++i) {
    if (t[i] != '\'' || t[i + 1] != '\'') continue;
    if (i + 2 < t.size() && (t[i + 2] == '$' || t[i + 2] == '\'' || t[i + 2] == '\\')) {
      i += 2;
      continue;
    }
    return i + 2;
  }
  return t.size();
}

std::vector<Token> tokens_of(std::string_view t, KeyedFormat format) {
  const bool nix = format == KeyedFormat::nix;
  std::vector<Token> out;
  std::size_t i = 0;
  bool line_start = true;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '\n') line_start = true;
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
      continue;
    }
    const bool at_line_start = line_start;
    line_start = false;
    if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      const auto end = t.find("*/", i + 2);
      i = end == std::string_view::npos ? t.size() : end + 2;
    } else if ((nix && c == '#') || (!nix && c == '/' && i + 1 < t.size() && t[i + 1] == '/') ||
               (!nix && c == '#' && at_line_start && is_preprocessor_line(t.substr(i)))) {
      // A comment, or a preprocessor line of a devicetree source.
      const auto end = t.find('\n', i);
      i = end == std::string_view::npos ? t.size() : end;
    } else if (c == '"') {
      i = skip_quoted(t, i);
    } else if (nix && c == '\'' && i + 1 < t.size() && t[i + 1] == '\'') {
      i = skip_indented_string(t, i);
    } else if (!nix && c == '<') {
      const auto end = t.find('>', i);
      i = end == std::string_view::npos ? t.size() : end + 1;
    } else if (nix && c == '=' && i + 1 < t.size() && t[i + 1] == '=') {
      i += 2;  // a comparison, not a binding
    } else if (nix && (c == '!' || c == '<' || c == '>') && i + 1 < t.size() && t[i + 1] == '=') {
      i += 2;
    } else if (is_mark(c, nix)) {
      out.push_back({t.substr(i, 1), false});
      ++i;
    } else {
      const std::size_t start = i;
      while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i])) == 0 && !is_mark(t[i], nix) && t[i] != '"' &&
             !(nix && t[i] == '#') && !(nix && t[i] == '\'' && i + 1 < t.size() && t[i + 1] == '\'')) {
        ++i;
      }
      out.push_back({t.substr(start, i - start), true});
    }
  }
  return out;
}

// Scopes nested deeper than this are not followed: the walk recurses once
// per level, and a text that deep is no hand-kept file.
constexpr int kMaxNesting = 256;

// Walks the tokens of one `{ ... }` (or the whole text), recording each
// binding's key under `scope` and descending into the braces it holds.
class BraceWalker {
 public:
  BraceWalker(const std::vector<Token>& tokens, KeyedFormat format, Definitions& out)
      : t_(tokens), nix_(format == KeyedFormat::nix), out_(out) {}

  // The body from `i` to its closing `close` (or the end); the index after it.
  std::size_t body(std::size_t i, const std::string& scope, std::string_view close) {
    if (depth_ == kMaxNesting) {
      too_deep_ = true;
      return t_.size();
    }
    ++depth_;
    while (!too_deep_ && i < t_.size() && t_[i].text != close) i = statement(i, scope, close);
    --depth_;
    if (too_deep_) return t_.size();
    return i < t_.size() ? i + 1 : i;
  }

  // Whether the text nests deeper than the walk follows: its definitions
  // are then not all known.
  bool too_deep() const { return too_deep_; }

 private:
  bool is(std::size_t i, std::string_view text) const { return i < t_.size() && t_[i].text == text; }

  // The index of the token that closes the bracket opened at `i`.
  std::size_t matching(std::size_t i) const {
    const std::string_view open = t_[i].text;
    const std::string_view close = open == "{" ? "}" : open == "[" ? "]" : ")";
    int depth = 0;
    for (; i < t_.size(); ++i) {
      if (t_[i].text == open) ++depth;
      if (t_[i].text == close && --depth == 0) return i;
    }
    return t_.size();
  }

  // One statement up to its `;` (or the body's end): a key, and any braces
  // inside it walked as scopes of that key.
  std::size_t statement(std::size_t i, const std::string& scope, std::string_view close) {
    const std::size_t start = i;
    std::string key;
    if (nix_ && is(i, "inherit")) {
      for (++i; i < t_.size() && !is(i, ";"); ++i) {
        if (is(i, "(")) i = matching(i);
        else if (i < t_.size() && t_[i].word) out_.push_back(scope + "/" + std::string(t_[i].text));
      }
      return i + 1;
    }
    if (i < t_.size() && t_[i].word && (is(i + 1, "=") || (!nix_ && is(i + 1, ";")))) {
      key = std::string(t_[i].text);
      out_.push_back(scope + "/" + key);
    }
    // Spelled only for a statement that opens a scope.
    const auto inner = [&] { return scope + "/" + (key.empty() ? "_" : key); };
    while (!too_deep_ && i < t_.size() && !is(i, ";") && !is(i, close)) {
      if (is(i, "{")) {
        const std::size_t end = matching(i);
        if (nix_ && (is(end + 1, ":") || is(end + 1, "@"))) {
          formals(i + 1, end, inner());
        } else if (!nix_) {
          // A node: named by the words before its brace.
          std::string name;
          for (std::size_t k = start; k < i; ++k) name += std::string(t_[k].text);
          body(i + 1, scope + "/" + name, "}");
        } else {
          body(i + 1, inner(), "}");
        }
        i = end + 1;
      } else if (nix_ && is(i, "let")) {
        i = body(i + 1, inner(), "in");
      } else if (is(i, "[") || is(i, "(")) {
        const std::size_t end = matching(i);
        // Lists and calls hold sets of their own.
        for (std::size_t k = i + 1; k < end; ++k) {
          if (is(k, "{")) {
            const std::size_t e = matching(k);
            if (!(is(e + 1, ":") || is(e + 1, "@"))) body(k + 1, inner(), "}");
            k = e;
          }
        }
        i = end + 1;
      } else {
        ++i;
      }
    }
    if (is(i, ";")) ++i;
    if (i == start) ++i;
    return i;
  }

  // A Nix function's `{ a, b ? d, ... }`: each argument name.
  void formals(std::size_t i, std::size_t end, const std::string& scope) {
    bool expect_name = true;
    int depth = 0;
    for (; i < end; ++i) {
      const std::string_view text = t_[i].text;
      if (text == "{" || text == "[" || text == "(") ++depth;
      if (text == "}" || text == "]" || text == ")") --depth;
      if (depth != 0) continue;
      if (text == ",") {
        expect_name = true;
      } else if (expect_name && t_[i].word && text != "...") {
        out_.push_back(scope + "/formal " + std::string(text));
        expect_name = false;
      } else {
        expect_name = false;
      }
    }
  }

  const std::vector<Token>& t_;
  bool nix_;
  Definitions& out_;
  int depth_ = 0;
  bool too_deep_ = false;
};

// The keys defined twice in one scope (sorted, each once); nothing where the
// text nests too deep to tell.
std::optional<std::vector<std::string>> keys_defined_twice(KeyedFormat format, std::string_view text) {
  Definitions all;
  switch (format) {
    case KeyedFormat::go_mod: go_mod_definitions(text, all); break;
    case KeyedFormat::ini: ini_definitions(text, all); break;
    case KeyedFormat::devicetree:
    case KeyedFormat::nix: {
      const auto tokens = tokens_of(text, format);
      BraceWalker walker(tokens, format, all);
      walker.body(0, "", "");
      if (walker.too_deep()) return std::nullopt;
      break;
    }
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i] == all[i - 1] && (out.empty() || out.back() != all[i])) out.push_back(all[i]);
  }
  return out;
}

}  // namespace

std::optional<KeyedFormat> keyed_format_for_path(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "go.mod" || name == "go.work") return KeyedFormat::go_mod;
  if (name == ".editorconfig") return KeyedFormat::ini;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (ext == "dts" || ext == "dtsi" || ext == "dtso") return KeyedFormat::devicetree;
  if (ext == "nix") return KeyedFormat::nix;
  if (ext == "ini" || ext == "cfg" || ext == "desktop") return KeyedFormat::ini;
  return std::nullopt;
}

std::vector<std::string> duplicated_keys(KeyedFormat format, std::string_view text) {
  return keys_defined_twice(format, text).value_or(std::vector<std::string>{});
}

MergedTextCheck check_keyed_lines(KeyedFormat format, std::string_view base, std::string_view ours,
                                  std::string_view theirs, std::string_view merged) {
  const auto twice = keys_defined_twice(format, merged);
  if (!twice) return {false, "the merged text is too deeply nested to check"};
  if (twice->empty()) return {};
  std::set<std::string> allowed;
  for (auto text : {base, ours, theirs}) {
    for (auto& key : duplicated_keys(format, text)) allowed.insert(std::move(key));
  }
  for (const auto& key : *twice) {
    if (allowed.contains(key)) continue;
    return {false, fmt::format("the merged text defines `{}` twice", key.substr(key.rfind('/') + 1))};
  }
  return {};
}

}  // namespace quaverlin::semantic_merge
