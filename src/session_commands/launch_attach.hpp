#pragma once
// Launch sources (a pull request, an issue or a branch) and the sessions that
// already exist for one: a session deleted on this device is restored, a
// session of another device that the substrate holds is opened here, so that
// a launch never makes a second session for the same work.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "session_commands/substrate_picker.hpp"
#include "session_registry/session_response.hpp"

namespace quaverlin::session_commands {

struct LaunchSource {
  enum class Kind { pull_request, issue, branch };
  Kind kind = Kind::branch;
  std::int64_t pr_number = 0;
  std::string text;  // the issue id or the branch name

  bool operator==(const LaunchSource&) const = default;
};

// A pull-request number wins, then a non-empty issue id, then a non-empty
// branch name; none without any.
std::optional<LaunchSource> launch_source_from_fields(const std::optional<std::int64_t>& pr_number,
                                                      const std::optional<std::string>& issue_id,
                                                      const std::optional<std::string>& branch_name);

// For "quaverlin/deleted/<stamp>/<branch>": the branch; none otherwise.
std::optional<std::string> original_branch_from_deleted_ref(std::string_view name);

// The first (id, branch) row whose branch is `wanted`, or a deleted form of it.
std::optional<std::string> find_launch_source_by_branch(
    const std::vector<std::pair<std::string, std::string>>& rows, std::string_view wanted);

// The project's substrate sessions of the launch source, most recently active
// first, one per agent type (sessions without an agent type are all kept).
// Refreshes the substrate refs from origin first (best effort). Empty for a
// project without clone URL or without a launch source.
Result<std::vector<SubstrateSessionMatch>> find_substrate_sessions_for_launch_source(
    app::AppState& state, const std::string& project_id, const std::optional<std::int64_t>& pr_number,
    const std::optional<std::string>& issue_id, const std::optional<std::string>& branch_name);

// The existing session that answers a launch: the last one deleted on this
// device for the source and the agent configuration (restored, "sessions:
// restored"), else the most recently active substrate session of the
// configuration's agent type (opened here, from the substrate refs fetched
// once to find it, or fetched again when origin did not answer that
// fetch). For a branch launch whose branch an open session of the project
// holds, none, rather than a deleted session's restore the branch would
// refuse: the launch reuses that open session. The session found is
// announced with "sessions:created" while the project's creation lock it
// was made live under is still held, so that a client never sees it created
// after a deletion of the project removed it. None when there is neither;
// an error when the one found cannot be attached, so that the caller makes
// no duplicate. `substrate_refs_fetched` says whether origin answered the
// fetch of the substrate refs made to look (false when none was made).
struct AttachedLaunch {
  std::optional<session_registry::SessionResponse> session;
  bool substrate_refs_fetched = false;
};
Result<AttachedLaunch> try_attach_existing_substrate_session(app::AppState& state, const std::string& project_id,
                                                             const std::string& agent_config_id,
                                                             const std::optional<std::int64_t>& pr_number,
                                                             const std::optional<std::string>& issue_id,
                                                             const std::optional<std::string>& branch_name);

}  // namespace quaverlin::session_commands
