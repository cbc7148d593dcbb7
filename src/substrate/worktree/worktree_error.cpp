/*
 * Builds the error values of the worktree operations: a named constructor pairs a fixed kind with
 * a message formatted from its arguments. The kind tells failures apart, while the message carries
 * the session, path or cause. They return plain values and touch no repository, and
 * with_rescue_note can extend a finished error afterwards.
 */
#include "substrate/worktree/worktree_error.hpp"

#include <fmt/format.h>

#include "environment/git_library.hpp"

namespace quaverlin::substrate::worktree {

using K = SubstrateWorktreeError::Kind;

SubstrateWorktreeError SubstrateWorktreeError::no_substrate_refs(std::string_view sid) {
  return {K::no_substrate_refs, fmt::format("session {} has no substrate refs in this bare repo", sid)};
}
SubstrateWorktreeError SubstrateWorktreeError::no_line_ref(std::string_view sid, std::string_view line) {
  return {K::no_line_ref, fmt::format("session {} has no line ref {}", sid, line)};
}
SubstrateWorktreeError SubstrateWorktreeError::no_line_or_published(std::string_view sid) {
  return {K::no_line_or_published, fmt::format("session {} has neither a line nor a published ref", sid)};
}
SubstrateWorktreeError SubstrateWorktreeError::open_bare_repo(const std::filesystem::path& path,
                                                              std::string_view error) {
  return {K::open_bare_repo, fmt::format("failed to open bare repo {}: {}", path.string(), error)};
}
SubstrateWorktreeError SubstrateWorktreeError::worktree_add(std::string_view name, std::string_view error) {
  return {K::worktree_add, fmt::format("git worktree add failed for {}: {}", name, error)};
}
SubstrateWorktreeError SubstrateWorktreeError::filesystem(std::string_view label, const std::filesystem::path& path,
                                                          std::string_view error) {
  return {K::filesystem, fmt::format("filesystem op {} on {} failed: {}", label, path.string(), error)};
}
SubstrateWorktreeError SubstrateWorktreeError::hydrate(std::string_view sid, std::string_view payload_error) {
  return {K::hydrate, fmt::format("failed to hydrate checkpoint payload for {}: {}", sid, payload_error)};
}
SubstrateWorktreeError SubstrateWorktreeError::payload_ref(std::string_view sid) {
  return {K::payload_ref, fmt::format("failed to write checkpoint payload ref for {}", sid)};
}
// Turns a libgit2 return code into text and hands it to git_text, so both routes give the same
// kind and wording.
SubstrateWorktreeError SubstrateWorktreeError::git(std::string_view label, std::string_view sid, int rc) {
  return git_text(label, sid, environment::git2_error_text(rc));
}
// For a git failure whose cause is already text and has no return code to translate.
SubstrateWorktreeError SubstrateWorktreeError::git_text(std::string_view label, std::string_view sid,
                                                        std::string_view error) {
  return {K::git, fmt::format("git op {} failed for {}: {}", label, sid, error)};
}

// Takes the error by value and changes only its message, so the kind stays that of the original
// failure. Without a rescue folder the error comes back as it was.
SubstrateWorktreeError with_rescue_note(SubstrateWorktreeError error, const std::optional<std::filesystem::path>& rescued) {
  if (rescued) {
    // The text starts with a full stop because it continues a finished message: "git op x failed
    // for s: y" becomes "git op x failed for s: y. The ignored files...".
    error.message += fmt::format(". The ignored files that stood in the way were moved to {}", rescued->string());
  }
  return error;
}

}  // namespace quaverlin::substrate::worktree
