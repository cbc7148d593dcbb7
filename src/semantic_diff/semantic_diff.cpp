#include "semantic_diff/semantic_diff.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include <future>

#include "logging/logger.hpp"
#include "semantic_diff/after_the_answer.hpp"
#include "semantic_diff/changed_regions.hpp"
#include "semantic_diff/class_parts.hpp"
#include "semantic_diff/edit_script.hpp"
#include "semantic_diff/languages.hpp"
#include "semantic_diff/left_out_leaves.hpp"
#include "semantic_diff/line_classification.hpp"
#include "semantic_diff/line_scopes.hpp"
#include "semantic_diff/member_leaves.hpp"
#include "semantic_diff/moves.hpp"
#include "semantic_diff/parse.hpp"
#include "semantic_diff/parse_in_chunks.hpp"
#include "semantic_diff/reparse.hpp"
#include "semantic_diff/step_deadline.hpp"
#include "semantic_diff/syntax_inline_changes.hpp"
#include "semantic_diff/task_thread.hpp"
#include "semantic_diff/text_diff.hpp"
#include "semantic_diff/token_diff.hpp"
#include "text/utf8.hpp"

namespace quaverlin::semantic_diff {
namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::semantic_diff";

// One side's parse, its syntax tree and its line scopes.
struct PreparedSide {
  TreePtr parse;
  std::optional<SyntaxTree> tree;
  std::vector<std::optional<std::string>> scopes;
};

// The tree of the root's children `keep` selects (all without it) and,
// when `scoped`, the scopes of every line, or with `scopes_of_left_out`
// false only of the selected children's lines.
std::optional<PreparedSide> build_side(TreePtr parse, std::string_view text, const TreeBuildLimits& limits,
                                       const std::vector<bool>* keep, bool scopes_of_left_out, bool scoped) {
  PreparedSide side;
  side.parse = std::move(parse);
  if (!scoped) {
    // Without the scopes' visit the walk stays out of the leaves' subtrees.
    side.tree = build_syntax_tree(side.parse.get(), text, limits, {}, RootSelection{keep});
    if (!side.tree) return std::nullopt;
    return side;
  }
  // The line scopes read the same walk over the parse as the tree.
  LineScopes scopes(side.parse.get(), text);
  side.tree = build_syntax_tree(side.parse.get(), text, limits, [&](TSNode node) { scopes.visit(node); },
                                RootSelection{keep, scopes_of_left_out});
  if (!side.tree) return std::nullopt;
  side.scopes = scopes.take();
  return side;
}

// What a diff made and no longer needs once its answer is out.
struct MadeParts {
  TreePtr old_parse;
  std::vector<TreePtr> pieces;
  std::vector<WalkedPiece> walked;
  std::optional<SyntaxTree> old_tree;
  std::optional<PreparedSide> new_side;
};

// Below this many bytes on both sides together a second thread costs more
// than it saves.
constexpr std::size_t kParallelSidesFrom = 16 * 1024;

// From this many nodes in both trees together, the edit script is found
// beside the rows: below, a second thread costs more than it saves.
constexpr std::size_t kScriptBesideRowsFrom = 8 * 1024;

// From this many nodes in both trees together, each side's lines are laid
// out beside the matching.
constexpr std::size_t kLayoutBesideMatchingFrom = 8 * 1024;

// The rows of the roots' children of the pieces of a parse of some
// stretches, with those of the other stretches' top-level nodes, in order.
std::vector<ChildRows> child_rows_with(std::span<const TSTree* const> pieces,
                                       const std::vector<OutsideChild>& outside) {
  const std::vector<ChildRows> own = root_child_rows(pieces);
  std::vector<ChildRows> out;
  out.reserve(own.size() + outside.size());
  std::size_t k = 0;
  for (const auto& child : outside) {
    for (; k < own.size() && own[k].start_byte < child.range.first; ++k) out.push_back(own[k]);
    out.push_back({child.first_row, child.last_row, child.range.first});
  }
  for (; k < own.size(); ++k) out.push_back(own[k]);
  return out;
}

std::optional<SemanticFileDiff> match_held_texts(std::string_view path, std::shared_ptr<const DiffTexts> texts,
                                                 std::string_view language, const DiffBudget& budget);

}  // namespace

