/*
 * Looks a branch up both locally and on origin and picks the current tip by ancestry; a second tip
 * is reported when neither is found to descend from the other.
 */
#include "substrate/base_tip.hpp"

#include <fmt/format.h>

#include "substrate/refs.hpp"

namespace quaverlin::substrate {

std::optional<BaseTips> base_tips(git_repository* repo, std::string_view branch) {
  // "origin/main" and "main" give the same two lookups; a bare "origin/" leaves no name and gives
  // none.
  if (branch.starts_with("origin/")) branch.remove_prefix(7);
  if (branch.empty()) return std::nullopt;
  const auto local = peel_ref_name(repo, fmt::format("refs/heads/{}", branch));
  const auto remote = peel_ref_name(repo, fmt::format("refs/remotes/origin/{}", branch));
  if (!remote) {
    if (!local) return std::nullopt;
    return BaseTips{*local, std::nullopt};
  }
  if (!local || git_oid_equal(&*local, &*remote)) return BaseTips{*remote, std::nullopt};
  // A local branch ahead of origin's holds commits not pushed yet: they stay.
  if (git_graph_descendant_of(repo, &*local, &*remote) == 1) return BaseTips{*local, std::nullopt};
  if (git_graph_descendant_of(repo, &*remote, &*local) == 1) return BaseTips{*remote, std::nullopt};
  return BaseTips{*remote, *local};
}

}  // namespace quaverlin::substrate
