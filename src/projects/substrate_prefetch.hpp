#pragma once
// Before a session's substrate metadata is rewritten on this device, what
// other devices pushed to origin is brought in first, so that the rewrite
// builds on it instead of diverging from it.

#include <stop_token>
#include <string>
#include <string_view>

#include "db/projects.hpp"
#include "environment/credentials.hpp"
#include "error/app_error.hpp"

namespace quaverlin::projects {

// Fetches the substrate refs of `project`'s repository from its clone URL
// with `tokens` (the project's credentials, or the failure to read them),
// before the metadata of `session_id` (a session of the project) is
// rewritten. Best effort: nothing happens without a clone URL, and a
// failure is only logged as a warning headed by `label`. Nothing is fetched
// either while a SubstrateRefsFetchedScope for the session lives on the
// calling thread. `stop` (the program's) ends the fetch early. Waits for a
// deletion of the project (see refs_fetch_lock.hpp): the caller holds no
// share of the project's fetch lock.
void prefetch_session_substrate_refs(const db::Project& project, std::string_view session_id, std::string_view label,
                                     const Result<environment::ForgeTokenLookup>& tokens, std::stop_token stop);

// The same fetch for a caller that holds a share of the project's fetch lock
// already (a ProjectRefsFetchShare kept across the fetch and the rewrite
// that follows) and has checked under it that the project is still there:
// it takes no second share, which could wait behind a deletion that waits
// for the caller's.
void prefetch_session_substrate_refs_in_share(const db::Project& project, std::string_view session_id,
                                              std::string_view label,
                                              const Result<environment::ForgeTokenLookup>& tokens,
                                              std::stop_token stop);

// While one lives on a thread, the substrate refs count as fetched there for
// its one session: a launch whose fetch origin answered holds one for the
// session it made from there, so that the metadata it records for that
// session builds on that fetch instead of asking origin again. It is kept to
// that session: another session of the project may have been changed on
// another device since, and a rewrite of its metadata must fetch first.
// Scopes nest (one per session).
class SubstrateRefsFetchedScope {
 public:
  explicit SubstrateRefsFetchedScope(std::string session_id);
  ~SubstrateRefsFetchedScope();
  SubstrateRefsFetchedScope(const SubstrateRefsFetchedScope&) = delete;
  SubstrateRefsFetchedScope& operator=(const SubstrateRefsFetchedScope&) = delete;

  // Whether one for `session_id` lives on this thread.
  [[nodiscard]] static bool covers(std::string_view session_id);

 private:
  std::string session_id_;
  const SubstrateRefsFetchedScope* outer_;
};

}  // namespace quaverlin::projects