std::optional<SemanticFileDiff> match_syntax_trees(std::string_view path, std::string_view old_text,
                                                   std::string_view new_text, std::string_view language,
                                                   const DiffBudget& budget) {
  if (old_text.size() > budget.max_syntax_bytes || new_text.size() > budget.max_syntax_bytes) return std::nullopt;
  return match_held_texts(path, hold_texts(old_text, new_text), language, budget);
}

namespace {

// The syntax path on the diff's own copy of the texts, which its rows'
// lines are read from.
std::optional<SemanticFileDiff> match_held_texts(std::string_view path, std::shared_ptr<const DiffTexts> texts,
                                                 std::string_view language, const DiffBudget& budget) {
  const std::string_view old_text = texts->old_text, new_text = texts->new_text;
  const Deadline deadline = std::chrono::steady_clock::now() + budget.syntax_time;
  const TSLanguage* grammar = grammar_for_language(language);
  if (!grammar) return std::nullopt;
  const TreeBuildLimits limits{budget.max_tree_nodes, budget.max_tree_depth, deadline};
  // A second thread runs the line diff while this one parses the old side;
  // this one then parses the new side from the old one's parse, which
  // mostly costs little (for a grammar that reuses little, the second
  // thread parses the new side from scratch at the same time, and the first
  // tree wins). The second thread then finds the old side's line scopes (a
  // walk over every node) while this one matches.
  // Declared before the thread that reads them, so they outlive it.
  std::atomic<bool> reparsed{false}, parsed_afresh{false}, old_scopes_unwanted{false};
  std::optional<TaskThread> helper;
  if (old_text.size() + new_text.size() >= kParallelSidesFrom) helper.emplace();
  auto run = [&](auto task) {
    if (helper) return helper->submit(std::move(task));
    std::packaged_task<std::invoke_result_t<decltype(task)&>()> here(std::move(task));
    auto result = here.get_future();
    here();
    return result;
  };
  // The rows keep exactly the lines git's patience diff keeps: what a
  // reviewer reads as unchanged, git agrees is unchanged. The line diff
  // also tells where the new side's parse differs from the old one's, and
  // which stretches the trees need not hold.
  auto kept_found = run([old_text, new_text] { return patience_unchanged_lines(old_text, new_text); });
  std::optional<std::vector<LinePair>> kept_taken;
  auto kept = [&]() -> const std::vector<LinePair>& {
    if (!kept_taken) kept_taken = kept_found.get();
    return *kept_taken;
  };
  TreePtr old_parse;
  std::optional<ChangedRegions> regions;
  std::optional<SyntaxTree> old_tree;
  std::optional<PreparedSide> new_side;
  std::vector<std::optional<std::string>> old_scopes;
  std::future<std::optional<std::vector<std::optional<std::string>>>> old_scopes_found;
  // Whatever way this ends, the old side's scopes' walk stops: a diff that
  // gives up (a tree past its depth) does not wait for it to end.
  struct StopOldScopes {
    std::atomic<bool>& flag;
    ~StopOldScopes() { flag = true; }
  } stop_old_scopes{old_scopes_unwanted};
  // Parsed in chunks, each side's changed stretches in pieces, which the
  // rows ask as one parse.
  std::vector<TreePtr> pieces;
  // The pieces' walks, which the trees were built from.
  std::vector<WalkedPiece> walked;
  SideParse old_view, new_view;
  // The unchanged members each side's classes hold as leaves.
  std::vector<MemberLeaves> old_members, new_members;
  const bool leave_out = budget.leave_out_unchanged;
  // Set where the trees were built from chunks with unchanged code left
  // out as leaves. Where a left-out text is also a node the trees hold
  // parsed, such trees may pair nodes otherwise than the whole ones: they
  // are then given up for the whole texts.
  bool check_left_out = false;
  // A long pair of a language that cuts is parsed in chunks once the line
  // diff tells where the texts differ.
  if (leave_out && old_text.size() + new_text.size() >= budget.chunks_from &&
      parses_in_chunks(language)) {
    if (auto chunks = parse_in_chunks(language, old_text, new_text, KeptLinesSource(kept), deadline,
                                      budget.line_scopes, &limits)) {
      auto raw = [](const std::vector<TreePtr>& pieces) {
        std::vector<const TSTree*> out;
        for (const auto& piece : pieces) out.push_back(piece.get());
        return out;
      };
      const std::vector<const TSTree*> old_pieces = raw(chunks->old_pieces), new_pieces = raw(chunks->new_pieces);
      regions = find_changed_regions(child_rows_with(old_pieces, chunks->old_outside),
                                     child_rows_with(new_pieces, chunks->new_outside), kept(), old_text, new_text);
      // The cuts are free on both sides, so an unchanged stretch is left
      // out; should none be, the whole texts are parsed below.
      if (regions) {
        PreparedSide side;
        // Classes in several pieces are joined into one, and classes cut
        // between members get their unchanged ones back; where one does not
        // fit, the whole texts are parsed below.
        bool old_joined = false, new_joined = false;
        auto member_count = [](const std::vector<MemberLeaves>& members) {
          std::size_t count = 0;
          for (const auto& m : members) count += m.children.size();
          return count;
        };
        run_side_by_side(
            [&] {
              old_tree = build_syntax_tree(old_pieces, old_text, limits,
                                           RootSelection{&regions->old_keep, true, &chunks->old_outside,
                                                        member_count(chunks->old_members)},
                                           chunks->old_walked, *chunks->old_normal);
              old_joined = old_tree && join_class_parts(*old_tree, old_text, chunks->old_parts) &&
                           add_member_leaves(*old_tree, old_text, chunks->old_members, limits.max_nodes);
            },
            [&] {
              side.tree = build_syntax_tree(new_pieces, new_text, limits,
                                            RootSelection{&regions->new_keep, true, &chunks->new_outside,
                                                        member_count(chunks->new_members)},
                                            chunks->new_walked, *chunks->new_normal);
              new_joined = side.tree && join_class_parts(*side.tree, new_text, chunks->new_parts) &&
                           add_member_leaves(*side.tree, new_text, chunks->new_members, limits.max_nodes);
            });
        side.scopes = std::move(chunks->new_scopes);
        for (auto* side_walked : {&chunks->old_walked, &chunks->new_walked})
          for (auto& w : *side_walked) walked.push_back(std::move(w));
        if (!old_tree || !side.tree) return std::nullopt;
        // Whether code left out here is also parsed is asked beside the
        // matching, which is thrown away where it is.
        if (old_joined && new_joined) {
          check_left_out = true;
          new_side = std::move(side);
          old_scopes = std::move(chunks->old_scopes);
          old_members = std::move(chunks->old_members);
          new_members = std::move(chunks->new_members);
          old_view = SideParse(old_pieces);
          new_view = SideParse(new_pieces);
          for (auto* side_pieces : {&chunks->old_pieces, &chunks->new_pieces})
            for (auto& piece : *side_pieces) pieces.push_back(std::move(piece));
        } else {
          old_tree.reset();
          regions.reset();
        }
      }
    }
  }
  std::future<TreePtr> afresh;
  const bool race = !old_tree && helper && reparse_reuses_little(grammar);
  if (race) {
    afresh = run([grammar, new_text, deadline, &reparsed, &parsed_afresh] {
      auto parser = make_parser(grammar);
      TreePtr tree = parser ? parse_with(parser.get(), new_text, deadline, nullptr, &reparsed) : nullptr;
      parsed_afresh = true;
      return tree;
    });
  }
  // Whatever way this ends, the parse from scratch stops.
  struct StopAfresh {
    std::atomic<bool>& flag;
    ~StopAfresh() { flag = true; }
  } stop_afresh{reparsed};
  if (!old_tree) {
    auto parser = make_parser(grammar);
    if (!parser) return std::nullopt;
    const auto parse_start = std::chrono::steady_clock::now();
    old_parse = parse_with(parser.get(), old_text, deadline);
    if (!old_parse) return std::nullopt;
    const auto old_parsed = std::chrono::steady_clock::now();
    // The walk reads a copy of its own: a parse is read by one thread at a
    // time.
    if (budget.line_scopes) {
      old_scopes_found = run([copy = TreePtr(ts_tree_copy(old_parse.get())), old_text, deadline,
                              &old_scopes_unwanted]() mutable {
        auto scopes = line_scopes_until(copy.get(), old_text, deadline, &old_scopes_unwanted);
        copy.reset();
        return scopes;
      });
    }
    const auto& kept_lines = kept();
    const auto reparse_start = std::chrono::steady_clock::now();
    TreePtr new_parse = parse_from_old(parser.get(), old_parse.get(), old_text, new_text, kept_lines, deadline,
                                       race ? &parsed_afresh : nullptr);
    reparsed = true;
    if (new_parse && helper) {
      note_reparse(grammar, std::chrono::steady_clock::now() - reparse_start, old_parsed - parse_start);
    }
    // Stopped because the other parse came first, or failed as that one
    // fails too (the same text) or stops now.
    if (!new_parse && race) new_parse = afresh.get();
    if (!new_parse) return std::nullopt;
    if (leave_out && !root_names_scope(old_parse.get()) && !root_names_scope(new_parse.get())) {
      regions = find_changed_regions(old_parse.get(), new_parse.get(), kept_lines, old_text, new_text);
    }
    auto build_old = [&] {
      old_tree = build_syntax_tree(old_parse.get(), old_text, limits, {},
                                   RootSelection{regions ? &regions->old_keep : nullptr});
    };
    auto build_new = [&] {
      new_side = build_side(std::move(new_parse), new_text, limits, regions ? &regions->new_keep : nullptr, false,
                            budget.line_scopes);
    };
    auto build_both = [&] {
      if (helper) {
        run_side_by_side(build_old, build_new);
      } else {
        build_old();
        build_new();
      }
    };
    build_both();
    if (!old_tree || !new_side) return std::nullopt;
    if (regions && left_out_text_also_parsed(*old_tree, *new_side->tree)) {
      regions.reset();
      new_parse = std::move(new_side->parse);
      build_both();
      if (!old_tree || !new_side) return std::nullopt;
    }
  }
  const auto& kept_lines = kept();
  auto& new_tree = new_side->tree;
  // Whatever way this ends, both sides' parses and trees are released
  // after it.
  struct ReleaseAfter {
    TreePtr& old_parse;
    std::vector<TreePtr>& pieces;
    std::vector<WalkedPiece>& walked;
    std::optional<SyntaxTree>& old_tree;
    std::optional<PreparedSide>& new_side;
    ~ReleaseAfter() {
      MadeParts parts{std::move(old_parse), std::move(pieces), std::move(walked), std::move(old_tree),
                      std::move(new_side)};
      try {
        release_after_the_answer(std::make_shared<MadeParts>(std::move(parts)));
      } catch (...) {
        // No room to hand them over: they go here.
      }
    }
  } release_after{old_parse, pieces, walked, old_tree, new_side};
  if (old_view.empty()) {
    old_view = old_parse.get();
    new_view = new_side->parse.get();
  }
  // What the rows and their inline changes read of each side that the
  // pairs do not change is found beside the matching, for large trees on
  // another thread.
  std::optional<NodeMatching> matched;
  SideLayout old_layout, new_layout;
  std::vector<TreeLeaf> old_leaves, new_leaves;
  auto match = [&] { matched = match_trees(*old_tree, *new_tree, MatcherSettings{1, 0.0, deadline}); };
  auto lay_out = [&] {
    old_layout = lay_out_side(old_text, old_view, *old_tree);
    new_layout = lay_out_side(new_text, new_view, *new_tree);
    old_leaves = tree_leaves(*old_tree);
    new_leaves = tree_leaves(*new_tree);
  };
  bool left_out_also_parsed = false;
  auto check = [&] { left_out_also_parsed = check_left_out && left_out_text_also_parsed(*old_tree, *new_tree); };
  if (old_tree->size() + new_tree->size() >= kLayoutBesideMatchingFrom) {
    // Beside the matching, which reads no parse, the lines' attributes are
    // found too: the pairing of the rows would walk the parses for them.
    run_side_by_side(match, [&] {
      run_side_by_side(check, [&] {
        lay_out();
        find_line_attributes(old_layout.lines, new_layout.lines);
      });
    });
  } else {
    check();
    if (!left_out_also_parsed) {
      match();
      lay_out();
    }
  }
  // The same texts diffed again another way, in the time left.
  auto diff_again = [&](DiffBudget again) -> std::optional<SemanticFileDiff> {
    again.syntax_time =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (again.syntax_time <= std::chrono::milliseconds::zero()) return std::nullopt;
    return match_held_texts(path, texts, language, again);
  };
  if (left_out_also_parsed) {
    // The whole texts are parsed instead.
    DiffBudget whole = budget;
    whole.leave_out_unchanged = false;
    return diff_again(whole);
  }
  if (!matched) return std::nullopt;
  // The same deadline bounds every later step: each polls it and stops
  // early, and a late result is thrown away for the fallback.
  const StepDeadlineScope step_deadline(deadline);
  auto late = [] { return step_deadline_passed_now(); };
  auto matching = correct_matching(*old_tree, *new_tree, std::move(*matched));
  if (late()) return std::nullopt;
  recover_leaves_under_matched_parents(*old_tree, *new_tree, matching);
  if (late()) return std::nullopt;
  // A member left out as a leaf pairs only below its body's partner; one
  // left unpaired may be paired in the whole trees, whose nodes of it pair
  // on their own. Those trees are then diffed, in the time left.
  if (!member_leaves_paired(*old_tree, old_members, [&](SyntaxNodeId id) { return matching.old_matched(id); }) ||
      !member_leaves_paired(*new_tree, new_members, [&](SyntaxNodeId id) { return matching.new_matched(id); })) {
    DiffBudget whole = budget;
    whole.chunks_from = std::numeric_limits<std::size_t>::max();
    return diff_again(whole);
  }

  // The edit script and its moved blocks read only the trees and the
  // pairs; the rows read the parses too. For large trees the two are found
  // side by side.
  std::vector<MovedBlock> blocks;
  EditTranslation edits;
  bool script_late = false;
  auto script_and_blocks = [&] {
    auto script = generate_edit_script(*old_tree, *new_tree, matching);
    if ((script_late = late())) return;
    blocks = collect_moved_blocks(script, matching, *old_tree, *new_tree, old_text);
    if ((script_late = late())) return;
    blocks =
        move_blocks_the_line_diff_moves(blocks, matching, *old_tree, *new_tree, old_text, new_text, kept_lines, script);
    edits = translate_edit_script(script, *old_tree, *new_tree, old_text, new_text);
    script_late = late();
  };
  AlignedRows aligned;
  bool rows_late = false;
  auto rows = [&] {
    aligned = classify_matched_nodes(old_text, new_text, matching, *old_tree, *new_tree, std::move(old_layout),
                                     std::move(new_layout), kept_lines);
    if ((rows_late = late())) return;
    rework_inline_changes(aligned.rows, old_text, new_text, old_view, new_view, *old_tree,
                          *new_tree, matching, std::move(old_leaves), std::move(new_leaves));
    rows_late = late();
  };
  if (old_tree->size() + new_tree->size() >= kScriptBesideRowsFrom) {
    run_side_by_side(rows, [&] {
      const StepDeadlineScope there(deadline);
      script_and_blocks();
    });
  } else {
    script_and_blocks();
    if (!script_late) rows();
  }
  if (script_late || rows_late) return std::nullopt;
  agree_with_kept_lines(aligned.rows, kept_lines);
  auto moves = attach_moves(blocks, aligned.reordered, edits.operations, aligned.rows, old_text, new_text,
                            old_view, new_view);
  drop_moves_without_changed_rows(moves, aligned.rows);
  drop_operations_of_unshown_blocks(edits.operations, blocks, moves);
  if (late()) return std::nullopt;
  // Parsed in chunks (or not asked for), both sides' scopes are as they
  // stay already.
  std::vector<std::optional<std::string>> new_scopes = std::move(new_side->scopes);
  if (old_scopes_found.valid()) {
    // Given up past the deadline: the late result goes, as after any step.
    auto found = old_scopes_found.get();
    if (!found) return std::nullopt;
    old_scopes = std::move(*found);
    if (regions) copy_unchanged_scopes(*regions, old_scopes, new_scopes);
  }
  SemanticFileDiff out;
  out.path = std::string(path);
  if (budget.contents) {
    carry_contents(out, old_text, new_text);
  } else {
    out.content_truncated = old_text.size() > kContentLimit || new_text.size() > kContentLimit;
  }
  out.change_ranges = std::move(edits.change_ranges);
  out.operations = std::move(edits.operations);
  out.aligned_lines = std::move(aligned.rows);
  // The header counts lines, as a line diff does: a modified row is one
  // line out and one line in.
  for (const auto& row : out.aligned_lines) {
    if (row.kind == "added" || row.kind == "modified") ++out.additions;
    if (row.kind == "deleted" || row.kind == "modified") ++out.deletions;
  }
  out.diff_mode = "semantic";
  out.moves = std::move(moves);
  out.old_scopes = std::move(old_scopes);
  out.new_scopes = std::move(new_scopes);
  if (late()) return std::nullopt;
  out.texts = std::move(texts);
  return out;
}

}  // namespace

