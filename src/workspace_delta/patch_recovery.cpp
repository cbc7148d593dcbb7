#include "workspace_delta/patch_recovery.hpp"

#include <chrono>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <cstddef>
#include <utility>

#include <tree_sitter/api.h>

#include "semantic_diff/languages.hpp"
#include "semantic_diff/parse.hpp"
#include "workspace_delta/text_patch.hpp"

namespace quaverlin::workspace_delta {
namespace {

struct TextEdit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string replacement;
};

struct AnchorInsertion {
  std::string_view prefix;
  std::size_t offset = 0;
  std::string_view suffix;
};

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

// Node kinds inside which a "first-child" anchor goes before the first named child.
constexpr std::array<std::string_view, 9> kContainerKinds = {
    "body",  "block", "suite", "class_body", "statements", "function_body", "body_statement", "statement_block",
    "compound_statement"};

// The named nodes of one parse, grouped by kind and length, so that a file
// with many edits is not walked once per edit. Built once per replay.
class SyntaxIndex {
 public:
  SyntaxIndex(TSNode root, std::string_view text) : root_(root), text_(text) {
    std::vector<TSNode> pending{root};
    std::size_t order = 0;
    while (!pending.empty()) {
      TSNode node = pending.back();
      pending.pop_back();
      const std::size_t start = ts_node_start_byte(node);
      const std::size_t end = ts_node_end_byte(node);
      // A node reaching past the text is never taken; its children may be.
      if (ts_node_is_named(node) && start <= end && end <= text.size()) {
        by_kind_[ts_node_type(node)][end - start].push_back({order, {start, end}});
      }
      ++order;
      for (std::uint32_t i = ts_node_child_count(node); i > 0; --i) pending.push_back(ts_node_child(node, i - 1));
    }
  }

  [[nodiscard]] TSNode root() const { return root_; }
  [[nodiscard]] std::string_view text() const { return text_; }

  // Every named node whose kind is `node_type` or `node_type` up to one of
  // its ':' and whose text is `expected`, in pre-order.
  [[nodiscard]] std::vector<Span> find_matching_nodes(std::string_view node_type, std::string_view expected) const {
    std::vector<Ordered> found;
    const auto collect = [&](std::string_view kind) {
      auto by_length = by_kind_.find(kind);
      if (by_length == by_kind_.end()) return;
      auto nodes = by_length->second.find(expected.size());
      if (nodes == by_length->second.end()) return;
      for (const auto& node : nodes->second) {
        if (text_.substr(node.span.start, node.span.end - node.span.start) == expected) found.push_back(node);
      }
    };
    collect(node_type);
    for (std::size_t colon = node_type.find(':'); colon != std::string_view::npos;
         colon = node_type.find(':', colon + 1)) {
      collect(node_type.substr(0, colon));
    }
    std::sort(found.begin(), found.end(), [](const Ordered& a, const Ordered& b) { return a.order < b.order; });
    std::vector<Span> spans;
    spans.reserve(found.size());
    for (const auto& node : found) spans.push_back(node.span);
    return spans;
  }

