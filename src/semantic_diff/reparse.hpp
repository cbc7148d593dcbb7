#pragma once
// The new side of a diff parsed from the old side's parse: the line diff
// tells where the texts differ, the old parse is edited there, and the
// parser builds only what the edits touched, reusing every other node. The
// tree is the one a parse from scratch gives, at a small part of its cost.

#include <string_view>
#include <vector>

#include "semantic_diff/line_pairing.hpp"
#include "semantic_diff/parse.hpp"

namespace quaverlin::semantic_diff {

// The edits that turn `old_text` into `new_text`, one per stretch between
// `kept_lines` (the line diff's unchanged pairs, in order), each widened
// to the whole top-level nodes of `old_parse` it touches (a parser that
// tracks indentation reuses nothing after an edit inside a block), each in
// the positions of the text as the edits before it left it.
std::vector<TSInputEdit> line_diff_edits(const TSTree* old_parse, std::string_view old_text,
                                         std::string_view new_text, const std::vector<LinePair>& kept_lines);

// Parses `new_text` with a copy of `old_parse` edited by the line diff's
// edits; the same outcomes as parse_with. Where the runtime's reuse of
// nodes leaves an unchanged stretch with other top-level nodes than the
// old side's, the text is parsed from scratch.
TreePtr parse_from_old(TSParser* parser, const TSTree* old_parse, std::string_view old_text,
                       std::string_view new_text, const std::vector<LinePair>& kept_lines,
                       std::optional<Deadline> deadline = std::nullopt, const std::atomic<bool>* stop = nullptr);

// Whether the last parse from an old parse with this grammar took more than
// a third of what the old parse took (one that tracks indentation reuses
// little of a long file's parse): then a parse from scratch on another
// thread, at the same time, may well come first.
bool reparse_reuses_little(const TSLanguage* grammar);
// Records how long a parse from an old parse took against the old parse.
void note_reparse(const TSLanguage* grammar, std::chrono::steady_clock::duration reparse,
                  std::chrono::steady_clock::duration whole);

}  // namespace quaverlin::semantic_diff
