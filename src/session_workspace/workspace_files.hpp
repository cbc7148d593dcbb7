#pragma once
// Browsing a session's worktree: its file list, one file's size and binary
// flag, its content, and its diff against the worktree's HEAD commit. Every
// path from the user stays inside the worktree: absolute paths, ".."
// components and links that lead outside are refused.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"
#include "json/value.hpp"
#include "records/json_text.hpp"
#include "records/describe.hpp"
#include "semantic_diff/file_diff_reply.hpp"
#include "semantic_diff/too_large_diff.hpp"

namespace quaverlin::session_workspace {

// Every `relative` these functions take is in the exact form of
// text/exact_path.hpp, as status entries and file lists give it.
// invalid_operation "Absolute paths not allowed" or "Path traversal rejected".
Result<std::filesystem::path> resolve_workspace_file_path(const std::filesystem::path& root, std::string_view relative);

// Every regular file below `root` that its .gitignore and .ignore files (and
// those of the folders above it) do not exclude, and every one its index
// tracks whatever they say; the user's global excludes and info/exclude play
// no part. Dot files included; the .git folder of a main worktree and a
// folder holding a .git of its own (another repository) not descended;
// "/"-separated, in the exact form, sorted. A folder below `root` that
// cannot be opened is left out with what it holds (walk_worktree); fails only
// where `root` itself cannot be listed.
Result<std::vector<std::string>> collect_workspace_files(const std::filesystem::path& root);

struct WorkspaceFileInfo {
  std::uint64_t size = 0;
  bool is_binary = false;  // a NUL byte within the first 8192 bytes
};
constexpr auto describe(records::tag<WorkspaceFileInfo>) {
  using R = WorkspaceFileInfo;
  return records::record<R>("WorkspaceFileInfo", records::field("size", &R::size),
                            records::field("is_binary", &R::is_binary));
}

// A missing file is {0, false}.
Result<WorkspaceFileInfo> workspace_file_info(const std::filesystem::path& root, std::string_view relative);
// UTF-8 text, or base64 of the bytes when `binary`; not_found "File not found: {}".
Result<std::string> read_workspace_file_content(const std::filesystem::path& root, std::string_view relative,
                                                bool binary);
// HEAD's tree, null on a branch without commits: where read_file_sides
// reads the HEAD side of every file it is given.
environment::GitPtr<git_tree> head_tree_of(git_repository* repo);
// The side of the path `exact` (its bytes, not the exact form) in `tree`
// (null: none) as git diffs it: a file's or link's blob, a submodule's
// commit as "Subproject commit <id>\n", empty where the tree holds no such
// entry (or a folder). A blob larger than files::kLargestFileSent is refused
// before it is read ("{} in {} is larger than {} bytes", `where` naming the
// tree), as the disk's side is: a blob that packs small can inflate to
// gigabytes.
Result<std::string> read_tree_side(git_repository* repo, git_tree* tree, std::string_view exact,
                                   std::string_view where);
// The mode of the entry at `exact` (its bytes) in `tree` as git records it
// (0100644, 0100755, 0120000, 0160000); 0 where there is none (or a folder).
Result<std::uint32_t> tree_entry_mode(git_tree* tree, std::string_view exact);
// A file's side in `head` (read_tree_side; at `moved_from`, in the exact
// form, for a file moved to `relative`) and on disk as git reads it (a
// link's target text, never followed; nothing where a folder on the way is a
// link; a submodule's checked out commit; a file's bytes in the form git
// stores them, environment::stored_form), each empty where absent;
// `.gitattributes` without the managed block. A side that cannot be read
// fails, never shows as emptied. Diffs compare the sides' bytes as they
// are: an edit of a byte that is not UTF-8 is a changed line.
struct FileSides {
  std::string head, disk;
  // Each side's mode as git records it; 0 where the side is absent.
  std::uint32_t head_mode = 0, disk_mode = 0;
  // semantic_diff::mode_change_between the two.
  [[nodiscard]] std::optional<semantic_diff::ModeChange> mode_change() const;
};
Result<FileSides> read_file_sides(git_repository* repo, git_tree* head, const std::filesystem::path& root,
                                  std::string_view relative,
                                  std::optional<std::string_view> moved_from = std::nullopt);
// Whether the file's attributes have git diff it as binary
// (environment::diff_attribute_unset).
bool diff_attribute_unset(git_repository* repo, std::string_view relative);
// The answer of a file diff where git diffs the file as binary
// (environment::diffs_as_binary): {"isBinary": true, "filePath": shown}.
records::JsonText binary_diff_reply(std::string_view shown);
// The largest side diffed for the window, and the answer about a file past
// it, are those of every diff view (semantic_diff/too_large_diff.hpp).
using semantic_diff::kLargestDiffedSide;
using semantic_diff::too_large_diff_reply;
// The file in HEAD against the file on disk (either side empty when absent;
// a file the worktree's status pairs as moved here against its old path):
// too_large_diff_reply for a side past kLargestDiffedSide, binary_diff_reply
// where git diffs it as binary, else unified for mode exactly "unified",
// else semantic, with the mode change where there is one.
Result<records::JsonText> compute_workspace_file_diff(const std::filesystem::path& root, std::string_view relative,
                                                const std::optional<std::string>& mode);

}  // namespace quaverlin::session_workspace
