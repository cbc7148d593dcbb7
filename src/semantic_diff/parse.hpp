#pragma once
// Parsing a text with a grammar: owning handles for the runtime's parser and
// trees, and the one parsing procedure every caller runs.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <tree_sitter/api.h>

namespace quaverlin::semantic_diff {

struct ParserFree {
  void operator()(TSParser* p) const noexcept { ts_parser_delete(p); }
};
struct TreeFree {
  void operator()(TSTree* t) const noexcept { ts_tree_delete(t); }
};
using ParserPtr = std::unique_ptr<TSParser, ParserFree>;
using TreePtr = std::unique_ptr<TSTree, TreeFree>;

using Deadline = std::chrono::steady_clock::time_point;

// A parser set to `grammar`; null when the runtime refuses the grammar
// (a language version outside 13 to 15).
ParserPtr make_parser(const TSLanguage* grammar);

// Parses `text` from scratch, or with `edited` (an earlier parse edited to
// where `text` differs from its text) reusing the nodes the edits left
// alone; null when there is no tree, the root reports an error (an ERROR or
// MISSING node anywhere), or `deadline` passed first.
// A parse also stops, with no tree, once `stop` is set.
TreePtr parse_with(TSParser* parser, std::string_view text, std::optional<Deadline> deadline = std::nullopt,
                   const TSTree* edited = nullptr, const std::atomic<bool>* stop = nullptr);

// parse_with over only `ranges` of `text` (ordered, apart), read as one
// text, with every position as in the whole `text`; the parser reads all of
// `text` again afterwards. Null as parse_with, or when the runtime refuses
// the ranges.
TreePtr parse_ranges(TSParser* parser, std::string_view text, std::span<const TSRange> ranges,
                     std::optional<Deadline> deadline = std::nullopt, const std::atomic<bool>* stop = nullptr);

// make_parser + parse_with.
TreePtr parse_source(const TSLanguage* grammar, std::string_view text,
                     std::optional<Deadline> deadline = std::nullopt);

}  // namespace quaverlin::semantic_diff
