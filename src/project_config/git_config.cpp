/*
 * Turns the optional forge type into JSON and back for the `forge_type` field of the git section,
 * and supplies the starting branch profiles.
 */
#include "project_config/git_config.hpp"

#include <array>
#include <string_view>

#include "records/messages.hpp"

namespace quaverlin::project_config {

records::Status read_project_forge_type(records::Decoder& d, std::optional<config_records::ForgeType>& out) {
  auto null = d.consume_null();
  if (!null) return std::unexpected(std::move(null.error()));
  // An explicit null clears whatever `out` held, while a failed read returns before `out` is
  // touched.
  if (*null) {
    out.reset();
    return {};
  }
  std::string name;
  if (auto read = d.read_string(name); !read) return read;
  auto type = config_records::parse_forge_type(name);
  if (!type) {
    // These names only word the error; parse_forge_type decides what is accepted, so a new forge
    // type has to be added in both places.
    static constexpr std::array<std::string_view, 3> kNames = {"github", "gitlab", "bitbucket"};
    return std::unexpected(d.fail(records::unknown_variant(name, kNames)));
  }
  out = *type;
  return {};
}

json::Value write_project_forge_type(const std::optional<config_records::ForgeType>& type) {
  if (!type) return nullptr;
  return config_records::format_forge_type(*type);
}

// The keys are profile ids, and "feature" has to stay among them because BranchStrategySet names
// it as its default. No profile sets `base_ref`, as none uses the explicit base.
std::map<std::string, BranchStrategy> default_branch_strategy_profiles() {
  return {
      {"bugfix", {"Bug Fix", "fix/", BranchStrategyBase::development, std::nullopt}},
      {"feature", {"Feature", "feature/", BranchStrategyBase::development, std::nullopt}},
      {"hotfix", {"Hotfix", "hotfix/", BranchStrategyBase::production, std::nullopt}},
  };
}

}  // namespace quaverlin::project_config
