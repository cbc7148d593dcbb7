#pragma once
// Sessions that only review a pull request.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "db/sessions.hpp"

namespace quaverlin::session_registry {

// Whether the session `sid` (its short id) of the project's repository
// `bare` only reviews a pull request: its worktree stands on its review ref
// and the substrate holds no refs of its own. Its branch is the pull
// request's head branch, its author's, not one the session made.
bool is_review_only_session(const std::filesystem::path& bare, std::string_view sid);

// The branch a review session of pull request `number` from a fork goes by:
// "pr-<number>/<head>". The fork's head branch is the fork's, not origin's:
// under its own name it would read as origin's branch of that name.
std::string fork_review_branch_name(std::int64_t number, std::string_view head_branch);

// Whether the session reviews a fork's pull request (its pull request's
// number and the branch name a fork's review goes by): its worktree holds
// code from outside the project, which no consent given to the project's
// own code covers.
bool reviews_fork_pull_request(const db::SessionRecord& record);

// Whether code that came with the session's worktree (its start-up and init
// commands, the trust of its mise and direnv files) may run for the session
// at all: never in a review of a fork's pull request. Where it may, the
// project's consent decides beside it, as for any session.
bool session_code_may_run(const db::SessionRecord& record);

// Why `what` ("the fork's init commands") did not run in a review of a fork's
// pull request: "This session reviews a pull request from a fork: <what> did
// not run. The fork's code never runs in a review: no consent given to the
// project's code covers it."
std::string fork_review_refusal(std::string_view what);

}  // namespace quaverlin::session_registry
