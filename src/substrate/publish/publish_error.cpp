#include "substrate/publish/publish_error.hpp"

#include <fmt/format.h>

#include "environment/git_library.hpp"

namespace quaverlin::substrate::publish {

using K = PublishError::Kind;

std::string optional_id_text(const std::optional<std::string>& id) {
  return id ? fmt::format("Some(\"{}\")", *id) : std::string("None");
}

PublishError PublishError::open_repo(std::string_view path, std::string_view error) {
  return {K::open_repo, fmt::format("failed to open bare repo {}: {}", path, error)};
}
PublishError PublishError::no_current_line(std::string_view sid) {
  return {K::no_current_line, fmt::format("session {}: cannot resolve current line ref via worktree HEAD", sid)};
}
PublishError PublishError::no_branch(std::string_view sid) {
  return {K::no_branch, fmt::format("session {} has no branch_name to publish to", sid)};
}
PublishError PublishError::no_checkpoint(std::string_view sid) {
  return {K::no_checkpoint, fmt::format("session {} has no saved checkpoint to publish", sid)};
}
PublishError PublishError::external_commits(const std::optional<std::string>& published, std::string_view branch,
                                            std::string_view remote_tip) {
  return {K::external_commits,
          fmt::format("external commits on refs/heads/{}: remote tip {} does not match locally-tracked published tip {}",
                      branch, remote_tip, optional_id_text(published))};
}
PublishError PublishError::runtime_files() {
  return {K::runtime_files,
          "cannot publish this checkpoint because it contains Quaverlin runtime files; save a new checkpoint with "
          "the current app and try again"};
}
PublishError PublishError::rewrite_race(const std::optional<std::string>& remote, std::string_view line_ref,
                                        std::string_view old_tip) {
  return {K::rewrite_race, fmt::format("base-update line rewrite race on {}: remote tip {} does not match expected old tip {}",
                                       line_ref, optional_id_text(remote), old_tip)};
}
PublishError PublishError::line_moved(std::string_view line_ref, std::string_view current, std::string_view rewritten) {
  return {K::line_moved, fmt::format("local line {} no longer points at rewritten tip {}: current tip {}", line_ref,
                                     rewritten, current)};
}
PublishError PublishError::git(std::string_view label, int rc) { return git_text(label, environment::git2_error_text(rc)); }
PublishError PublishError::git_text(std::string_view label, std::string_view error) {
  return {K::git, fmt::format("git op {} failed: {}", label, error)};
}
PublishError PublishError::push_rejected(std::string_view text) {
  return {K::push_rejected, fmt::format("Git provider rejected push: {}", text)};
}
PublishError PublishError::session_push_failed(std::size_t failed, std::size_t attempted, std::string_view first) {
  return {K::session_push_failed,
          fmt::format("session ref push failed for {} of {} session(s); first error: {}", failed, attempted, first)};
}

}  // namespace quaverlin::substrate::publish
