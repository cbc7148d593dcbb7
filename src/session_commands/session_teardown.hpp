#pragma once
// What a session runs on this machine (its terminals, its environment's
// processes, its local domain) ends when the session is deleted or closed,
// or leaves with its project. Callers run it only once the deletion or the
// close goes ahead: a refused one ends nothing.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "db/sessions.hpp"
#include "runtime/writer_preferring_shared_mutex.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::session_commands {

// Ends the session's terminals (agent, shells, guest agents), every
// process of its environment (a forked worker with them), the shared
// start-up commands it used in another session once no session uses them
// (environment_commands::release_shared_instances), what its
// background set-up still runs in its worktree (waiting until that has
// ended) and the merge tools opened on its worktree, and takes its name off
// the local domains unless another open session serves that name.
// A shared start-up command it ran that other sessions with their
// environment on use starts again in one of them once its own have ended
// (environment_commands::hand_over_shared_commands); not in those of
// `ending_too`, the sessions ending with it (its project's, as the project
// goes). `record` is the session as the registry held it (none when it did not).
void end_session_activity(app::AppState& state, const std::string& session_id,
                          const std::optional<db::SessionRecord>& record,
                          const std::set<std::string>& ending_too = {});

// Before a project goes: each of its sessions ends as above and leaves the
// registry (announced with "sessions:deleted"), and a checkpoint or a restore
// under way in `bare`, the project's repository, ends too. The worktrees
// stay, with what the user had not committed: the sessions' ids come back
// for remove_project_session_worktrees, once the project's files go too.
std::vector<std::string> end_project_sessions(app::AppState& state, const std::string& project_id,
                                              const std::filesystem::path& bare);

// Removes the worktrees of those sessions and their registration in `bare`.
void remove_project_session_worktrees(const std::filesystem::path& bare, const std::vector<std::string>& session_ids);

// Removes what those sessions left in the data folder, as their permanent
// deletion would (session_registry::delete_session_files), and the npm cache
// their sandboxes shared: once their rows are gone, so that a refused
// deletion of the project keeps it all.
void remove_project_session_files(const app::AppState& state, const std::string& project_id,
                                  const std::vector<std::string>& session_ids);

// <data>/recordings; none while the application has no data folder.
std::optional<std::filesystem::path> recordings_folder(const app::AppState& state);

// The deletion's hold on the project's teardown lock (project_teardown_lock),
// on its creation lock and on its refs fetch lock (project_refs_fetch_lock)
// (none without a session registry, when no set-up, creation or fetch can
// run), taken in this order once the set-ups, the creation and the fetches
// running for the project end. A creation or a fetch that read the project
// before waits for the deletion and then finds the project gone.
struct ProjectDeletionHold {
  std::shared_ptr<std::mutex> mutex;
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<std::mutex> creation_mutex;
  std::unique_lock<std::mutex> creation;
  std::shared_ptr<runtime::WriterPreferringSharedMutex> refs_mutex;
  std::unique_lock<runtime::WriterPreferringSharedMutex> refs;
};
ProjectDeletionHold hold_project_for_deletion(const app::AppState& state, const std::string& project_id);

}  // namespace quaverlin::session_commands
