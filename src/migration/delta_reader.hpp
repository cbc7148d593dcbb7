#pragma once
// The workspace-delta reader of the migration: the legacy document parsed,
// the paths its operations name, and its application under a folder. Its
// operations on a path with a ".git" or ".zorv" part are dropped.

#include "migration/migration_env.hpp"

namespace quaverlin::migration {

DeltaReader workspace_delta_reader();

}  // namespace quaverlin::migration
