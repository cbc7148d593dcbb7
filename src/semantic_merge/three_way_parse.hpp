#pragma once
// The three versions of one file parsed, turned into syntax trees and
// matched base-to-ours and base-to-theirs, with each side's edit script.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "semantic_diff/edit_script.hpp"
#include "semantic_diff/parse.hpp"
#include "semantic_diff/syntax_tree.hpp"

namespace quaverlin::semantic_merge {

using semantic_diff::EditStep;
using semantic_diff::SyntaxNodeId;
using semantic_diff::SyntaxTree;
using NodeMap = std::unordered_map<SyntaxNodeId, SyntaxNodeId>;

// Below this many bytes in the three versions together threads cost more
// than they save.
inline constexpr std::size_t kParallelFrom = 16 * 1024;

struct ThreeWayParse {
  // The end of the time the parse and what reads it may take: work on the
  // trees past it gives way to the plain text's answer.
  std::chrono::steady_clock::time_point deadline{};
  semantic_diff::TreePtr base_parse, ours_parse, theirs_parse;
  SyntaxTree base, ours, theirs;
  std::string base_text, ours_text, theirs_text;
  std::vector<EditStep> ours_script, theirs_script;
  NodeMap base_to_ours, base_to_theirs;
};

// Nothing when the language has no grammar or any version fails to parse
// cleanly (or to build or match within the limits).
std::optional<ThreeWayParse> parse_three_way(std::string_view language, std::string_view base, std::string_view ours,
                                             std::string_view theirs);

struct SideEditSummary {
  std::vector<std::pair<SyntaxNodeId, std::string>> updates;
  std::unordered_set<SyntaxNodeId> deleted;
  bool structural = false;
  bool pure_insert = false;
  // An insert holds a node that existed in the base: the side wrapped it.
  bool wraps = false;
};

SideEditSummary summarize_side_edits(const std::vector<EditStep>& script, const NodeMap& base_to_side,
                                     const SyntaxTree& side_tree);

}  // namespace quaverlin::semantic_merge
