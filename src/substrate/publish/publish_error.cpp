/*
 * Builds PublishError values for failed pushes and publishes, and turns them into text for the
 * user. The factories pair a kind with a finished message, and some also fill fields such as the
 * library's code or the refused refs, so that later decisions need not parse the message. Several
 * situations can share one kind, in which case only the message or an extra field tells them
 * apart. The functions at the end work from the kind and those fields, and fall back on the
 * message when nothing more specific applies.
 */
#include "substrate/publish/publish_error.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "environment/git_library.hpp"
#include "text/utf8.hpp"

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
// Carries the kind no_branch, so code that switches on the kind handles it like a session without
// a branch. The name goes through lossy_utf8 because one refused as invalid may hold bytes that
// are not valid UTF-8.
PublishError PublishError::unusable_branch(std::string_view branch, std::string_view why) {
  return {K::no_branch, fmt::format("Cannot publish to the branch '{}': {}. Rename the session's branch, then publish "
                                    "again.",
                                    text::lossy_utf8(branch), why)};
}
PublishError PublishError::no_checkpoint(std::string_view sid) {
  return {K::no_checkpoint, fmt::format("session {} has no saved checkpoint to publish", sid)};
}
PublishError PublishError::checkpoint_moved() {
  return {K::no_checkpoint, "The session's latest checkpoint changed while publishing: publish again."};
}
// The message names the values in another order than the parameters: branch, remote tip, then
// published tip. With no recorded publish it ends in "published tip None".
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
PublishError PublishError::unmerged_import(std::string_view branch) {
  return {K::unmerged_import,
          fmt::format("The branch '{}' on origin ends with commits imported from outside this session that the "
                      "current work does not hold: merge them into it from the Timeline, then publish again.",
                      branch)};
}
PublishError PublishError::rewrite_race(const std::optional<std::string>& remote, std::string_view line_ref,
                                        std::string_view old_tip) {
  PublishError error{K::rewrite_race,
                     fmt::format("base-update line rewrite race on {}: remote tip {} does not match expected old tip {}",
                                 line_ref, optional_id_text(remote), old_tip)};
  // Lets callers tell a line origin never had from one that sits at another tip, without searching
  // the message for "None".
  error.origin_lacks_line = !remote;
  return error;
}
// Shares its kind with rewrite_race, but origin_lacks_line stays false: the mismatch is on the
// local side.
PublishError PublishError::rewrite_left_line(std::string_view line_ref, std::string_view rewritten_tip,
                                             std::string_view local_tip) {
  return {K::rewrite_race, fmt::format("base-update line rewrite race on {}: local tip {} does not hold the rewritten tip {}",
                                       line_ref, local_tip, rewritten_tip)};
}
PublishError PublishError::git(std::string_view label, int rc) {
  // The library's text is fetched here, and libgit2 keeps only its latest error per thread. Build
  // this error before making further library calls, or the text may describe another failure.
  auto error = git_text(label, environment::git2_error_text(rc));
  error.git_code = rc;
  return error;
}
// For failures without a library code. git_code stays 0, so publish_failure_text cannot take one
// for refused credentials.
PublishError PublishError::git_text(std::string_view label, std::string_view error) {
  return {K::git, fmt::format("git op {} failed: {}", label, error)};
}
PublishError PublishError::push_rejected(std::vector<std::pair<std::string, std::string>> refused,
                                         std::string remote_message) {
  std::string text;
  // Two refusals, ("refs/heads/a", "hook declined") and ("refs/heads/b", "fetch first"), become
  // "refs/heads/a: hook declined; refs/heads/b: fetch first".
  for (const auto& [ref, status] : refused) {
    if (!text.empty()) text += "; ";
    text += ref + ": " + status;
  }
  PublishError error{K::push_rejected, fmt::format("Git provider rejected push: {}", text)};
  // Moved only now, since the loop above still reads the pairs.
  error.refused = std::move(refused);
  error.remote_message = std::move(remote_message);
  return error;
}
PublishError PublishError::session_push_failed(std::size_t failed, std::size_t attempted, std::string_view first) {
  return {K::session_push_failed,
          fmt::format("session ref push failed for {} of {} session(s); first error: {}", failed, attempted, first)};
}
PublishError PublishError::push_queue_busy(std::string_view sid) {
  return {K::push_queue_busy,
          fmt::format("session {} push queue busy: another push of its refs did not end before this push's deadline "
                      "or stop",
                      sid)};
}

