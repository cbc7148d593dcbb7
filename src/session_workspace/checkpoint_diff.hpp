#pragma once
// What one checkpoint changed against its first parent: the list of changed
// files and the diff of one file, read from the commit trees alone (the
// worktree's files are never looked at). The session's own .zorv folder is
// left out of the list.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "json/value.hpp"
#include "records/json_text.hpp"
#include "semantic_diff/file_diff_reply.hpp"
#include "substrate/workspace/workspace_status.hpp"

namespace quaverlin::session_workspace {

// not_found "Checkpoint not found: {}" for a text that is no object id or
// names no commit. The files come sorted by path in byte order, each
// "added", "deleted", "modified" or "renamed" (at its new path, paired as
// `git diff -M` pairs it); `hasPublishableWork` is always false.
Result<substrate::workspace::WorkspaceChangeSummary> compute_checkpoint_diff_summary(
    const std::filesystem::path& worktree, std::string_view checkpoint_id);

// {"isBinary": true, "filePath": ...} when git diffs the file as binary
// (environment::diffs_as_binary); else the unified diff (mode exactly
// "unified", 3 lines of context) or the semantic diff (any other mode, or
// none) in the shape asked. Each side as read_tree_side gives it (a
// submodule's commit as git shows it; a blob larger than
// files::kLargestFileSent refused, never read); a side missing from its
// tree is empty; a file moved to `file_path` is compared with its old path.
// The sides are compared as their bytes; a change of the file's mode comes
// with it (semantic_diff::file_diff_reply).
// With `size_limit`, a side larger than that many bytes is never read: the
// answer is {"isTooLarge": true, "filePath", "oldSize", "newSize",
// "sizeLimit"}.
Result<records::JsonText> compute_checkpoint_file_diff(
    const std::filesystem::path& worktree, std::string_view checkpoint_id, std::string_view file_path,
    const std::optional<std::string>& mode, semantic_diff::SemanticReply shape = semantic_diff::SemanticReply::view,
    std::optional<std::uint64_t> size_limit = std::nullopt);

}  // namespace quaverlin::session_workspace
