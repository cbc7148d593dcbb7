#pragma once
// The managed block at the end of a session worktree's .gitattributes that
// keeps the system's own .zorv folder out of diffs, language statistics and
// merges. The project's own lines outside the block are kept.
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
// true when the file was written.
std::expected<bool, std::string> ensure_worktree_gitattributes(const std::filesystem::path& worktree);
// true when the index entry changed; the error is the library's code.
std::expected<bool, int> ensure_index_gitattributes(git_repository* repo, git_index* index);

}  // namespace quaverlin::substrate