namespace {

// The remote's own lines ("remote: GH006: ..."), without its progress
// counters and the "remote:" prefix.
std::string remote_words(std::string_view said) {
  // Traced on "remote: Counting: 50% (1/2)\rremote: denied \n": the first piece is dropped for its
  // "% (", the second loses its prefix and outer blanks, and "denied" is returned. Lines that are
  // kept are joined with single spaces.
  std::string out;
  while (!said.empty()) {
    // Carriage returns split too, because progress counters redraw themselves with them; otherwise
    // a counter and the message after it would be one line and be dropped together. A "\r\n"
    // merely yields an extra empty line, which is skipped.
    const auto end = said.find_first_of("\r\n");
    std::string_view line = said.substr(0, end);
    // The last piece may have no line end. Adding 1 to npos would wrap to 0, remove nothing and
    // keep the loop running forever.
    said.remove_prefix(end == std::string_view::npos ? said.size() : end + 1);
    // 7 is the length of "remote:". The prefix goes before the blanks are trimmed, so the space
    // after it is removed as well.
    if (line.starts_with("remote:")) line.remove_prefix(7);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.find("% (") != std::string_view::npos || line.starts_with("error: failed to push")) {
      continue;
    }
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

}  // namespace

// Does not look at the kind: an error that carries no remote message, or one made only of progress
// lines, gives its own message.
std::string origin_refusal_text(const PublishError& error) {
  const std::string words = remote_words(error.remote_message);
  return words.empty() ? error.message : words;
}

bool refused_only_as_outdated(const PublishError& error) {
  // The empty list needs its own test, because all_of is true for an empty range and would report
  // an error without refusals as outdated.
  if (error.kind != K::push_rejected || error.refused.empty()) return false;
  // One refusal for another reason is enough for false: "non-fast-forward" beside "hook declined"
  // is not worth a plain retry. "stale info" is also the status push_changed_session_refs fills in
  // when origin's line moved after it was listed.
  return std::all_of(error.refused.begin(), error.refused.end(), [](const auto& refused) {
    const std::string_view status = refused.second;
    return status.find("non-fast-forward") != std::string_view::npos ||
           status.find("fetch first") != std::string_view::npos || status.find("stale info") != std::string_view::npos;
  });
}

std::string publish_failure_text(const PublishError& error, std::string_view branch) {
  // Both parts are needed: the kind git covers every library failure, and only this code means the
  // credentials were refused.
  if (error.kind == K::git && error.git_code == GIT_EAUTH) {
    return "The forge refused the account's credentials for this project's origin: reconnect the account in "
           "Settings \u2192 Accounts.";
  }
  // Has to come before the next test, which matches the same kind and would advise an import where
  // the stored message asks for a pull.
  if (error.kind == K::external_commits && error.unseen_by_forced_push) return error.message;
  if (error.kind == K::external_commits) {
    return fmt::format("The branch '{}' on origin holds commits made outside this session: import them into the "
                       "session (or discard them), then try again.",
                       branch);
  }
  if (error.kind != K::push_rejected) return error.message;
  const std::string branch_ref = fmt::format("refs/heads/{}", branch);
  std::string status;
  for (const auto& [ref, why] : error.refused) {
    // Stays empty when the branch is not among the refused refs. That is how the code below knows
    // origin took the branch and refused only other refs of the push.
    if (ref == branch_ref) status = why;
  }
  const std::string words = remote_words(error.remote_message);
  if (status.empty()) {
    return fmt::format("Origin took the branch '{}' but refused the session's own records{}", branch,
                       words.empty() ? std::string() : ": " + words);
  }
  // The remote's own words win over the bare status, as they usually give the reason; the status
  // is used when nothing was left of them after filtering.
  return fmt::format("Origin refused the branch '{}': {}", branch, words.empty() ? status : words);
}

}  // namespace quaverlin::substrate::publish
