#include "semantic_diff/file_diff_reply.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "records/json_text.hpp"
#include "records/record.hpp"
#include "semantic_diff/after_the_answer.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/text_diff.hpp"

namespace quaverlin::semantic_diff {
namespace {

// The records a reply was written from go once the reply is out: a long
// file's are its every line, twice.
template <class Made>
void let_go(Made& made) {
  try {
    release_after_the_answer(std::make_shared<Made>(std::move(made)));
  } catch (...) {
    // No room to hand them over: they go here.
  }
}

// The mode change first among the operations, as git's header says it
// before the lines.
void add_mode_change(std::vector<DiffOperation>& operations, const std::optional<ModeChange>& change) {
  if (!change) return;
  operations.insert(operations.begin(),
                    DiffOperation{"mode", fmt::format("from {:o} to {:o}", change->old_mode, change->new_mode),
                                  std::nullopt, std::nullopt});
}

}  // namespace

std::optional<ModeChange> mode_change_between(std::uint32_t old_mode, std::uint32_t new_mode) {
  if (old_mode == 0 || new_mode == 0 || old_mode == new_mode) return std::nullopt;
  return ModeChange{old_mode, new_mode};
}

std::string mode_change_lines(const ModeChange& change) {
  return fmt::format("old mode {:o}\nnew mode {:o}\n", change.old_mode, change.new_mode);
}

records::JsonText file_diff_reply(std::string_view path, std::string_view old_text, std::string_view new_text,
                                  const std::optional<std::string>& mode, SemanticReply shape,
                                  const std::optional<ModeChange>& mode_change) {
  if (mode && *mode == "unified") {
    auto diff = build_unified_file_diff(path, old_text, new_text, 3);
    if (mode_change) diff.diff.insert(0, mode_change_lines(*mode_change));
    return {records::json_text(diff)};
  }
  if (shape == SemanticReply::whole) {
    auto diff = compute_semantic_diff(path, old_text, new_text);
    add_mode_change(diff.operations, mode_change);
    records::JsonText reply{records::json_text(diff)};
    let_go(diff);
    return reply;
  }
  // The view draws no scopes, nor the whole texts.
  DiffBudget budget;
  budget.line_scopes = false;
  budget.contents = false;
  struct Made {
    SemanticFileDiff rest;  // what the view left behind
    SemanticDiffView view;
  } made;
  made.rest = compute_semantic_diff(path, old_text, new_text, budget);
  add_mode_change(made.rest.operations, mode_change);
  made.view = view_of(std::move(made.rest));
  records::JsonText reply{records::json_text(made.view)};
  let_go(made);
  return reply;
}

}  // namespace quaverlin::semantic_diff
