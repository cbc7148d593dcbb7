#pragma once
// The error of pushing, publishing and importing: one fixed text per kind.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quaverlin::substrate::publish {

struct PublishError {
  enum class Kind {
    open_repo,
    no_current_line,
    no_branch,
    no_checkpoint,
    external_commits,
    runtime_files,
    import_blocked,
    unmerged_import,
    rewrite_race,
    git,
    push_rejected,
    session_push_failed,
    push_queue_busy,
  };
  Kind kind;
  std::string message;
  // push_rejected: each ref origin refused with its status, and what the
  // remote said meanwhile (a hook's or the forge's own words).
  std::vector<std::pair<std::string, std::string>> refused;
  std::string remote_message;
  // git: the library's error code (GIT_EAUTH for refused credentials).
  int git_code = 0;
  // rewrite_race: origin has no such line at all (it was never pushed).
  bool origin_lacks_line = false;
  // external_commits: a forced publish found commits there it has not seen;
  // `message` says so for the user (a pull brings them in, not an import).
  bool unseen_by_forced_push = false;

  static PublishError open_repo(std::string_view path, std::string_view error);
  static PublishError no_current_line(std::string_view sid);
  static PublishError no_branch(std::string_view sid);
  // Also no branch to publish to: the stored name is one a publish must not
  // push to (`why` says which rule it breaks); the user renames it.
  static PublishError unusable_branch(std::string_view branch, std::string_view why);
  static PublishError no_checkpoint(std::string_view sid);
  // Also no checkpoint to publish: the one the user picked is no longer the
  // line's tip once the publish holds the session's lock.
  static PublishError checkpoint_moved();
  static PublishError external_commits(const std::optional<std::string>& published, std::string_view branch,
                                       std::string_view remote_tip);
  static PublishError runtime_files();
  static PublishError unmerged_import(std::string_view branch);
  static PublishError rewrite_race(const std::optional<std::string>& remote, std::string_view line_ref,
                                   std::string_view old_tip);
  // Also a rewrite race: the local line moved off the rewrite before it
  // reached origin.
  static PublishError rewrite_left_line(std::string_view line_ref, std::string_view rewritten_tip,
                                        std::string_view local_tip);
  static PublishError git(std::string_view label, int rc);
  static PublishError git_text(std::string_view label, std::string_view error);
  static PublishError push_rejected(std::vector<std::pair<std::string, std::string>> refused,
                                    std::string remote_message);
  static PublishError session_push_failed(std::size_t failed, std::size_t attempted, std::string_view first);
  // No push turn of the session was had before the caller's deadline or stop.
  static PublishError push_queue_busy(std::string_view sid);
};

template <class T>
using PublishResult = std::expected<T, PublishError>;

inline std::unexpected<PublishError> publish_fail(PublishError e) { return std::unexpected<PublishError>(std::move(e)); }

// A failed publish of `branch` as the user reads it: which branch origin
// refused and the forge's own words for it (the session's internal refs left
// out), refused credentials as an account to reconnect, else the message.
std::string publish_failure_text(const PublishError& error, std::string_view branch);

// Why origin refused a push, in the words of its hook or the forge when it
// sent any, else the refused refs with their statuses.
std::string origin_refusal_text(const PublishError& error);

// Whether every ref of a push_rejected was refused only because origin moved
// meanwhile (not a fast-forward, fetch first, stale info): a later push that
// reads origin afresh may get past it, unlike a hook's or a policy's refusal.
bool refused_only_as_outdated(const PublishError& error);

// An optional id as the messages write it: None, or Some("<id>").
std::string optional_id_text(const std::optional<std::string>& id);

}  // namespace quaverlin::substrate::publish
