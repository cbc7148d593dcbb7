#include "migration/delta_reader.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "migration/skipped_names.hpp"
#include "workspace_delta/apply_delta.hpp"
#include "workspace_delta/delta_format.hpp"
#include "workspace_delta/scratch_paths.hpp"

namespace quaverlin::migration {

DeltaReader workspace_delta_reader() {
  return [](std::string_view bytes) -> Result<ParsedDelta> {
    auto delta = workspace_delta::parse_workspace_delta(bytes);
    if (!delta) return fail(delta.error());
    // An operation under git's folder or the program's names nothing a
    // migrated checkpoint holds: it is neither applied nor staged.
    std::erase_if(delta->operations, [](const workspace_delta::FileOperation& operation) {
      auto parts = workspace_delta::split_delta_path(operation.path());
      return parts && std::ranges::any_of(*parts, [](const std::string& part) { return is_skipped_name(part); });
    });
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
