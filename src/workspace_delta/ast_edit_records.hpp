#pragma once
// The syntax-tree edits a legacy workspace delta may carry beside a text
// patch: what each edit removes, rewrites, inserts or moves, named by the
// kind and exact text of the nodes it touches rather than by line numbers.
// Read only; nothing in the system writes them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/record.hpp"

namespace quaverlin::workspace_delta {

enum class AstEditKind { insert, remove, update, move };

// "insert", "delete", "update", "move", or an object of one such key whose
// value is null or an empty object.
records::Status read_ast_edit_kind(records::Decoder& decoder, AstEditKind& out);
json::Value write_ast_edit_kind(const AstEditKind& kind);

constexpr auto describe(records::tag<AstEditKind>) {
  return records::custom_type<AstEditKind>(&read_ast_edit_kind, &write_ast_edit_kind);
}

// The node after which ("after") or first inside which ("first-child") an
// insert or a move puts its text. Any other `position` is read but can never
// be placed.
struct AstNodeAnchor {
  std::string position;
  std::string anchor_kind;
  std::string anchor_text;
  friend bool operator==(const AstNodeAnchor&, const AstNodeAnchor&) = default;
};

constexpr auto describe(records::tag<AstNodeAnchor>) {
  using R = AstNodeAnchor;
  return records::record<R>("AstNodeAnchor", records::field("position", &R::position),
                            records::field("anchor_kind", &R::anchor_kind),
                            records::field("anchor_text", &R::anchor_text));
}

// A span of the file: start, then end. The two are never compared.
using AstRange = std::pair<std::uint32_t, std::uint32_t>;

struct AstEditOp {
  AstEditKind kind = AstEditKind::insert;
  // A node kind of the file's grammar, optionally followed by ":" and text
  // that is not compared.
  std::string node_type;
  std::optional<AstRange> old_range;
  std::optional<AstRange> new_range;
  std::string description;
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  std::optional<AstNodeAnchor> anchor;
  friend bool operator==(const AstEditOp&, const AstEditOp&) = default;
};

constexpr auto describe(records::tag<AstEditOp>) {
  using R = AstEditOp;
  // The ranges are optional but, in the positional form, must be written
  // (null allowed); the three texts at the end may be left off.
  return records::record<R>(
      "AstEditOp", records::field("kind", &R::kind), records::field("node_type", &R::node_type),
      records::field("old_range", &R::old_range), records::field("new_range", &R::new_range),
      records::field("description", &R::description), records::field("old_text", &R::old_text).defaulted(),
      records::field("new_text", &R::new_text).defaulted(), records::field("anchor", &R::anchor).defaulted());
}

// One edit from a JSON value (an object or the positional array); the
// message names the first fault.
records::Read<AstEditOp> read_ast_edit_op(const json::Value& value);
// The whole `ast_ops` array, in its order; the first faulty element ends the read.
records::Read<std::vector<AstEditOp>> read_ast_edit_ops(const json::Value& value);
records::Read<AstNodeAnchor> read_ast_node_anchor(const json::Value& value);

}  // namespace quaverlin::workspace_delta