namespace {

// Whether the texts differ in more than white space (a reformat).
bool differs_beyond_space(std::string_view a, std::string_view b) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && is_space(a[i])) ++i;
    while (j < b.size() && is_space(b[j])) ++j;
    if (i == a.size() || j == b.size()) return i != a.size() || j != b.size();
    if (a[i++] != b[j++]) return true;
  }
}

// Whether the texts hold the same tokens (runs of letters and digits, and
// single marks) in another order, class names reordered say, which the
// syntax path rightly reads as no change.
bool same_tokens_reordered(std::string_view a, std::string_view b) {
  auto tokens = [](std::string_view text) {
    auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || (c & 0x80) != 0; };
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
      if (std::isspace(static_cast<unsigned char>(text[i])) != 0) {
        ++i;
        continue;
      }
      std::size_t start = i++;
      if (is_word(text[start])) {
        while (i < text.size() && is_word(text[i])) ++i;
      }
      out.push_back(text.substr(start, i - start));
    }
    std::ranges::sort(out);
    return out;
  };
  return tokens(a) == tokens(b);
}

std::string size_words(std::size_t bytes) {
  if (bytes >= 1024 * 1024) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  if (bytes >= 1024) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

// Why the syntax path gave up, as far as its limits tell.
std::string why_syntax_failed(std::string_view old_text, std::string_view new_text, const DiffBudget& budget,
                              std::chrono::steady_clock::duration took) {
  const std::size_t larger = std::max(old_text.size(), new_text.size());
  if (larger > budget.max_syntax_bytes) {
    return fmt::format("a side holds {}, more than the {} read as syntax", size_words(larger),
                       size_words(budget.max_syntax_bytes));
  }
  if (took >= budget.syntax_time) {
    return fmt::format("reading the syntax took longer than {} s", budget.syntax_time.count() / 1000.0);
  }
  return "a side does not parse without errors, or its tree is too large or too deep";
}

// Whether the syntax path shows the change: in its lines, or as code that
// moved (which leaves every line in place).
bool shows_a_change(const SemanticFileDiff& diff) {
  return !diff.moves.empty() ||
         std::ranges::any_of(diff.aligned_lines, [](const AlignedLinePair& row) { return row.kind != "context"; }) ||
         std::ranges::any_of(diff.operations, [](const DiffOperation& op) { return op.kind == "move"; });
}

}  // namespace

