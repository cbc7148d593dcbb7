#pragma once
// What a merged text must satisfy before the merge is called clean. A merge
// that looks clean can still be wrong: a separator left behind by a deleted
// element, a key or declaration that both sides added, an edit that the
// structural layering failed to carry over. These checks turn such results
// into conflicts instead.

#include <optional>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "semantic_merge/side_hunks.hpp"
#include "semantic_merge/three_way_parse.hpp"

namespace quaverlin::semantic_merge {

struct MergedTextCheck {
  bool sound = true;
  std::string reason;  // for people, when not sound
};

// With the language's grammar: where base, ours and theirs parse without
// errors, the merged text must too; and the merged text may define no key,
// attribute or named declaration (told apart by its name alone) more often
// in one scope than an input did. Sound when the language has no grammar or
// an input does not parse (nothing can be told beyond what the line merge
// knows). Not sound when the parses it needs do not end within `budget`: a
// merge that could not be checked is never called clean.
//
// With `inputs` (the three versions parsed already), the merged text is
// parsed from the base's parse where it differs, and no input again.
MergedTextCheck check_merged_text(std::string_view language, std::string_view base, std::string_view ours,
                                  std::string_view theirs, std::string_view merged,
                                  const ThreeWayParse* inputs = nullptr,
                                  std::chrono::milliseconds budget = std::chrono::seconds(4));

// The same for a clean line merge, whose `merged` text differs from the
// base at `hunks` (found again when not given): for a language whose
// top-level items it can tell apart by reading the text, the stretches of
// whole items around the hunks are parsed, in the merged text and where
// needed in the base, and the whole text only when they cannot tell.
MergedTextCheck check_line_merged_text(std::string_view language, std::string_view base, std::string_view ours,
                                       std::string_view theirs, std::string_view merged,
                                       std::optional<std::vector<LineHunk>> hunks,
                                       std::chrono::milliseconds budget = std::chrono::seconds(4));

// Languages where white space at the start of a line, or a blank line, can
// change what the text means.
bool is_layout_language(std::string_view language);

// Every token that one side added or removed relative to the base is added
// or removed in the merged text the same number of times, counted over the
// whole file (words, and every other non-space byte). A merge that keeps
// both sides' edits satisfies it whatever moved; a dropped or undone edit,
// a duplicated entry or a stray separator does not.
bool keeps_both_sides_tokens(std::string_view base, std::string_view ours, std::string_view theirs,
                             std::string_view merged);

// The names of the entries that make up [start, end) of a parse (the bare
// names, without kind or parameters): the range must hold nothing but whole
// named entries (keys, imports, members, declarations) and the separators
// between them. Nothing otherwise.
std::optional<std::vector<std::string>> entry_names_in_range(const TSTree* tree, std::string_view text,
                                                             std::size_t start, std::size_t end);

// The same entries, each as where it stands: its kind and name under the
// kinds and names of the entries around it, outermost first
// ("/table:package/pair:version").
std::optional<std::vector<std::string>> entry_places_in_range(const TSTree* tree, std::string_view text,
                                                              std::size_t start, std::size_t end);

// The names declared twice under one parent, each as "scope/name".
// Exposed for the tests.
std::vector<std::string> duplicated_declarations(const TSTree* tree, std::string_view text);

}  // namespace quaverlin::semantic_merge
