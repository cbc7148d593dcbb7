#pragma once
// A session's pull request through its life: opening it for the session's
// published branch, merging it on the forge, or merging the session's
// published work straight into its parent branch without one.
//
// Work after a merge that does not succeed (deleting a branch, the fetch
// that shows the merged base) never undoes the merge: it comes back as a
// warning beside the success.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "forge/forge_records.hpp"
#include "records/record.hpp"

namespace quaverlin::pull_request_commands {

inline constexpr std::string_view kLogTarget = "quaverlin_lib::domain::pull_requests";

struct CreatePRRequest {
  std::string session_id;
  std::string title;
  std::string description;
  std::string base_branch;
  bool draft = false;
  // Named by the dialog; the publish always takes the tip of the session's current line.
  std::string target_checkpoint_id;
};
constexpr auto describe(records::tag<CreatePRRequest>) {
  using R = CreatePRRequest;
  return records::record<R>("CreatePRRequest", records::field("session_id", &R::session_id),
                            records::field("title", &R::title), records::field("description", &R::description),
                            records::field("base_branch", &R::base_branch), records::field("draft", &R::draft),
                            records::field("target_checkpoint_id", &R::target_checkpoint_id));
}

struct MergeOutcome {
  // The base branch's new tip (merging into the parent branch only).
  std::optional<std::string> commit_id;
  std::vector<std::string> warnings;
  friend bool operator==(const MergeOutcome&, const MergeOutcome&) = default;
};
constexpr auto describe(records::tag<MergeOutcome>) {
  using R = MergeOutcome;
  return records::record<R>("MergeOutcome", records::field("commit_id", &R::commit_id),
                            records::field("warnings", &R::warnings));
}

// Opens a pull request from `head` into `base` on the project's forge once
// `head` has a commit `base` lacks (branches compared in the repository at
// `repo_path`), then links it to the session on `head`. Refuses with
// "There are no changes ahead of <base> yet, so a pull request is not ready."
Result<forge::PullRequestInfo> create_pull_request_for_session(app::AppState& state, const std::string& project_id,
                                                               const std::string& repo_path, const std::string& head,
                                                               const std::string& title,
                                                               const std::string& description,
                                                               const std::string& base, bool draft);

// Publishes the session's current line to its branch, opens the pull request
// and records it on the session ("sessions:updated", "session:pr_updated").
Result<forge::PullRequestInfo> create_pull_request(app::AppState& state, const CreatePRRequest& request);

// Merges the session's pull request on its forge; absent choices take the
// project's merge preferences, else the forge's defaults. Then the project's
// repository fetches, so that it sees the merged base.
//
// The merge is pinned to `expected_head`, the head the user was shown, when
// given: a session that published another checkpoint since is refused with
// "The pull request's head moved since it was shown: …" and nothing is
// merged. Without it the pin is the session's published checkpoint.
Result<MergeOutcome> merge_pull_request(app::AppState& state, const std::string& session_id,
                                        std::optional<bool> delete_branch, std::optional<bool> squash,
                                        std::optional<bool> close_session,
                                        const std::optional<std::string>& expected_head = std::nullopt);

// Merges what the session last published into `base_branch` of the project's
// repository (fast-forward, squash commit or merge commit), pushes the base
// (forward only: a base that moved on origin is refused), and deletes the
// session's branch on origin.
Result<MergeOutcome> merge_to_parent(app::AppState& state, const std::string& session_id,
                                     const std::string& base_branch, std::optional<bool> squash,
                                     const std::optional<std::string>& squash_message);

}  // namespace quaverlin::pull_request_commands
