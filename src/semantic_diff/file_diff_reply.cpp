#include "semantic_diff/file_diff_reply.hpp"

#include "records/json_text.hpp"
#include "records/record.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/text_diff.hpp"

namespace quaverlin::semantic_diff {

records::JsonText file_diff_reply(std::string_view path, std::string_view old_text, std::string_view new_text,
                                  const std::optional<std::string>& mode, SemanticReply shape) {
  if (mode && *mode == "unified") return {records::json_text(build_unified_file_diff(path, old_text, new_text, 3))};
  if (shape == SemanticReply::whole) return {records::json_text(compute_semantic_diff(path, old_text, new_text))};
  // The view draws no scopes.
  DiffBudget budget;
  budget.line_scopes = false;
  return {records::json_text(view_of(compute_semantic_diff(path, old_text, new_text, budget)))};
}

}  // namespace quaverlin::semantic_diff
