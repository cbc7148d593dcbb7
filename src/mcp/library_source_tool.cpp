#include "mcp/library_source_tool.hpp"

#include <algorithm>
#include <optional>

#include "json/write.hpp"
#include "library_sources/cache.hpp"
#include "library_sources/fetch.hpp"
#include "mcp/session_context.hpp"
#include "mcp/tool_params.hpp"

namespace quaverlin::mcp {

std::filesystem::path library_project_root(app::AppState& state, std::string_view directory) {
  auto db = state.db().try_get();
  if (!db) return std::filesystem::path(directory);
  // Matched as the agent's other folders are: resolved, component by
  // component, the innermost project winning.
  std::string slashed(directory);
  std::ranges::replace(slashed, '\\', '/');
  const auto resolved = resolve_directory(slashed);
  if (!resolved) return std::filesystem::path(directory);
  const auto project = innermost_project_holding(*db->pool, *resolved);
  if (!project) return std::filesystem::path(directory);
  const auto folder = project_path(state, *project);
  if (!folder) return std::filesystem::path(directory);
  return *folder;
}

namespace {

// Where the manifests are read: for a session's agent, the folder its
// session's tools work on that holds `directory`, and none for a folder
// outside its session (a session token reaches only its own project); for
// the installation's own token, the project folder holding it.
std::optional<std::filesystem::path> manifest_root(const ToolCall& call, std::string_view directory) {
  if (!call.caller_session) return library_project_root(call.state, directory);
  auto session = call.resolve_session(directory);
  if (!session) return std::nullopt;
  return std::move(session->directory);
}

}  // namespace

JsonRpcResponse get_library_source(const ToolCall& call) {
  auto params = read_tool_params<GetLibrarySourceParams>(call, "Missing parameters");
  if (!params) return params.error();
  const auto data_dir = call.state.data_dir();
  if (data_dir.empty()) return call.error(kInternalError, "Data directory not initialized");
  const auto root = manifest_root(call, params->directory);
  if (!root) return unmanaged_directory_error(call, params->directory);
  auto fetched = library_sources::fetch_library_source(data_dir, *root, params->library, params->version,
                                                       library_sources::RegistryEndpoints::from_environment(),
                                                       call.state.runtime().stop_token());
  if (!fetched) return call.failure("Failed to fetch library source: " + fetched.error());
  if (fetched->fresh) {
    call.state.runtime().spawn_detached("library source cache eviction", [cache = data_dir / "library-sources"] {
      library_sources::evict_cache(cache);
    });
  }
  json::Object answer;
  answer.insert_or_assign("path", fetched->checkout.string());
  answer.insert_or_assign("library", params->library);
  answer.insert_or_assign("version", params->version);
  return call.text(json::to_string(json::Value(std::move(answer))));
}

}  // namespace quaverlin::mcp
