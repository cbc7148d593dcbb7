#pragma once
// A mirror-only session's checkpoint history as the sync backend keeps it:
// its nodes, and each node's workspace delta, downloaded from the URL the
// backend hands out and decrypted with the session's content cipher.

#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "migration/hydration.hpp"
#include "migration/legacy_crypto.hpp"
#include "migration/migration_env.hpp"

namespace quaverlin::migration {

struct ConvexNode {
  std::string id;
  std::string kind = "manual_restore_point";
  std::string created_at;  // RFC 3339; empty when the backend gave no time
  std::optional<std::string> parent_node_id;
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::optional<std::string> artifact_manifest_id;
  std::optional<std::string> base_commit_oid;
  std::optional<std::string> created_by;
  std::optional<std::string> created_by_display_name;
};

// `_creationTime` (milliseconds since the epoch, a float) as RFC 3339 text.
std::string node_creation_time(double milliseconds);

Result<std::vector<ConvexNode>> list_convex_nodes(const HydrationContext& context, const std::string& session_id);

Result<std::optional<ParsedDelta>> fetch_node_workspace_delta(const HydrationContext& context,
                                                              const SessionContentCipher& cipher,
                                                              const std::string& session_id, const ConvexNode& node,
                                                              const DeltaReader& read_delta);

}  // namespace quaverlin::migration
