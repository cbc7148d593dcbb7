#include "semantic_diff/git_agreement.hpp"

#include "semantic_diff/languages.hpp"
#include "semantic_diff/parse.hpp"
#include "semantic_diff/reparse.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/syntax_tree.hpp"
#include "semantic_diff/text_diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

namespace quaverlin::semantic_diff {
namespace {

struct GitLines {
  std::set<std::uint32_t> deleted, added;  // 1-based line numbers
};

// Line numbers from the hunk headers of a diff without context.
GitLines parse_hunks(const std::string& diff) {
  GitLines out;
  std::size_t at = 0;
  while ((at = diff.find("\n@@ -", at)) != std::string::npos) {
    at += 5;
    unsigned long old_start = 0, old_count = 1, new_start = 0, new_count = 1;
    const char* p = diff.c_str() + at;
    char* end = nullptr;
    old_start = std::strtoul(p, &end, 10);
    if (*end == ',') old_count = std::strtoul(end + 1, &end, 10);
    end += 2;  // " +"
    new_start = std::strtoul(end, &end, 10);
    if (*end == ',') new_count = std::strtoul(end + 1, &end, 10);
    for (unsigned long i = 0; i < old_count; ++i) out.deleted.insert(static_cast<std::uint32_t>(old_start + i));
    for (unsigned long i = 0; i < new_count; ++i) out.added.insert(static_cast<std::uint32_t>(new_start + i));
  }
  return out;
}

}  // namespace

void expect_agrees_with_git(const SemanticFileDiff& d, const std::string& git_diff, const std::string& old_text,
                            const std::string& new_text) {
  const auto git = parse_hunks(git_diff);
  std::size_t git_added_outside_moves = 0, git_deleted_outside_moves = 0;
  for (const auto& row : d.aligned_lines) {
    const bool old_changed = row.old_line && git.deleted.contains(row.old_line->line_num);
    const bool new_changed = row.new_line && git.added.contains(row.new_line->line_num);
    // Which of several blank lines is the unchanged one is a free choice
    // between equally small diffs: blank lines are not compared.
    const bool blank = (row.old_line && row.old_line->content.find_first_not_of(" \t\r") == std::string::npos) ||
                       (row.new_line && row.new_line->content.find_first_not_of(" \t\r") == std::string::npos);
    // An unchanged line is one row with both sides, never split in two.
    if (row.kind == "context") {
      EXPECT_TRUE(row.old_line && row.new_line) << "one-sided context row";
    }
    if (row.kind == "context" && !row.move_id && !blank) {
      const std::string old_content(row.old_line ? row.old_line->content : "(none)");
      const std::string new_content(row.new_line ? row.new_line->content : "(none)");
      EXPECT_FALSE(old_changed) << "old line " << row.old_line->line_num << " shown unchanged: " << old_content
                                << " | new: " << new_content;
      EXPECT_FALSE(new_changed) << "new line " << row.new_line->line_num << " shown unchanged: " << new_content
                                << " | old: " << old_content;
    }
    if (!row.move_id && !blank) {
      git_added_outside_moves += new_changed ? 1 : 0;
      git_deleted_outside_moves += old_changed ? 1 : 0;
    }
  }
  for (const auto& m : d.moves) {
    bool git_sees_change = false;
    for (auto l = m.old_line_start; l <= m.old_line_end; ++l) git_sees_change |= git.deleted.contains(l);
    for (auto l = m.new_line_start; l <= m.new_line_end; ++l) git_sees_change |= git.added.contains(l);
    EXPECT_TRUE(git_sees_change) << "move where git sees no change: " << m.description;
  }
  // Lines, not nodes: every line git counts outside a move is counted, and
  // no count exceeds the file's lines.
  EXPECT_GE(d.additions, git_added_outside_moves);
  EXPECT_GE(d.deletions, git_deleted_outside_moves);
  EXPECT_LE(d.additions, static_cast<std::uint32_t>(std::count(new_text.begin(), new_text.end(), '\n') + 1));
  EXPECT_LE(d.deletions, static_cast<std::uint32_t>(std::count(old_text.begin(), old_text.end(), '\n') + 1));
}

void expect_same_as_whole_trees(const std::string& path, const std::string& old_text, const std::string& new_text) {
  // The paths are compared, not their speed: on a loaded machine (or under
  // a sanitizer) the whole parse of a long text may take longer than the
  // time a diff is given, and fall back where the chunks do not.
  DiffBudget as_sized;
  as_sized.syntax_time = std::chrono::hours(1);
  DiffBudget whole = as_sized;
  whole.leave_out_unchanged = false;
  auto expected = compute_semantic_diff(path, old_text, new_text, whole);
  // Left out of the trees as any text of its size is, and parsed in
  // chunks, however short.
  DiffBudget in_chunks = as_sized;
  in_chunks.chunks_from = 0;
  for (const auto& budget : {as_sized, in_chunks}) {
    SCOPED_TRACE(budget.chunks_from == 0 ? "parsed in chunks" : "as its size has it");
    expect_same_diff(compute_semantic_diff(path, old_text, new_text, budget), expected);
  }
}

void expect_same_diff(SemanticFileDiff got, SemanticFileDiff expected) {
  // Where the old side holds the same node twice, the whole trees may
  // pair either copy; the operations then name the same code at another
  // place. What a reviewer reads must not differ.
  auto named = [](SemanticFileDiff& d) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& op : d.operations) out.emplace_back(op.kind, op.description);
    std::ranges::sort(out);
    d.operations.clear();
    d.change_ranges.clear();
    return out;
  };
  auto whole_operations = named(expected);
  EXPECT_EQ(named(got), whole_operations);
  EXPECT_EQ(to_json_text(got), to_json_text(expected));
}

void expect_reparse_as_fresh(const std::string& path, const std::string& old_text, const std::string& new_text) {
  const auto language = language_for_path(path);
  if (!language) return;
  const auto* grammar = grammar_for_language(*language);
  auto parser = make_parser(grammar);
  auto old_parse = parser ? parse_with(parser.get(), old_text) : nullptr;
  auto fresh = parse_source(grammar, new_text);
  if (!old_parse || !fresh) return;
  auto reparsed = parse_from_old(parser.get(), old_parse.get(), old_text, new_text,
                                 patience_unchanged_lines(old_text, new_text));
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(parse_outline(reparsed.get()), parse_outline(fresh.get()));
}

std::string parse_outline(const TSTree* parse) {
  std::string out;
  for_each_node_preorder(parse, [&](TSNode node) {
    out += ts_node_type(node);
    out += '@' + std::to_string(ts_node_start_byte(node)) + '-' + std::to_string(ts_node_end_byte(node)) + ' ';
  });
  return out;
}

}  // namespace quaverlin::semantic_diff
