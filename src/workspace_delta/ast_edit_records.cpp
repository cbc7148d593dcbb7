/*
 * Reads syntax-tree edits from JSON through the record descriptions, with a hand-written reader
 * for the edit kind, which may be a bare name or a one-key object. The value readers at the end
 * only choose the type; records::from_value does the work and reaches read_ast_edit_kind through
 * the describe functions.
 */
#include "workspace_delta/ast_edit_records.hpp"

#include <array>
#include <string_view>

#include "records/messages.hpp"

namespace quaverlin::workspace_delta {
namespace {

// Both arrays must keep the same order, since an index found in one is used in the other: "delete"
// is index 1, hence AstEditKind::remove.
constexpr std::array<std::string_view, 4> kKindNames = {"insert", "delete", "update", "move"};
constexpr std::array<AstEditKind, 4> kKinds = {AstEditKind::insert, AstEditKind::remove, AstEditKind::update,
                                               AstEditKind::move};

// The content of {"<kind>": ...}: null or an object without entries.
records::Status read_kind_content(records::Decoder& decoder) {
  auto shape = decoder.peek_kind();
  if (!shape) return std::unexpected(std::move(shape.error()));
  if (*shape != records::ValueKind::map) return decoder.read_unit();
  if (auto s = decoder.begin_map(); !s) return s;
  std::string key;
  auto more = decoder.next_entry(key);
  if (!more) return std::unexpected(std::move(more.error()));
  // A single entry settles it: {"move": {"a": 1}} fails here before the value of "a" is read.
  if (*more) return std::unexpected(decoder.fail(records::invalid_length(1, "unit")));
  return decoder.end_map();
}

}  // namespace

records::Status read_ast_edit_kind(records::Decoder& decoder, AstEditKind& out) {
  auto variant = records::read_variant_name(decoder, "AstEditKind", kKindNames);
  if (!variant) return std::unexpected(std::move(variant.error()));
  out = kKinds[variant->index];
  // A bare string such as "update" is finished here; only the object form has content to consume
  // and a variant to close.
  if (!variant->has_content) return {};
  if (auto s = read_kind_content(decoder); !s) return s;
  return decoder.end_variant();
}

json::Value write_ast_edit_kind(const AstEditKind& kind) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == kind) return std::string(kKindNames[i]);
  }
  return nullptr;
}

records::Read<AstEditOp> read_ast_edit_op(const json::Value& value) { return records::from_value<AstEditOp>(value); }

records::Read<std::vector<AstEditOp>> read_ast_edit_ops(const json::Value& value) {
  return records::from_value<std::vector<AstEditOp>>(value);
}

records::Read<AstNodeAnchor> read_ast_node_anchor(const json::Value& value) {
  return records::from_value<AstNodeAnchor>(value);
}

}  // namespace quaverlin::workspace_delta