 private:
  struct Ordered {
    std::size_t order;  // position in pre-order
    Span span;
  };
  TSNode root_;
  std::string_view text_;
  std::unordered_map<std::string_view, std::unordered_map<std::size_t, std::vector<Ordered>>> by_kind_;
};

// The outermost node spanning exactly `span`: depth first, children in
// order, entering only nodes that enclose the span.
std::optional<TSNode> find_node_by_range(TSNode root, Span span) {
  std::vector<TSNode> pending{root};
  while (!pending.empty()) {
    TSNode node = pending.back();
    pending.pop_back();
    const std::size_t start = ts_node_start_byte(node);
    const std::size_t end = ts_node_end_byte(node);
    if (start == span.start && end == span.end) return node;
    if (start > span.start || end < span.end) continue;
    for (std::uint32_t i = ts_node_child_count(node); i > 0; --i) pending.push_back(ts_node_child(node, i - 1));
  }
  return std::nullopt;
}

bool is_identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

std::string_view line_feed_unless(bool already) { return already ? std::string_view() : std::string_view("\n"); }

std::optional<AnchorInsertion> locate_anchor_insertion(const SyntaxIndex& index, const AstNodeAnchor& anchor) {
  const std::string_view text = index.text();
  auto matches = index.find_matching_nodes(anchor.anchor_kind, anchor.anchor_text);
  if (matches.size() != 1) return std::nullopt;
  const Span span = matches.front();
  const std::size_t len = text.size();
  if (anchor.position == "after") {
    const std::size_t at = span.end;
    return AnchorInsertion{line_feed_unless(at > 0 && text[at - 1] == '\n'), at,
                           line_feed_unless(at < len && text[at] == '\n')};
  }
  if (anchor.position != "first-child") return std::nullopt;
  std::optional<std::size_t> offset;
  const bool container =
      std::find(kContainerKinds.begin(), kContainerKinds.end(), anchor.anchor_kind) != kContainerKinds.end();
  if (container) {
    if (auto node = find_node_by_range(index.root(), span); node && ts_node_named_child_count(*node) > 0) {
      offset = ts_node_start_byte(ts_node_named_child(*node, 0));
    }
  }
  const std::size_t at = offset ? *offset : fallback_insertion_point(text, span.start, span.end);
  return AnchorInsertion{{}, at, line_feed_unless(at < len && text[at] == '\n')};
}

// Leaves out an anchored insert or move that another insert already carries.
bool carried_by_another_insert(const std::vector<AstEditOp>& ops, std::size_t index) {
  const AstEditOp& op = ops[index];
  for (std::size_t j = 0; j < ops.size(); ++j) {
    const AstEditOp& other = ops[j];
    if (j == index || other.kind != AstEditKind::insert) continue;
    if (op.new_range && other.new_range && other.new_range->first <= op.new_range->first &&
        other.new_range->second >= op.new_range->second && *other.new_range != *op.new_range) {
      return true;
    }
    if (other.new_text && other.new_text->find(op.anchor->anchor_text) != std::string::npos) return true;
  }
  return false;
}

std::optional<Span> single_match(const SyntaxIndex& index, const AstEditOp& op) {
  auto matches = index.find_matching_nodes(op.node_type, *op.old_text);
  if (matches.size() != 1) return std::nullopt;
  return matches.front();
}

// The text edits of one AST edit, appended to `edits`; false when it cannot be placed.
bool add_text_edits(const SyntaxIndex& index, const AstEditOp& op, std::vector<TextEdit>& edits) {
  switch (op.kind) {
    case AstEditKind::insert: {
      if (!op.new_text || !op.anchor) return false;
      auto at = locate_anchor_insertion(index, *op.anchor);
      if (!at) return false;
      edits.push_back({at->offset, at->offset, std::string(at->prefix) + *op.new_text + std::string(at->suffix)});
      return true;
    }
    case AstEditKind::remove: {
      if (!op.old_text) return false;
      auto span = single_match(index, op);
      if (!span) return false;
      edits.push_back({span->start, span->end, {}});
      return true;
    }
    case AstEditKind::update: {
      if (!op.old_text || !op.new_text) return false;
      if (*op.old_text == *op.new_text) return true;
      auto span = single_match(index, op);
      if (!span) return false;
      edits.push_back({span->start, span->end, *op.new_text});
      return true;
    }
    case AstEditKind::move: {
      if (!op.old_text || !op.anchor) return false;
      auto span = single_match(index, op);
      if (!span) return false;
      auto at = locate_anchor_insertion(index, *op.anchor);
      if (!at || (span->start <= at->offset && at->offset <= span->end)) return false;
      const std::string& moved = op.new_text ? *op.new_text : *op.old_text;
      edits.push_back({span->start, span->end, {}});
      edits.push_back({at->offset, at->offset, std::string(at->prefix) + moved + std::string(at->suffix)});
      return true;
    }
  }
  return false;
}

constexpr std::chrono::milliseconds kReplayParseTime{4'000};

std::optional<std::string> replay_ast_edits(std::string_view path, std::string_view text,
                                            const std::vector<AstEditOp>& ops) {
  auto language = semantic_diff::language_for_path(path);
  if (!language) return std::nullopt;
  // A grammar's error recovery can take minutes on some damaged texts; a
  // parse that has not ended by then leaves the edits unreplayed.
  auto tree = semantic_diff::parse_source(semantic_diff::grammar_for_language(*language), text,
                                          std::chrono::steady_clock::now() + kReplayParseTime);
  if (!tree) return std::nullopt;
  const SyntaxIndex index(ts_tree_root_node(tree.get()), text);

  std::vector<TextEdit> edits;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const AstEditOp& op = ops[i];
    const bool anchored = (op.kind == AstEditKind::insert || op.kind == AstEditKind::move) && op.anchor;
    if (anchored && carried_by_another_insert(ops, i)) continue;
    if (!add_text_edits(index, op, edits)) return std::nullopt;
  }
  // From the end of the text towards its start, so that every offset taken
  // on the unchanged text stays valid; equal starts keep their order.
  std::stable_sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) { return a.start > b.start; });
  for (std::size_t i = 1; i < edits.size(); ++i) {
    if (edits[i].end > edits[i - 1].start) return std::nullopt;
  }
  std::string out(text);
  for (const auto& edit : edits) out.replace(edit.start, edit.end - edit.start, edit.replacement);
  return out;
}

}  // namespace

std::string_view outcome_name(PatchApplyOutcome outcome) {
  switch (outcome) {
    case PatchApplyOutcome::Direct: return "Direct";
    case PatchApplyOutcome::AstOpsRecovered: return "AstOpsRecovered";
    case PatchApplyOutcome::ParseFailed: return "ParseFailed";
    case PatchApplyOutcome::NoReference: return "NoReference";
  }
  return "NoReference";
}

std::size_t fallback_insertion_point(std::string_view text, std::size_t start, std::size_t end) {
  end = std::min(end, text.size());
  start = std::min(start, end);
  const std::string_view node = text.substr(start, end - start);
  if (auto feed = node.find('\n'); feed != std::string_view::npos) return start + feed + 1;
  std::size_t at = start;
  while (at < end && is_identifier_byte(text[at])) ++at;
  if (at == end) return end;
  return std::min(end, at + utf8_length(static_cast<unsigned char>(text[at])));
}

PatchApplyResult apply_patch_with_recovery(std::string_view path, std::string_view current_text,
                                           std::string_view patch,
                                           const std::optional<std::vector<AstEditOp>>& ast_ops) {
  auto parsed = parse_text_patch(patch);
  if (!parsed) return {std::nullopt, PatchApplyOutcome::ParseFailed};
  if (auto patched = apply_text_patch(current_text, *parsed)) return {std::move(patched), PatchApplyOutcome::Direct};
  if (!ast_ops) return {std::nullopt, PatchApplyOutcome::NoReference};
  if (ast_ops->empty()) return {std::string(current_text), PatchApplyOutcome::AstOpsRecovered};
  auto replayed = replay_ast_edits(path, current_text, *ast_ops);
  if (!replayed) return {std::nullopt, PatchApplyOutcome::NoReference};
  return {std::move(replayed), PatchApplyOutcome::AstOpsRecovered};
}

}  // namespace quaverlin::workspace_delta
