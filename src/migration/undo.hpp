#pragma once
// The `undo` subcommand: takes back each session the migration made (the
// worktree it made removed, its legacy rows put back from the undo log, the
// session marked pending again), then deletes its refs in the bare
// repositories (with --push on origin too). A session that cannot be taken
// back keeps its refs.

#include <filesystem>

#include "db/pool.hpp"
#include "error/app_error.hpp"
#include "migration/args.hpp"
#include "migration/console.hpp"
#include "migration/state.hpp"

namespace quaverlin::migration {

// `data_dir` holds the legacy workspace folders that a migrated worktree is
// compared with before it is removed.
Result<void> run_undo(const db::Pool& pool, MigrationState& state, const MigrateArgs& args,
                      const std::filesystem::path& home, const std::filesystem::path& data_dir, Console console);

Result<std::filesystem::path> resolve_project_bare_repo(const db::Pool& pool, const std::string& project_id,
                                                        const std::filesystem::path& home);

}  // namespace quaverlin::migration
