// Hand-checked pairs: what the semantic diff says about renames, moves,
// reordered declarations, white-space-only edits and class words.

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <iostream>

#include "semantic_diff/semantic_diff.hpp"

namespace quaverlin::semantic_diff {
namespace {

// One letter per row: c(ontext) m(odified) l(ayout only: modified in
// spacing or indentation alone) a(dded) d(eleted); a row in a move carries
// its move id as a digit after the letter.
std::string row_signature(const SemanticFileDiff& d) {
  std::string s;
  for (const auto& r : d.aligned_lines) {
    s += r.layout_only ? 'l' : r.kind[0];
    if (r.move_id) s += std::to_string(*r.move_id);
  }
  return s;
}

std::string operations_signature(const SemanticFileDiff& d) {
  std::string s;
  for (const auto& op : d.operations) {
    if (!s.empty()) s += " | ";
    for (char c : op.description) s += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return s;
}

std::string moves_signature(const SemanticFileDiff& d) {
  std::string s;
  for (const auto& m : d.moves) {
    if (!s.empty()) s += " | ";
    s += std::to_string(m.move_id) + ":" + std::to_string(m.old_line_start) + "-" + std::to_string(m.old_line_end) +
         ">" + std::to_string(m.new_line_start) + "-" + std::to_string(m.new_line_end) + " " + m.description;
  }
  return s;
}

std::string inline_signature(const SemanticFileDiff& d) {
  std::string s;
  for (const auto& r : d.aligned_lines) {
    for (const auto& c : r.inline_changes) {
      const auto& line = c.side == "old" ? r.old_line : r.new_line;
      if (!line) continue;
      if (!s.empty()) s += ",";
      // Characters to bytes is safe here: the cases are ASCII.
      s += c.side[0];
      s += ':';
      s += line->content.substr(c.start, c.end - c.start);
    }
  }
  return s;
}

struct Golden {
  const char* name;
  const char* path;
  const char* old_text;
  const char* new_text;
  const char* mode;
  const char* rows;
  const char* operations;
  const char* moves;
  const char* inline_changes;
};

// Failures and test lists show the case by its name.
void PrintTo(const Golden& c, std::ostream* os) { *os << c.name; }

#include "golden_pairs.inc"

class GoldenPair : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenPair, MatchesTheCheckedResult) {
  const auto& g = GetParam();
  auto d = compute_semantic_diff(g.path, g.old_text, g.new_text);
  if (std::getenv("QUAVERLIN_PRINT_GOLDEN")) {
    std::cout << "{\"" << g.name << "\", \"" << d.diff_mode << "\", \"" << row_signature(d) << "\", R\"("
              << operations_signature(d) << ")\", R\"(" << moves_signature(d) << ")\", R\"(" << inline_signature(d)
              << ")\"}\n";
  }
  EXPECT_EQ(d.diff_mode, g.mode);
  EXPECT_EQ(row_signature(d), g.rows);
  EXPECT_EQ(operations_signature(d), g.operations);
  EXPECT_EQ(moves_signature(d), g.moves);
  EXPECT_EQ(inline_signature(d), g.inline_changes);
}

INSTANTIATE_TEST_SUITE_P(Pairs, GoldenPair, ::testing::ValuesIn(kGoldenPairs),
                         [](const ::testing::TestParamInfo<Golden>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quaverlin::semantic_diff
