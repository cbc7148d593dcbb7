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

namespace quaverlin::migration {

inline constexpr std::size_t kMaxManifestBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxArtifactBytes = std::size_t{512} << 20;

// `stored` (relative to the data folder, or absolute) resolved with its
// links; fails when it lies outside the data folder.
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

}  // namespace quaverlin::migration
