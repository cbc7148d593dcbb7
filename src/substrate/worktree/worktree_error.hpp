#pragma once
// The error of the worktree operations (materialise, restore, line switch,
// WIP capture and restore): one kind per failure a caller may tell apart,
// each with its fixed text.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::substrate::worktree {

struct SubstrateWorktreeError {
  enum class Kind {
    no_substrate_refs,
    no_line_ref,
    no_line_or_published,
    review_branch,
    open_bare_repo,
    worktree_add,
    filesystem,
    hydrate,
    payload_ref,
    git,
  };
  Kind kind;
  std::string message;

  static SubstrateWorktreeError no_substrate_refs(std::string_view sid);
  static SubstrateWorktreeError no_line_ref(std::string_view sid, std::string_view line);
  static SubstrateWorktreeError no_line_or_published(std::string_view sid);
  static SubstrateWorktreeError open_bare_repo(const std::filesystem::path& path, std::string_view error);
  static SubstrateWorktreeError worktree_add(std::string_view name, std::string_view error);
  static SubstrateWorktreeError filesystem(std::string_view label, const std::filesystem::path& path,
                                           std::string_view error);
  static SubstrateWorktreeError hydrate(std::string_view sid, std::string_view payload_error);
  static SubstrateWorktreeError payload_ref(std::string_view sid);
  static SubstrateWorktreeError git(std::string_view label, std::string_view sid, int rc);
  static SubstrateWorktreeError git_text(std::string_view label, std::string_view sid, std::string_view error);
};

// A failed restore's error that also says where the ignored files its
// checkout moved out of the way are kept, when they could not go back.
SubstrateWorktreeError with_rescue_note(SubstrateWorktreeError error, const std::optional<std::filesystem::path>& rescued);

template <class T>
using WorktreeResult = std::expected<T, SubstrateWorktreeError>;

inline std::unexpected<SubstrateWorktreeError> worktree_fail(SubstrateWorktreeError e) {
  return std::unexpected<SubstrateWorktreeError>(std::move(e));
}

}  // namespace quaverlin::substrate::worktree
