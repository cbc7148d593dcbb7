#include "session_registry/review_sessions.hpp"

#include "environment/repository.hpp"
#include "substrate/refs.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::session_registry {

bool is_review_only_session(const std::filesystem::path& bare, std::string_view sid) {
  auto repo = environment::open_repository(bare);
  if (!repo) return false;
  return environment::resolve_ref_oid(repo->get(), substrate::worktree::review_ref_name(sid)) &&
         !environment::resolve_ref_oid(repo->get(), substrate::meta_ref_name(sid));
}

}  // namespace quaverlin::session_registry
