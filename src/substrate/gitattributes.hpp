#pragma once
// The managed block of attribute rules that keeps the system's own .zorv
// folder out of diffs, language statistics and merges. It lives in the
// repository's own info/attributes, which git and the library read for every
// worktree and which no checkpoint, branch or pull request holds; a block an
// older version wrote into a worktree's .gitattributes is taken out again,
// the project's own lines kept.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <expected>

struct git_index;
struct git_repository;

namespace quaverlin::substrate {

extern const std::string_view kManagedGitattributesBlock;

std::string merge_gitattributes_block(const std::optional<std::string>& existing);
// The file as the project wrote it: the managed blocks and the blank lines
// at the end taken out, a line ending after the last line. What the views of
// a session's changes compare and show, so the block never reads as the
// user's change while the project's own lines still do.
std::string without_managed_gitattributes_block(std::string_view text);
// True when two texts of the file differ in the managed block alone.
bool only_managed_gitattributes_differ(std::string_view before, std::string_view after);
inline constexpr std::string_view kGitattributesPath = ".gitattributes";
// Writes the block into `<common_dir>/info/attributes` (other lines kept);
// true when the file was written.
std::expected<bool, std::string> ensure_repository_attributes(const std::filesystem::path& common_dir);
// The repository's rules in place, and the worktree's .gitattributes
// without a managed block (removed when it held nothing else); true when
// the worktree's file was written.
std::expected<bool, std::string> ensure_worktree_gitattributes(const std::filesystem::path& worktree);
// The same for an index's .gitattributes entry; true when the entry
// changed; the error is the library's code.
std::expected<bool, int> ensure_index_gitattributes(git_repository* repo, git_index* index);

}  // namespace quaverlin::substrate
