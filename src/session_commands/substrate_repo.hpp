#pragma once
// A project's substrate as the picker and the launch sources reach it: the
// bare repository (none for a project without clone URL), the best-effort
// refresh of its substrate refs from origin, and a session's last activity.

#include <git2.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "db/projects.hpp"
#include "error/app_error.hpp"
#include "runtime/writer_preferring_shared_mutex.hpp"

namespace quaverlin::session_commands {

struct SubstrateRepo {
  db::Project project;
  std::optional<std::filesystem::path> bare;  // none without a clone URL
};

// internal "Database not initialized", not_found "Project {} not found".
Result<SubstrateRepo> substrate_repo_for_project(app::AppState& state, const std::string& project_id);

// Fetches the project's substrate refs from origin with its account's
// credentials, within kSubstrateRefsFetchDeadline; a failure (a time-out
// included) is logged under `label` and the local refs are used. Waits for
// a deletion of the project, not for other fetches nor for the pushes of its
// new sessions' set-up; a deletion that waits for the fetches under way goes
// before this one. not_found "Project not found: <id>" when the project
// is gone (nothing is fetched). The hold it hands back keeps a deletion off
// the project's repository while the caller reads what was fetched; the
// caller lets go of it before it takes the project's creation lock, and
// holds none of the project's locks when it calls (this one included: a
// second hold asked for behind a waiting deletion would wait for itself).
// `fetched` says whether origin answered: only then may the caller treat the
// local refs as what origin holds now.
inline constexpr std::chrono::seconds kSubstrateRefsFetchDeadline{5};
struct SubstrateRefsHold {
  std::shared_ptr<runtime::WriterPreferringSharedMutex> mutex;  // none without a session registry
  std::shared_lock<runtime::WriterPreferringSharedMutex> lock;
  bool fetched = false;
};
Result<SubstrateRefsHold> fetch_substrate_refs_best_effort(app::AppState& state, const SubstrateRepo& repo,
                                                           std::string_view label);

// The newest commit time among refs/quaverlin/sessions/<short id>/ refs, in
// milliseconds; 0 when none of them names a commit.
double substrate_session_last_activity(git_repository* bare, const std::string& short_sid);

}  // namespace quaverlin::session_commands
