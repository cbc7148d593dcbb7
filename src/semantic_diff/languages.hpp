#pragma once
// The 36 languages with a grammar: the file-extension table and the
// grammars compiled into the program.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TSLanguage;

namespace quaverlin::semantic_diff {

// The extension after the last '.' of the final path component (none for a
// component that only begins with '.'); separators are '/' and '\'.
std::optional<std::string_view> path_extension(std::string_view path);

// The language of a path by its extension, compared case-sensitively.
std::optional<std::string_view> language_for_path(std::string_view path);

// The grammar of a language name (exact, lower-case); nothing for any
// other text or for a grammar left out of this build.
const TSLanguage* grammar_for_language(std::string_view language);

// Every language name of the extension table, in table order.
const std::vector<std::string_view>& supported_languages();

}  // namespace quaverlin::semantic_diff
