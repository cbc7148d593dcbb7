#pragma once
// Formats whose lines define keys (go.mod directives, devicetree
// properties, Nix attributes and formals, INI-like sections) and that no
// grammar reads reliably: a line merge that leaves one key defined twice in
// one scope, where no version did, joined two definitions that each side
// meant as the only one. Such a merge is no clean merge.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "semantic_merge/merge_check.hpp"

namespace quaverlin::semantic_merge {

enum class KeyedFormat { go_mod, devicetree, nix, ini };

// The keyed format of a path, by its name; nothing for any other file.
std::optional<KeyedFormat> keyed_format_for_path(std::string_view path);

// The keys defined twice in one scope, each as "scope/key" (sorted, each
// once); none for a text nested too deep to read.
std::vector<std::string> duplicated_keys(KeyedFormat format, std::string_view text);

// Sound unless the merged text defines a key twice that no input defined
// twice, or nests too deep to read.
MergedTextCheck check_keyed_lines(KeyedFormat format, std::string_view base, std::string_view ours,
                                  std::string_view theirs, std::string_view merged);

}  // namespace quaverlin::semantic_merge
