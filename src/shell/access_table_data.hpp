#pragma once
// The permission manifests and the resolved access table as the build
// generates them from permissions.toml (generate_access_table.py writes the
// definitions). Everything here is constant data of the program.

#include <cstdint>
#include <span>
#include <string_view>

namespace quaverlin::shell::generated {

struct PermissionData {
  std::string_view identifier;
  std::span<const std::string_view> allowed;
  std::span<const std::string_view> denied;
  // The allowed scope values as compact JSON text; empty when there are none.
  std::string_view allowed_scope_json;
};

struct ManifestData {
  std::string_view key;
  // The default group's members, in the manifest's own order.
  std::span<const std::string_view> default_members;
  // Ordered by identifier, byte by byte.
  std::span<const PermissionData> permissions;
};

// One grant: the grants of one command key are consecutive, keys in byte order.
struct GrantData {
  std::string_view command_key;
  std::string_view window_pattern;
  std::uint64_t scope_id;  // 0: none
};

struct ScopeData {
  std::uint64_t id;
  std::string_view allowed_json;
  std::string_view denied_json;
};

struct GlobalScopeData {
  std::string_view manifest_key;
  std::string_view allowed_json;
  std::string_view denied_json;
};

std::span<const ManifestData> manifests();
std::span<const GrantData> allowed_grants();
std::span<const GrantData> denied_grants();
std::span<const ScopeData> scopes();
std::span<const GlobalScopeData> global_scopes();

}  // namespace quaverlin::shell::generated
