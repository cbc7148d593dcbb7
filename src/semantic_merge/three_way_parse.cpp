#include "semantic_merge/three_way_parse.hpp"

#include <chrono>
#include <future>
#include <optional>

#include "semantic_diff/class_nodes.hpp"
#include "semantic_diff/languages.hpp"
#include "semantic_diff/reparse.hpp"
#include "semantic_diff/task_thread.hpp"
#include "semantic_diff/text_diff.hpp"
#include "semantic_diff/tree_matcher.hpp"

namespace quaverlin::semantic_merge {

namespace {

// Same budget as the diff: a file that takes longer merges as text.
constexpr auto kParseBudget = std::chrono::seconds(4);

NodeMap node_map(const semantic_diff::NodeMatching& matching) {
  NodeMap map;
  map.reserve(matching.pairs.size());
  for (const auto& [old_id, new_id] : matching.pairs) map.emplace(old_id, new_id);
  return map;
}

}  // namespace

std::optional<ThreeWayParse> parse_three_way(std::string_view language, std::string_view base, std::string_view ours,
                                             std::string_view theirs) {
  const TSLanguage* grammar = semantic_diff::grammar_for_language(language);
  if (grammar == nullptr) return std::nullopt;
  auto parser = semantic_diff::make_parser(grammar);
  if (!parser) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + kParseBudget;
  ThreeWayParse out;
  out.deadline = deadline;
  // Each side from the base's parse, edited where the line diff says the
  // side differs: only what a side changed is parsed again. For a grammar
  // that reuses little of an old parse, long sides are parsed from scratch
  // instead, each on a thread of its own while this one parses the base.
  const bool long_texts = base.size() + ours.size() + theirs.size() >= kParallelFrom;
  const bool apart = long_texts && semantic_diff::reparse_reuses_little(grammar);
  std::optional<semantic_diff::TaskThread> ours_thread, theirs_thread;
  std::future<semantic_diff::TreePtr> ours_parsed, theirs_parsed;
  if (apart) {
    auto afresh = [grammar, deadline](std::string_view text) {
      return [grammar, deadline, text] {
        auto own = semantic_diff::make_parser(grammar);
        return own ? semantic_diff::parse_with(own.get(), text, deadline) : nullptr;
      };
    };
    ours_parsed = ours_thread.emplace().submit(afresh(ours));
    theirs_parsed = theirs_thread.emplace().submit(afresh(theirs));
  }
  const auto start = std::chrono::steady_clock::now();
  out.base_parse = semantic_diff::parse_with(parser.get(), base, deadline);
  const auto base_parsed = std::chrono::steady_clock::now();
  if (apart) {
    out.ours_parse = ours_parsed.get();
    out.theirs_parse = theirs_parsed.get();
  }
  if (!out.base_parse) return std::nullopt;
  if (!apart) {
    const auto ours_kept = semantic_diff::patience_unchanged_lines(base, ours);
    const auto reparse_start = std::chrono::steady_clock::now();
    out.ours_parse =
        semantic_diff::parse_from_old(parser.get(), out.base_parse.get(), base, ours, ours_kept, deadline);
    if (long_texts && out.ours_parse) {
      semantic_diff::note_reparse(grammar, std::chrono::steady_clock::now() - reparse_start, base_parsed - start);
    }
    if (!out.ours_parse) return std::nullopt;
    out.theirs_parse = semantic_diff::parse_from_old(parser.get(), out.base_parse.get(), base, theirs,
                                                     semantic_diff::patience_unchanged_lines(base, theirs), deadline);
  }
  if (!out.ours_parse || !out.theirs_parse) return std::nullopt;
  semantic_diff::TreeBuildLimits limits;
  limits.deadline = deadline;
  // Long sides build their trees, match them to the base and find their
  // edits on threads of their own (the base tree is only read there).
  if (long_texts) {
    if (!ours_thread) ours_thread.emplace();
    if (!theirs_thread) theirs_thread.emplace();
  }
  auto on_side = [long_texts](std::optional<semantic_diff::TaskThread>& thread, auto task) {
    if (long_texts) return thread->submit(std::move(task));
    std::packaged_task<std::invoke_result_t<decltype(task)&>()> here(std::move(task));
    auto result = here.get_future();
    here();
    return result;
  };
  auto build = [limits](const TSTree* parse, std::string_view text) {
    return [limits, parse, text] { return semantic_diff::build_syntax_tree(parse, text, limits); };
  };
  auto ours_built = on_side(ours_thread, build(out.ours_parse.get(), ours));
  auto theirs_built = on_side(theirs_thread, build(out.theirs_parse.get(), theirs));
  auto base_tree = build(out.base_parse.get(), base)();
  auto ours_tree = ours_built.get();
  auto theirs_tree = theirs_built.get();
  if (!base_tree || !ours_tree || !theirs_tree) return std::nullopt;
  out.base = std::move(*base_tree);
  out.ours = std::move(*ours_tree);
  out.theirs = std::move(*theirs_tree);
  semantic_diff::MatcherSettings settings;
  settings.min_height = 1;
  settings.similarity_threshold = 0.0;
  settings.deadline = deadline;
  struct Matched {
    std::optional<semantic_diff::NodeMatching> matching;
    std::vector<EditStep> script;
  };
  auto match = [&base = out.base, settings](const SyntaxTree& side) {
    return [&base, &side, settings] {
      Matched m;
      m.matching = semantic_diff::match_trees(base, side, settings);
      if (m.matching) m.script = semantic_diff::generate_edit_script(base, side, *m.matching);
      return m;
    };
  };
  auto ours_matched = on_side(ours_thread, match(out.ours));
  auto theirs_matched = on_side(theirs_thread, match(out.theirs));
  auto to_ours = ours_matched.get();
  auto to_theirs = theirs_matched.get();
  if (!to_ours.matching || !to_theirs.matching) return std::nullopt;
  out.ours_script = std::move(to_ours.script);
  out.theirs_script = std::move(to_theirs.script);
  out.base_to_ours = node_map(*to_ours.matching);
  out.base_to_theirs = node_map(*to_theirs.matching);
  out.base_text = std::string(base);
  out.ours_text = std::string(ours);
  out.theirs_text = std::string(theirs);
  return out;
}

SideEditSummary summarize_side_edits(const std::vector<EditStep>& script, const NodeMap& base_to_side,
                                     const SyntaxTree& side_tree) {
  // Ids run in pre-order, so a node's subtree is the ids from it up to
  // `subtree_end`: counts of partnered nodes before each id tell at once
  // whether an inserted node holds one, with no walk of its subtree (an
  // insert of nested values has one step per node).
  const std::size_t n = side_tree.size();
  std::vector<std::uint32_t> partnered_before(n + 1, 0);
  for (const auto& [base_id, side_id] : base_to_side) {
    if (side_id < n) partnered_before[side_id + 1] = 1;
  }
  for (std::size_t i = 0; i < n; ++i) partnered_before[i + 1] += partnered_before[i];
  SideEditSummary summary;
  for (const auto& step : script) {
    switch (step.kind) {
      case EditStep::Kind::insert: {
        const bool wraps = step.new_node < n && partnered_before[semantic_diff::subtree_end(side_tree, step.new_node)] >
                                                    partnered_before[step.new_node];
        (wraps ? summary.structural : summary.pure_insert) = true;
        summary.wraps = summary.wraps || wraps;
        break;
      }
      case EditStep::Kind::remove:
        summary.deleted.insert(step.old_node);
        break;
      case EditStep::Kind::move:
        summary.structural = true;
        break;
      case EditStep::Kind::update:
        summary.updates.emplace_back(step.old_node, step.text);
        break;
    }
  }
  return summary;
}

}  // namespace quaverlin::semantic_merge
