#pragma once
// The migration state file, `.migration-state.json`: one entry per legacy
// session the migration tool has classified, with how far its conversion
// got. The tool and the application both read and rewrite it, so its
// records are declared here once for both.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace quaverlin::migration_state {

inline constexpr std::string_view kStateFileName = ".migration-state.json";
inline constexpr std::uint32_t kStateVersion = 1;

struct SessionState {
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  std::optional<std::string> branch_name;
  std::string shape;
  // A set: held without duplicates, in ascending byte order.
  std::vector<std::string> flags;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> migrated_at;
};

constexpr auto describe(records::tag<SessionState>) {
  using R = SessionState;
  return records::record<R>(
      "SessionState", records::field("project_id", &R::project_id), records::field("title", &R::title),
      records::field("branch_name", &R::branch_name), records::field("shape", &R::shape),
      records::field("flags", &R::flags).defaulted(), records::field("status", &R::status),
      records::field("error", &R::error), records::field("migrated_at", &R::migrated_at));
}

struct MigrationState {
  std::uint32_t version = kStateVersion;
  std::string started_at;
  std::optional<std::string> last_scan_at;
  // By session id, in ascending byte order.
  std::map<std::string, SessionState> sessions;
};

constexpr auto describe(records::tag<MigrationState>) {
  using R = MigrationState;
  return records::record<R>("MigrationState", records::field("version", &R::version),
                            records::field("started_at", &R::started_at),
                            records::field("last_scan_at", &R::last_scan_at),
                            records::field("sessions", &R::sessions).defaulted());
}

// Sorts the flags and drops repeats.
void normalise_flags(std::vector<std::string>& flags);

}  // namespace quaverlin::migration_state
