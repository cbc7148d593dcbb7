#pragma once
// The program's answer to whether git may run a repository's own code: only
// for the repository of a project whose code consent is granted now. A
// repository no project owns, or owned by any project whose consent is not
// granted, runs without it.

#include <memory>

#include "db/handle.hpp"
#include "environment/git_code_policy.hpp"

namespace quaverlin::session_registry {

environment::RepositoryCodeCheck project_repository_code_check(std::shared_ptr<db::DbSlot> db);

}  // namespace quaverlin::session_registry
