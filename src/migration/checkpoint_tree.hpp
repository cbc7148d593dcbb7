#pragma once
// The tree of one legacy checkpoint, made from its parent's tree: only the
// paths its workspace delta names are written out (the parent's version of
// each, links as links), the delta is applied to them in a scratch folder,
// and the parent's tree is updated with what the folder then holds. Entries
// the delta does not name keep their object and mode. No path with a ".git"
// or ".zorv" part is ever staged.

#include <string>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"
#include "migration/migration_env.hpp"

namespace quaverlin::migration {

// `what` names the checkpoint in errors ("cp <id>", "WIP checkpoint <id>").
Result<git_oid> tree_with_delta(git_repository* repo, const git_tree* parent, const ParsedDelta& delta,
                                const std::string& what);

}  // namespace quaverlin::migration
