#include "migration/delta_reader.hpp"

#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "workspace_delta/apply_delta.hpp"
#include "workspace_delta/delta_format.hpp"
#include "workspace_delta/scratch_paths.hpp"

namespace quaverlin::migration {

DeltaReader workspace_delta_reader() {
  return [](std::string_view bytes) -> Result<ParsedDelta> {
    auto delta = workspace_delta::parse_workspace_delta(bytes);
    if (!delta) return fail(delta.error());
    auto shared = std::make_shared<const workspace_delta::WorkspaceDelta>(std::move(*delta));
    // The paths as the apply step places them ("./a//b" is "a/b"), so that
    // seeding and the tree update name the entries it writes. A path it
    // refuses names none: the apply fails on it.
    ParsedDelta parsed;
    parsed.paths.reserve(shared->operations.size());
    for (const auto& operation : shared->operations) {
      if (auto parts = workspace_delta::split_delta_path(operation.path())) {
        parsed.paths.push_back(fmt::format("{}", fmt::join(*parts, "/")));
      }
    }
    parsed.apply = [shared](const std::filesystem::path& root) { return workspace_delta::apply_delta(root, *shared); };
    return parsed;
  };
}

}  // namespace quaverlin::migration
