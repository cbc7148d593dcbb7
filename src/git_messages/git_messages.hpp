#pragma once
// Texts proposed from what a session has done: a pull request's title and
// description, the message of a squash, and the message of a publish. They
// read the session, its worktree and its repository and change nothing.

#include <string>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "git_messages/message_records.hpp"

namespace quaverlin::git_messages {

// Title: the one commit's summary, else the session's title, else the last
// segment of its branch; description: the commits as a list and the size of
// the change. Measured against the session's base branch ("main" when none).
Result<GitAutoFill> generate_pr_autofill(app::AppState& state, const std::string& session_id);

// One commit: its summary. Several: the session's agent summarises them, a
// local rule when it cannot. None: "There are no unpublished commits to
// summarize."
Result<GitCommitMessageSuggestion> generate_squash_message(app::AppState& state, const std::string& session_id);

// The stored publish message unless `regenerate`; else the agent's message
// for the checkpoints since the last publish, else a local one.
Result<GitCommitMessageSuggestion> generate_publish_commit_message(app::AppState& state, const std::string& session_id,
                                                                   const std::string& target_checkpoint_id,
                                                                   bool regenerate);

// "{n} file{s} changed, {n} insertion{s}(+), {n} deletion{s}(-)"
[[nodiscard]] std::string diff_stats_line(std::uint64_t files, std::uint64_t insertions, std::uint64_t deletions);

}  // namespace quaverlin::git_messages