SemanticFileDiff compute_semantic_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                                       const DiffBudget& budget) {
  SemanticFileDiff result;
  if (auto language = language_for_path(path)) {
    const auto started = std::chrono::steady_clock::now();
    auto syntax = match_syntax_trees(path, old_text, new_text, *language, budget);
    if (syntax && (shows_a_change(*syntax) || !differs_beyond_space(old_text, new_text) ||
                   same_tokens_reordered(old_text, new_text))) {
      result = std::move(*syntax);
    } else if (syntax) {
      // A grammar whose tree leaves text unparsed (Markdown's blocks keep
      // their inline text whole) can match every node of a text whose words
      // changed: the change then shows in the lines.
      result = build_aligned_lines(path, old_text, new_text);
      result.fallback_reason = fmt::format("ast_unchanged:{}", *language);
    } else {
      logging::logger(kLogTarget)
          ->warn("compute_semantic_diff: AST path failed for {} (lang={}); falling back to token diff", path,
                 *language);
      result = build_aligned_lines(path, old_text, new_text);
      result.fallback_reason = fmt::format("ast_failed:{}", *language);
      result.fallback_detail = why_syntax_failed(old_text, new_text, budget, std::chrono::steady_clock::now() - started);
    }
  } else {
    result = build_aligned_lines(path, old_text, new_text);
    auto ext = path_extension(path);
    std::string_view shown = (ext && text::is_valid_utf8(*ext)) ? *ext : std::string_view("(none)");
    result.fallback_reason = fmt::format("unsupported_lang:{}", shown);
  }
  return result;
}

}  // namespace quaverlin::semantic_diff
