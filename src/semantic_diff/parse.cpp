/*
 * Runs tree-sitter parses that give either an error-free tree or null, and answers which of
 * several trees covers a byte. parse_source and parse_ranges both end in parse_with, which holds
 * the limits on size, time and cancellation. SideParse only points at trees owned elsewhere, so
 * their owner must outlive it; copy_side_parse returns owners and view together.
 */
#include "semantic_diff/parse.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "semantic_diff/parse_memory.hpp"

namespace quaverlin::semantic_diff {
namespace {

// Reached through the parse options' payload pointer, so it must stay alive for the whole parse
// call. An empty deadline or a null flag sets no limit.
struct StopWhen {
  std::optional<Deadline> deadline;
  const std::atomic<bool>* stop = nullptr;
};

bool should_stop(TSParseState* state) {
  const auto* when = static_cast<const StopWhen*>(state->payload);
  // Relaxed order is enough because the flag only says to stop and no other data is read on the
  // strength of it.
  if (when->stop && when->stop->load(std::memory_order_relaxed)) return true;
  return when->deadline && std::chrono::steady_clock::now() > *when->deadline;
}

}  // namespace

ParserPtr make_parser(const TSLanguage* grammar) {
  if (!grammar) return nullptr;
  use_parse_memory();
  ParserPtr parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), grammar)) return nullptr;
  return parser;
}

TreePtr parse_with(TSParser* parser, std::string_view text, std::optional<Deadline> deadline, const TSTree* edited,
                   const std::atomic<bool>* stop) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  // After a parse that was stopped midway, tree-sitter would resume it on the next call, even with
  // a different text. The reset makes each call start afresh.
  ts_parser_reset(parser);
  TreePtr tree;
  if (deadline || stop) {
    StopWhen when{deadline, stop};
    TSInput input{};
    struct Source {
      std::string_view text;
    } source{text};
    input.payload = &source;
    input.read = [](void* payload, std::uint32_t byte, TSPoint, std::uint32_t* read) -> const char* {
      auto* s = static_cast<Source*>(payload);
      // Hands over everything from `byte` on in one piece: for 10 bytes of text and byte 4, a
      // pointer to the fifth byte and a length of 6. A length of 0 tells the runtime that the text
      // has ended.
      if (byte >= s->text.size()) {
        *read = 0;
        return "";
      }
      *read = static_cast<std::uint32_t>(s->text.size() - byte);
      return s->text.data() + byte;
    };
    input.encoding = TSInputEncodingUTF8;
    TSParseOptions options{&when, &should_stop};
    tree.reset(ts_parser_parse_with_options(parser, edited, input, options));
  } else {
    tree.reset(ts_parser_parse_string(parser, edited, text.data(), static_cast<std::uint32_t>(text.size())));
  }
  if (!tree) return nullptr;
  if (ts_node_has_error(ts_tree_root_node(tree.get()))) return nullptr;
  return tree;
}

TreePtr parse_ranges(TSParser* parser, std::string_view text, std::span<const TSRange> ranges,
                     std::optional<Deadline> deadline, const std::atomic<bool>* stop) {
  // An empty list would mean the whole text to the runtime, so it is turned away here.
  if (ranges.empty() || ranges.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  if (!ts_parser_set_included_ranges(parser, ranges.data(), static_cast<std::uint32_t>(ranges.size()))) return nullptr;
  // Whatever way the parse ends, the parser reads whole texts again.
  struct WholeAgain {
    TSParser* parser;
    ~WholeAgain() { ts_parser_set_included_ranges(parser, nullptr, 0); }
  } whole_again{parser};
  return parse_with(parser, text, deadline, nullptr, stop);
}

TreePtr parse_source(const TSLanguage* grammar, std::string_view text, std::optional<Deadline> deadline) {
  auto parser = make_parser(grammar);
  if (!parser) return nullptr;
  return parse_with(parser.get(), text, deadline);
}

SideParse::SideParse(std::vector<const TSTree*> pieces) : pieces_(std::move(pieces)) {
  // A single piece answers for every byte, so at() needs no ranges for it and `read_` stays empty.
  // With several, `read_` runs parallel to `pieces_`.
  if (pieces_.size() <= 1) return;
  for (const TSTree* piece : pieces_) {
    std::uint32_t count = 0;
    TSRange* ranges = ts_tree_included_ranges(piece, &count);
    auto& read = read_.emplace_back();
    for (std::uint32_t i = 0; i < count; ++i) read.emplace_back(ranges[i].start_byte, ranges[i].end_byte);
    free_runtime_block(ranges);
  }
}

const TSTree* SideParse::at(std::uint32_t byte) const {
  if (pieces_.size() <= 1) return pieces_.empty() ? nullptr : pieces_.front();
  const auto after = std::ranges::upper_bound(pieces_, byte, {}, [](const TSTree* piece) {
    return ts_node_start_byte(ts_tree_root_node(piece));
  });
  // With roots starting at 0, 100 and 200, byte 150 gives index 1. A byte before the first root
  // gives index 0. The search relies on the pieces being ordered by root start.
  const std::size_t found = after == pieces_.begin() ? 0 : static_cast<std::size_t>(after - pieces_.begin()) - 1;
  auto reads = [&](std::size_t p) {
    const auto& read = read_[p];
    const auto at = std::ranges::upper_bound(read, byte, {}, [](const auto& r) { return r.first; });
    // Checks the last range starting at or before the byte: with ranges 0-10 and 50-60, byte 55 is
    // read and byte 30 is not.
    return at != read.begin() && byte < (at - 1)->second;
  };
  if (reads(found)) return pieces_[found];
  // Pieces apart never read a byte past the root start of a later one:
  // only a class's pieces, which share its line, come here.
  for (std::size_t p = found; p-- > 0;)
    if (reads(p)) return pieces_[p];
  // No piece reads the byte, so it lies in a gap and the nearest root before it answers.
  return pieces_[found];
}

std::pair<std::uint32_t, std::uint32_t> SideParse::root_range() const {
  if (pieces_.empty()) return {0, 0};
  return {ts_node_start_byte(ts_tree_root_node(pieces_.front())), ts_node_end_byte(ts_tree_root_node(pieces_.back()))};
}

SideParseCopy copy_side_parse(const SideParse& parse) {
  SideParseCopy out;
  std::vector<const TSTree*> copies;
  for (const TSTree* piece : parse.pieces()) {
    out.trees.emplace_back(ts_tree_copy(piece));
    // The raw pointer stays valid as `trees` grows, since growing moves the handles and not the
    // trees they own.
    copies.push_back(out.trees.back().get());
  }
  out.parse = SideParse(std::move(copies));
  return out;
}

}  // namespace quaverlin::semantic_diff
