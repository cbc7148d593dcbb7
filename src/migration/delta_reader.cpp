#include "migration/delta_reader.hpp"

#include <memory>

#include "workspace_delta/apply_delta.hpp"
#include "workspace_delta/delta_format.hpp"

namespace quaverlin::migration {

DeltaReader workspace_delta_reader() {
  return [](std::string_view bytes) -> Result<ParsedDelta> {
    auto delta = workspace_delta::parse_workspace_delta(bytes);
    if (!delta) return fail(delta.error());
    auto shared = std::make_shared<const workspace_delta::WorkspaceDelta>(std::move(*delta));
    ParsedDelta parsed;
    parsed.paths.reserve(shared->operations.size());
    for (const auto& operation : shared->operations) parsed.paths.push_back(operation.path());
    parsed.apply = [shared](const std::filesystem::path& root) { return workspace_delta::apply_delta(root, *shared); };
    return parsed;
  };
}

}  // namespace quaverlin::migration
