/*
 * Maps a path to a language name through its extension, and a language name to its tree-sitter
 * grammar. The extension table and the grammar list are separate, joined only by the exact name
 * text, so a language can be found for a path and still yield a null grammar. The tables are
 * constant and nothing here changes after it is built.
 */
#include "semantic_diff/languages.hpp"

#include <array>
#include <utility>

#include <tree_sitter/api.h>

#include "semantic_diff/grammar_registry.inc"

namespace quaverlin::semantic_diff {
namespace {

struct LanguageExtensions {
  std::string_view language;
  // Unused slots stay empty views, which the lookup skips; a language with a seventh extension
  // needs a larger array.
  std::array<std::string_view, 6> extensions;
};

constexpr LanguageExtensions kLanguages[] = {
    {"bash", {"sh", "zsh", "bash"}},
    {"c", {"c", "h"}},
    {"cpp", {"cc", "hh", "cpp", "cxx", "hpp", "hxx"}},
    {"csharp", {"cs"}},
    {"css", {"css", "scss"}},
    {"dart", {"dart"}},
    {"elixir", {"ex", "exs"}},
    {"fsharp", {"fs", "fsx", "fsi"}},
    {"go", {"go"}},
    {"haskell", {"hs"}},
    {"hcl", {"tf", "hcl", "tfvars"}},
    {"html", {"htm", "html"}},
    {"java", {"java"}},
    {"javascript", {"js", "mjs", "cjs", "jsx"}},
    {"json", {"json"}},
    {"julia", {"jl"}},
    {"kotlin", {"kt", "kts"}},
    {"lua", {"lua"}},
    {"markdown", {"md", "markdown"}},
    {"nix", {"nix"}},
    {"ocaml", {"ml", "mli"}},
    {"perl", {"t", "pl", "pm"}},
    {"php", {"php", "phar", "phtml"}},
    {"python", {"py", "pyi"}},
    {"r", {"r"}},
    {"ruby", {"rb"}},
    {"rust", {"rs"}},
    {"scala", {"sc", "scala"}},
    {"solidity", {"sol"}},
    {"swift", {"swift"}},
    {"toml", {"toml"}},
    {"tsx", {"tsx"}},
    {"typescript", {"ts", "mts", "cts"}},
    {"xml", {"xml", "xsd", "xsl", "svg", "xslt"}},
    {"yaml", {"yml", "yaml"}},
    {"zig", {"zig"}},
};

}  // namespace

// The result is a view into `path`, so it must not outlive that text.
std::optional<std::string_view> path_extension(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A dot at index 0 marks a name like ".bashrc", which has no extension; "notes." passes and
  // gives an empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string_view> language_for_path(std::string_view path) {
  auto ext = path_extension(path);
  if (!ext || ext->empty()) return std::nullopt;
  // File types are matched without regard to case: `analysis.R`,
  // `Main.JAVA` and `README.MD` are what they say.
  auto same = [](std::string_view known, std::string_view got) {
    if (known.size() != got.size()) return false;
    for (std::size_t i = 0; i < known.size(); ++i) {
      const char c = got[i];
      // Only the path's side is folded, and only ASCII: 'R' (82) becomes 82 - 65 + 97 = 114, 'r'.
      // Table entries must therefore be lower-case to match.
      if (known[i] != ((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c)) return false;
    }
    return true;
  };
  for (const auto& entry : kLanguages) {
    for (auto e : entry.extensions) {
      if (!e.empty() && same(e, *ext)) return entry.language;
    }
  }
  return std::nullopt;
}

const TSLanguage* grammar_for_language(std::string_view language) {
  for (const auto& g : kGrammars) {
    if (language == g.language) return g.entry();
  }
  return nullptr;
}

const std::vector<std::string_view>& supported_languages() {
  // Built once, on the first call; the views point at string literals, so they stay valid.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& entry : kLanguages) out.push_back(entry.language);
    return out;
  }();
  return names;
}

}  // namespace quaverlin::semantic_diff
