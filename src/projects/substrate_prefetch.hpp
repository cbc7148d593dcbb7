#pragma once
// Before a session's substrate metadata is rewritten on this device, what
// other devices pushed to origin is brought in first, so that the rewrite
// builds on it instead of diverging from it.

#include <string>
#include <string_view>

#include "db/projects.hpp"
#include "environment/credentials.hpp"
#include "error/app_error.hpp"

namespace quaverlin::projects {

// Fetches the substrate refs of `project`'s repository from its clone URL
// with `tokens` (the project's credentials, or the failure to read them).
// Best effort: nothing happens without a clone URL, and a failure is only
// logged as a warning headed by `label`. Nothing is fetched either while a
// SubstrateRefsFetchedScope for the project lives on the calling thread.
void prefetch_session_substrate_refs(const db::Project& project, std::string_view label,
                                     const Result<environment::ForgeTokenLookup>& tokens);

// While one lives on a thread, the substrate refs of its project count as
// fetched there: a launch that fetches them to look for an existing session
// holds one until it has answered, so that the metadata it then records for
// the session it made builds on that fetch instead of asking origin again.
// Scopes nest (one per project).
class SubstrateRefsFetchedScope {
 public:
  explicit SubstrateRefsFetchedScope(std::string project_id);
  ~SubstrateRefsFetchedScope();
  SubstrateRefsFetchedScope(const SubstrateRefsFetchedScope&) = delete;
  SubstrateRefsFetchedScope& operator=(const SubstrateRefsFetchedScope&) = delete;

  // Whether one for `project_id` lives on this thread.
  [[nodiscard]] static bool covers(std::string_view project_id);

 private:
  std::string project_id_;
  const SubstrateRefsFetchedScope* outer_;
};

}  // namespace quaverlin::projects
