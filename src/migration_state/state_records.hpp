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

// A session converted on this device while origin could not be reached:
// its push and the check for a copy made elsewhere wait for a later run.
inline constexpr std::string_view kWaitsForNetworkFlag = "waits-for-network";
// The user accepted skipping the session (the application's mark).
inline constexpr std::string_view kSkipAcceptedFlag = "startup-skip-accepted";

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

bool has_flag(const SessionState& entry, std::string_view flag);

// A session done with ("migrated", or "skipped" as already migrated) whose
// push still waits for the network: a run with the push takes it up again.
// One whose skip the user accepted is left alone.
bool still_waits_for_network(const SessionState& entry);

}  // namespace quaverlin::migration_state
