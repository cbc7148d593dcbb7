#include "semantic_diff/file_diff_reply.hpp"

#include <memory>
#include <utility>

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

}  // namespace

records::JsonText file_diff_reply(std::string_view path, std::string_view old_text, std::string_view new_text,
                                  const std::optional<std::string>& mode, SemanticReply shape) {
  if (mode && *mode == "unified") return {records::json_text(build_unified_file_diff(path, old_text, new_text, 3))};
  if (shape == SemanticReply::whole) {
    auto diff = compute_semantic_diff(path, old_text, new_text);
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
  made.view = view_of(std::move(made.rest));
  records::JsonText reply{records::json_text(made.view)};
  let_go(made);
  return reply;
}

}  // namespace quaverlin::semantic_diff
