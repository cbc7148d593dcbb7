#pragma once
// The uncommitted changes of a checkout described by their syntax
// structure: one semantic summary per changed file (against HEAD, untracked
// files included), joined by line feeds. Blocking: run on a worker.

#include <filesystem>
#include <optional>
#include <string>

namespace quaverlin::environment {

struct SemanticSummaryInput {
  std::filesystem::path worktree_path;
  std::optional<std::string> path_filter;  // one file, or the files under one folder
};

struct SemanticSummaryResult {
  std::string text;  // the summary, or the error text when `failed`
  bool failed = false;
};

SemanticSummaryResult summarize_workspace_semantics(const SemanticSummaryInput& input);

}  // namespace quaverlin::environment
