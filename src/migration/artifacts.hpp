#pragma once
// A legacy checkpoint's manifest and its workspace-delta artifact. Stored
// paths are resolved below the data folder and refused when they lead
// outside it; files are read with size limits.

#include <filesystem>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "json/value.hpp"
#include "db/pool.hpp"
#include "migration/hydration.hpp"
#include "migration/migration_env.hpp"
#include "migration/session_migration.hpp"

namespace quaverlin::migration {

inline constexpr std::size_t kMaxManifestBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxArtifactBytes = std::size_t{512} << 20;

// `stored` (relative to the data folder, or absolute, spelled through the
// data folder as given or as resolved) resolved with its links; fails when
// it lies outside the data folder.
Result<std::filesystem::path> resolve_stored_path(const std::filesystem::path& data_dir, const std::string& stored);

// The manifest as JSON; "read manifest {}: {}" when it cannot be read.
Result<json::Value> read_checkpoint_manifest(const MigrationEnv& env, const std::string& manifest_path);

// The workspace delta the manifest names; nothing when it names none.
// An artifact that is no plain delta is taken for one encrypted under the
// session's content key, which the hydration slot provides (set up on first
// need); a device without the key fails with the NoWrappedKey error.
Result<std::optional<ParsedDelta>> load_checkpoint_workspace_delta(const MigrationEnv& env,
                                                                   const json::Value& manifest, HydrationSlot& slot,
                                                                   const db::Pool& pool,
                                                                   const std::string& session_id,
                                                                   const std::optional<std::string>& convex_url);

// The sync backend's set-up failing for `purpose`: a backend out of reach
// (its connection or sign-in failed) stays environmental; anything else (no
// sign-in, no device key on this device) is no matter of the network.
AppError hydration_init_failure(std::string_view purpose, const AppError& cause);

// Whether `error` says the sync backend could not be reached.
bool is_backend_out_of_reach(const AppError& error);

// The outcome of a session whose content is on the sync backend while it
// cannot be reached: status "waiting", taken up again by the next run.
SessionMigrationResult waiting_for_backend(const AppError& error);

}  // namespace quaverlin::migration
