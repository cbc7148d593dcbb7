#pragma once
// Filling a scratch folder with a legacy checkpoint's files: seeding it from
// a commit's tree, then applying the checkpoint's workspace delta operation
// by operation. Blocking; each caller owns its folder, and nothing here is
// safe against another process changing the same folder meanwhile.
//
// Writes never follow a link: not at the entry written, not in a folder on
// the way. Symbolic links of a seeded tree are made as links, and a Modify
// of a link keeps it a link; everything else is written as a plain file
// (no modes are changed, `executable` is not applied).

#include <filesystem>
#include <string>
#include <string_view>

#include <git2.h>

#include "error/app_error.hpp"
#include "workspace_delta/delta_format.hpp"

namespace quaverlin::workspace_delta {

// The log target of these steps.
inline constexpr std::string_view kWorkspaceLogTarget = "quaverlin_lib::environment::workspace";

// Applies `delta.operations` under `root` in order and stops at the first
// that fails; earlier ones stay applied. The root itself is never removed.
//  - A path that is not plain relative (absolute, drive prefix, ".."), or
//    that passes through a link or a file, fails with the internal kind.
//  - Add writes `content` (folders created, a file there replaced).
//  - Delete removes the file if there is one (a folder there is an io
//    error), then removes the folders it left empty, up to the root.
//  - Modify writes `content` when present; else replays `patch` (and its
//    AST edits) on the current text, the empty text for a missing file.
Result<void> apply_delta(const std::filesystem::path& root, const WorkspaceDelta& delta);

// Writes the files of the commit `commit_hex` of the repository at
// `repository` into `destination`; files there that the tree lacks stay.
// Submodule entries are skipped with a warning; ".git" entries are skipped.
Result<void> seed_workspace_from_commit(const std::filesystem::path& destination,
                                        const std::filesystem::path& repository, std::string_view commit_hex);

// The tree's files under `root`/`relative` ("" for the root itself).
Result<void> write_tree_recursive(git_repository* repo, const git_tree* tree, const std::filesystem::path& root,
                                  const std::string& relative);

// base / "workspaces" / name: where a legacy session kept its own working
// folder. `name` must be one plain folder name (internal kind otherwise).
Result<std::filesystem::path> legacy_workspace_path(const std::filesystem::path& base, std::string_view name);

}  // namespace quaverlin::workspace_delta
