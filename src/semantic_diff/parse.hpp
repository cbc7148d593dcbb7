#pragma once
// Parsing a text with a grammar: owning handles for the runtime's parser and
// trees, and the one parsing procedure every caller runs.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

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

// A side's parse as what asks it about places in the text takes it: one
// parse, or pieces of one text (parses of stretches of it, in order and
// apart, each with the positions of the whole). A place between pieces
// lies in no node but a root, as it does in one parse of their stretches.
// A long class may stand in several pieces, each holding its line and its
// last member with a run of the others: a place in one of those others is
// asked of the piece that holds it.
class SideParse {
 public:
  SideParse() = default;
  // One parse (none for null): the usual case, so implicit.
  SideParse(const TSTree* parse) {  // NOLINT: implicit by design
    if (parse) pieces_.push_back(parse);
  }
  explicit SideParse(std::vector<const TSTree*> pieces);

  [[nodiscard]] bool empty() const { return pieces_.empty(); }
  explicit operator bool() const { return !empty(); }
  [[nodiscard]] std::span<const TSTree* const> pieces() const { return pieces_; }
  // The piece to ask about `byte`: the last whose root starts at or before
  // it (the first where none does), unless that one does not read the byte
  // and one before it does; null when there is none.
  [[nodiscard]] const TSTree* at(std::uint32_t byte) const;
  // Where the root of one parse of all the pieces' stretches stands: from
  // the first piece's root's start to the last one's end.
  [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> root_range() const;

 private:
  std::vector<const TSTree*> pieces_;
  // Per piece (where there are several), the byte ranges it reads.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> read_;
};

// Copies of each piece (which share their nodes), for another thread to
// read: a parse is read by one thread at a time.
struct SideParseCopy {
  std::vector<TreePtr> trees;
  SideParse parse;
};
SideParseCopy copy_side_parse(const SideParse& parse);

// make_parser + parse_with.
TreePtr parse_source(const TSLanguage* grammar, std::string_view text,
                     std::optional<Deadline> deadline = std::nullopt);

}  // namespace quaverlin::semantic_diff
