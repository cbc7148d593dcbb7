#include "semantic_diff/semantic_diff.hpp"

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "semantic_diff/edit_script.hpp"
#include "semantic_diff/languages.hpp"
#include "semantic_diff/line_classification.hpp"
#include "semantic_diff/moves.hpp"
#include "semantic_diff/parse.hpp"
#include "semantic_diff/step_deadline.hpp"
#include "semantic_diff/syntax_inline_changes.hpp"
#include "semantic_diff/text_diff.hpp"
#include "semantic_diff/token_diff.hpp"
#include "text/utf8.hpp"

namespace quaverlin::semantic_diff {
namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::semantic_diff";

}  // namespace

std::optional<SemanticFileDiff> match_syntax_trees(std::string_view path, std::string_view old_text,
                                                   std::string_view new_text, std::string_view language,
                                                   const DiffBudget& budget) {
  if (old_text.size() > budget.max_syntax_bytes || new_text.size() > budget.max_syntax_bytes) return std::nullopt;
  const Deadline deadline = std::chrono::steady_clock::now() + budget.syntax_time;
  auto parser = make_parser(grammar_for_language(language));
  if (!parser) return std::nullopt;
  auto old_parse = parse_with(parser.get(), old_text, deadline);
  if (!old_parse) return std::nullopt;
  auto new_parse = parse_with(parser.get(), new_text, deadline);
  if (!new_parse) return std::nullopt;

  TreeBuildLimits limits{budget.max_tree_nodes, budget.max_tree_depth, deadline};
  auto old_tree = build_syntax_tree(old_parse.get(), old_text, limits);
  if (!old_tree) return std::nullopt;
  auto new_tree = build_syntax_tree(new_parse.get(), new_text, limits);
  if (!new_tree) return std::nullopt;

  auto matched = match_trees(*old_tree, *new_tree, MatcherSettings{1, 0.0, deadline});
  if (!matched) return std::nullopt;
  // The same deadline bounds every later step: each polls it and stops
  // early, and a late result is thrown away for the fallback.
  const StepDeadlineScope step_deadline(deadline);
  auto late = [] { return step_deadline_passed_now(); };
  auto matching = correct_matching(*old_tree, *new_tree, std::move(*matched));
  if (late()) return std::nullopt;
  recover_leaves_under_matched_parents(*old_tree, *new_tree, matching);
  if (late()) return std::nullopt;

  auto script = generate_edit_script(*old_tree, *new_tree, matching);
  if (late()) return std::nullopt;
  auto blocks = collect_moved_blocks(script, matching, *old_tree, *new_tree, old_text);
  if (late()) return std::nullopt;
  auto edits = translate_edit_script(script, *old_tree, *new_tree, old_text, new_text);
  if (late()) return std::nullopt;
  auto aligned = classify_matched_nodes(old_text, new_text, matching, *old_tree, *new_tree, old_parse.get(),
                                        new_parse.get());
  if (late()) return std::nullopt;
  rework_inline_changes(aligned.rows, old_text, new_text, old_parse.get(), new_parse.get(), *old_tree, *new_tree,
                        matching);
  if (late()) return std::nullopt;
  collapse_identical_line_pairs(aligned.rows);
  auto moves = attach_moves(blocks, aligned.reordered, edits.operations, aligned.rows, old_text, new_text,
                            old_parse.get(), new_parse.get());
  if (late()) return std::nullopt;

  SemanticFileDiff out;
  out.path = std::string(path);
  out.old_content = std::string(old_text);
  out.new_content = std::string(new_text);
  out.change_ranges = std::move(edits.change_ranges);
  out.operations = std::move(edits.operations);
  out.aligned_lines = std::move(aligned.rows);
  out.additions = edits.additions;
  out.deletions = edits.deletions;
  out.diff_mode = "semantic";
  out.moves = std::move(moves);
  out.old_scopes = compute_line_scopes(old_parse.get(), old_text);
  out.new_scopes = compute_line_scopes(new_parse.get(), new_text);
  if (late()) return std::nullopt;
  return out;
}

SemanticFileDiff compute_semantic_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                                       const DiffBudget& budget) {
  SemanticFileDiff result;
  if (auto language = language_for_path(path)) {
    if (auto syntax = match_syntax_trees(path, old_text, new_text, *language, budget)) {
      result = std::move(*syntax);
    } else {
      logging::logger(kLogTarget)
          ->warn("compute_semantic_diff: AST path failed for {} (lang={}); falling back to token diff", path,
                 *language);
      result = build_aligned_lines(path, old_text, new_text);
      result.fallback_reason = fmt::format("ast_failed:{}", *language);
    }
  } else {
    result = build_aligned_lines(path, old_text, new_text);
    auto ext = path_extension(path);
    std::string_view shown = (ext && text::is_valid_utf8(*ext)) ? *ext : std::string_view("(none)");
    result.fallback_reason = fmt::format("unsupported_lang:{}", shown);
  }
  if (result.old_content.size() > kContentLimit || result.new_content.size() > kContentLimit) {
    result.old_content.clear();
    result.new_content.clear();
    result.content_truncated = true;
  }
  return result;
}

}  // namespace quaverlin::semantic_diff
