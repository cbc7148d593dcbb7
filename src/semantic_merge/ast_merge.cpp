#include "semantic_merge/ast_merge.hpp"

#include <algorithm>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "semantic_diff/languages.hpp"
#include "semantic_diff/task_thread.hpp"
#include "semantic_merge/conflict_blocks.hpp"
#include "semantic_merge/keyed_lines.hpp"
#include "semantic_merge/merge_check.hpp"
#include "semantic_merge/side_hunks.hpp"
#include "semantic_merge/text_merge.hpp"
#include "semantic_merge/three_way_parse.hpp"
#include "text/conflict_markers.hpp"

namespace quaverlin::semantic_merge {

namespace {

struct LayerEdit {
  std::uint64_t start;
  std::uint64_t end;
  std::string replacement;
};

MergeHunk whole_file_hunk(HunkClass c, std::string description, std::string_view merged, std::string_view base,
                          std::string_view ours, std::string_view theirs) {
  MergeHunk hunk;
  hunk.hunk_class = c;
  hunk.resolution = {ResolutionState::applied, std::string(merged)};
  hunk.base_text = std::string(base);
  hunk.ours_text = std::string(ours);
  hunk.theirs_text = std::string(theirs);
  hunk.description = std::move(description);
  hunk.merged_line_start = 1;
  hunk.merged_line_end = line_count(merged);
  return hunk;
}

// Layering A's restructuring with B's content edits; nothing when it does
// not apply.
std::optional<SemanticMergeReport> structural_layering(std::string_view path, const std::string& language,
                                                       std::string_view base, std::string_view ours,
                                                       std::string_view theirs, const ThreeWayParse* parse) {
  if (!parse) return std::nullopt;
  const auto ours_summary = summarize_side_edits(parse->ours_script, parse->base_to_ours, parse->ours);
  const auto theirs_summary = summarize_side_edits(parse->theirs_script, parse->base_to_theirs, parse->theirs);
  for (const bool a_is_ours : {true, false}) {
    const auto& a = a_is_ours ? ours_summary : theirs_summary;
    const auto& b = a_is_ours ? theirs_summary : ours_summary;
    if (!a.structural || b.pure_insert) continue;
    const NodeMap& base_to_a = a_is_ours ? parse->base_to_ours : parse->base_to_theirs;
    const SyntaxTree& a_tree = a_is_ours ? parse->ours : parse->theirs;
    const SyntaxTree& b_tree = a_is_ours ? parse->theirs : parse->ours;
    const std::string& a_text = a_is_ours ? parse->ours_text : parse->theirs_text;
    const std::string& b_text = a_is_ours ? parse->theirs_text : parse->ours_text;
    const auto& b_script = a_is_ours ? parse->theirs_script : parse->ours_script;

    std::unordered_map<SyntaxNodeId, std::string> a_updates;
    for (const auto& [node, text] : a.updates) a_updates.emplace(node, text);
    bool ok = true;
    for (const auto& [node, text] : b.updates) {
      if (auto it = a_updates.find(node); it != a_updates.end() && it->second != text) ok = false;
    }
    for (SyntaxNodeId node : b.deleted) {
      if (a_updates.contains(node)) ok = false;
    }
    auto partnered_or_deleted = [&](SyntaxNodeId node) { return base_to_a.contains(node) || a.deleted.contains(node); };
    for (const auto& [node, text] : b.updates) ok = ok && partnered_or_deleted(node);
    for (SyntaxNodeId node : b.deleted) ok = ok && partnered_or_deleted(node);
    if (!ok) continue;

    // Wrapping when an insert of A holds a node that existed in the base.
    const bool wrapping = a.wraps;
    // A holds copies of syntax the base had once (a statement repeated in
    // new code): the matching may have partnered the base's node with the
    // copy rather than with the one left in place, and B's edit would land
    // on the copy, the original kept unedited. Where a node above B's edit
    // has a twin in A that no base node is partnered with, the place is not
    // known and the text merge decides.
    std::unordered_set<SyntaxNodeId> a_partnered;
    a_partnered.reserve(base_to_a.size());
    for (const auto& [base_id, a_id] : base_to_a) a_partnered.insert(a_id);
    const auto twin_key = [&](SyntaxNodeId id) {
      return a_tree[id].subtree_hash ^ (std::hash<std::string_view>{}(a_tree[id].kind_text) * 0x9e3779b97f4a7c15ULL);
    };
    std::unordered_map<std::uint64_t, std::uint32_t> unpartnered_inner;
    for (SyntaxNodeId id = 0; id < a_tree.size(); ++id) {
      if (!a_tree.is_leaf(id) && !a_partnered.contains(id)) ++unpartnered_inner[twin_key(id)];
    }
    std::unordered_set<SyntaxNodeId> looked_at;
    const auto has_unpartnered_twin_above = [&](SyntaxNodeId id) {
      for (; id != semantic_diff::kNoNode && id < a_tree.size() && looked_at.insert(id).second; id = a_tree[id].parent) {
        if (a_tree.is_leaf(id)) continue;
        const auto found = unpartnered_inner.find(twin_key(id));
        const std::uint32_t others = found == unpartnered_inner.end() ? 0 : found->second - (a_partnered.contains(id) ? 0 : 1);
        if (others > 0) return true;
      }
      return false;
    };

    // Each of B's edits at its node's place in A's text, and the same edit
    // at the node's place in the base.
    std::vector<LayerEdit> edits, base_edits;
    for (const auto& step : b_script) {
      if (step.kind == EditStep::Kind::insert || step.kind == EditStep::Kind::move) return std::nullopt;
      auto partner = base_to_a.find(step.old_node);
      if (partner == base_to_a.end() || partner->second >= a_tree.size()) return std::nullopt;
      if (step.old_node >= parse->base.size()) return std::nullopt;
      if (has_unpartnered_twin_above(partner->second)) return std::nullopt;
      const auto [as, ae] = a_tree[partner->second].range;
      const auto [os, oe] = parse->base[step.old_node].range;
      std::string replacement;
      if (step.kind == EditStep::Kind::update) {
        // A changed operator or keyword of an inner node would carry the
        // whole node over, undoing A's restructuring inside it.
        if (step.new_node >= b_tree.size() || !b_tree[step.new_node].leaf_text) return std::nullopt;
        const auto [bs, be] = b_tree[step.new_node].range;
        replacement = b_text.substr(bs, be - bs);
      }
      // The node's text in A must be the base's (or already B's): A's own
      // change there would be overwritten.
      const std::string_view a_node = std::string_view(a_text).substr(as, ae - as);
      if (a_node != base.substr(os, oe - os) && a_node != replacement) return std::nullopt;
      edits.push_back({as, ae, replacement});
      base_edits.push_back({os, oe, std::move(replacement)});
    }
    auto apply = [](std::string text, std::vector<LayerEdit>& at) -> std::optional<std::string> {
      std::stable_sort(at.begin(), at.end(), [](const LayerEdit& x, const LayerEdit& y) { return x.start > y.start; });
      for (std::size_t i = 1; i < at.size(); ++i) {
        if (at[i].end > at[i - 1].start) return std::nullopt;
      }
      for (const auto& e : at) text.replace(e.start, e.end - e.start, e.replacement);
      return text;
    };
    // B's edits must make all of B's change: one the tree does not show (a
    // space between inline elements, a line break before an operator) has
    // no step, and taking A's text there would drop it.
    if (apply(std::string(base), base_edits) != b_text) return std::nullopt;
    auto layered = apply(a_text, edits);
    if (!layered) return std::nullopt;
    std::string merged = std::move(*layered);
    // The transplant works through node matchings that can be wrong (a
    // match of unrelated nodes, an edit the script does not show, a deleted
    // element whose separator stays): the result must carry both sides'
    // token changes and pass the check of every clean merge.
    if (!keeps_both_sides_tokens(base, ours, theirs, merged)) return std::nullopt;
    if (!check_merged_text(language, base, ours, theirs, merged, parse).sound) return std::nullopt;

    SemanticMergeReport report;
    report.path = std::string(path);
    report.language = language;
    report.text_fallback = false;
    report.clean = true;
    const HunkClass c = wrapping ? HunkClass::scaffold_plus_content : HunkClass::move_plus_edit;
    report.hunks.push_back(whole_file_hunk(
        c,
        fmt::format("{} made {}; {} edited the content - AST synthesis layered both cleanly", a_is_ours ? "ours" : "theirs",
                    wrapping ? "a wrapping change" : "a structural move", a_is_ours ? "theirs" : "ours"),
        merged, base, ours, theirs));
    report.merged_text = std::move(merged);
    return report;
  }
  return std::nullopt;
}

// A merge whose result failed the checks: the whole file is one block for a
// person to decide, with the reason.
SemanticMergeReport whole_file_conflict_report(std::string_view path, const std::optional<std::string>& language,
                                               bool text_fallback, std::string_view base, std::string_view ours,
                                               std::string_view theirs, std::string_view reason) {
  SemanticMergeReport report;
  report.path = std::string(path);
  report.merged_text = whole_file_conflict_block(base, ours, theirs);
  MergeHunk hunk;
  hunk.hunk_class = HunkClass::overlap_modified;
  hunk.resolution = {ResolutionState::manual, std::nullopt};
  hunk.base_text = std::string(base);
  hunk.ours_text = std::string(ours);
  hunk.theirs_text = std::string(theirs);
  hunk.description = fmt::format("{}; both sides' changes need a person to combine them", reason);
  hunk.merged_line_start = 1;
  hunk.merged_line_end = line_count(report.merged_text);
  report.hunks.push_back(std::move(hunk));
  report.language = language;
  report.text_fallback = text_fallback;
  report.clean = false;
  return report;
}

}  // namespace

SemanticMergeReport single_side_change_report(std::string_view path, std::optional<std::string> language,
                                              bool text_fallback, std::string_view base, std::string_view ours,
                                              std::string_view theirs, bool ours_changed) {
  SemanticMergeReport report;
  report.path = std::string(path);
  report.merged_text = std::string(ours_changed ? ours : theirs);
  report.hunks.push_back(whole_file_hunk(HunkClass::disjoint_subtree,
                                         ours_changed ? "only ours changed; theirs matches base"
                                                      : "only theirs changed; ours matches base",
                                         report.merged_text, base, ours, theirs));
  report.language = std::move(language);
  report.text_fallback = text_fallback;
  report.clean = true;
  return report;
}

SemanticMergeReport synthesize_ast_merge(std::string_view path, std::string_view base, std::string_view ours,
                                         std::string_view theirs) {
  std::optional<std::string> language;
  if (auto found = semantic_diff::language_for_path(path)) language = std::string(*found);
  const bool text_fallback = !language || semantic_diff::grammar_for_language(*language) == nullptr;

  if (ours == theirs) {
    SemanticMergeReport report;
    report.path = std::string(path);
    report.merged_text = std::string(ours);
    if (ours != base) {
      report.hunks.push_back(
          whole_file_hunk(HunkClass::identical, "both sides made the same edit", ours, base, ours, theirs));
    }
    report.language = language;
    report.text_fallback = text_fallback;
    return report;
  }
  if (theirs == base) return single_side_change_report(path, language, text_fallback, base, ours, theirs, true);
  if (ours == base) return single_side_change_report(path, language, text_fallback, base, ours, theirs, false);
  // The line merge first: where it is clean and its result passes the
  // checks, nothing was restructured that the layering could improve on.
  const bool syntax = language && !text_fallback;
  // A format whose lines define keys is held to defining each key once,
  // whatever its grammar makes of the text.
  const auto keyed = keyed_format_for_path(path);
  const auto keyed_check = [&](std::string_view text) {
    return keyed ? check_keyed_lines(*keyed, base, ours, theirs, text) : MergedTextCheck{};
  };
  // The sides' diffs, which the check of a clean line merge reads, run
  // beside the line merge on threads of their own for long texts.
  const bool long_texts = syntax && base.size() + ours.size() + theirs.size() >= kParallelFrom;
  std::optional<semantic_diff::TaskThread> ours_thread, theirs_thread;
  std::future<SideDiff> ours_diff, theirs_diff;
  if (long_texts) {
    ours_diff = ours_thread.emplace().submit([base, ours] { return diff_side(base, ours); });
    theirs_diff = theirs_thread.emplace().submit([base, theirs] { return diff_side(base, theirs); });
  }
  auto merged = text_merge_three_way(base, ours, theirs);
  std::string failed_check;
  if (merged.clean) {
    // Edits far apart that touch no bracket, quote or shared name cannot
    // combine into an error: the parse is skipped for them.
    const auto sides = long_texts ? SideDiffs{ours_diff.get(), theirs_diff.get()}
                       : syntax   ? diff_sides(base, ours, theirs)
                                  : SideDiffs{};
    const bool apart = !syntax || sides_apart(sides, is_layout_language(*language));
    auto check = apart ? MergedTextCheck{}
                       : check_line_merged_text(*language, base, ours, theirs, merged.text,
                                                merged_hunks(sides, base, merged.text));
    if (check.sound) check = keyed_check(merged.text);
    if (check.sound) {
      SemanticMergeReport report;
      report.path = std::string(path);
      report.merged_text = std::move(merged.text);
      report.language = language;
      report.text_fallback = text_fallback;
      return report;
    }
    failed_check = std::move(check.reason);
  }
  // Each version is parsed once, for the layering, the conflict blocks and
  // the check of their result alike.
  std::optional<ThreeWayParse> parsed;
  if (syntax) parsed = parse_three_way(*language, base, ours, theirs);
  const ThreeWayParse* parse = parsed ? &*parsed : nullptr;
  if (syntax) {
    if (auto layered = structural_layering(path, *language, base, ours, theirs, parse)) {
      if (auto check = keyed_check(layered->merged_text); !check.sound) {
        return whole_file_conflict_report(path, language, text_fallback, base, ours, theirs, check.reason);
      }
      return std::move(*layered);
    }
  }
  if (merged.clean) return whole_file_conflict_report(path, language, text_fallback, base, ours, theirs, failed_check);
  return resolve_line_merge_conflicts(path, language, text_fallback, base, ours, theirs, merged, parse);
}

SemanticMergeReport resolve_line_merge_conflicts(std::string_view path, const std::optional<std::string>& language,
                                                 bool text_fallback, std::string_view base, std::string_view ours,
                                                 std::string_view theirs, const TextMergeResult& merged,
                                                 const ThreeWayParse* parse) {
  auto report = resolve_conflict_blocks(path, language, base, ours, theirs, merged.text, merged.marker_size, parse);
  // A merge that left a conflict it marked nowhere has nothing to resolve,
  // and its text is no merge of the sides.
  if (report.hunks.empty()) {
    return whole_file_conflict_report(path, language, text_fallback, base, ours, theirs,
                                      "the line merge left a conflict without a conflict block");
  }
  if (report.clean) {
    // A block cut in the wrong place leaves marker lines behind, whatever
    // the grammar makes of the rest.
    const std::optional<std::string> versions[] = {std::string(base), std::string(ours), std::string(theirs)};
    const auto keyed = keyed_format_for_path(path);
    auto check = text::holds_new_conflict_markers(report.merged_text, versions)
                     ? MergedTextCheck{false, "the merged text still holds conflict markers"}
                 : language && !text_fallback
                     ? check_merged_text(*language, base, ours, theirs, report.merged_text, parse)
                     : MergedTextCheck{};
    if (check.sound && keyed) check = check_keyed_lines(*keyed, base, ours, theirs, report.merged_text);
    if (!check.sound) return whole_file_conflict_report(path, language, text_fallback, base, ours, theirs, check.reason);
  }
  return report;
}

}  // namespace quaverlin::semantic_merge
