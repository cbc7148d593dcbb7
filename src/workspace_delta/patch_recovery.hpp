#pragma once
// The new text of one modified file from its unified-diff patch or, when the
// patch no longer applies to the current text, from its syntax-tree edits
// replayed on a parse of that text. Edits are placed by the kind and exact
// text of the nodes they touch, never by line numbers; either all of a
// file's edits apply or none. Pure: no files, no state; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace_delta/ast_edit_records.hpp"

namespace quaverlin::workspace_delta {

enum class PatchApplyOutcome {
  Direct,           // the patch applied as it stands
  AstOpsRecovered,  // the patch did not apply; the edits gave the text
  ParseFailed,      // the patch is no unified diff; nothing else was tried
  NoReference,      // the patch did not apply and the edits could not stand in
};

// "Direct", "AstOpsRecovered", "ParseFailed", "NoReference".
std::string_view outcome_name(PatchApplyOutcome outcome);

struct PatchApplyResult {
  std::optional<std::string> text;  // absent for ParseFailed and NoReference
  PatchApplyOutcome outcome = PatchApplyOutcome::NoReference;
};

// `path` (as the delta writes it) only chooses the grammar by its extension.
PatchApplyResult apply_patch_with_recovery(std::string_view path, std::string_view current_text,
                                           std::string_view patch,
                                           const std::optional<std::vector<AstEditOp>>& ast_ops);

// The place for an insert inside the node spanning [start, end) when the
// node has no named child to go before: just after its first line feed;
// else at the first character after its leading identifier characters (or
// at its end when it is all identifier characters).
std::size_t fallback_insertion_point(std::string_view text, std::size_t start, std::size_t end);

}  // namespace quaverlin::workspace_delta
