#include "migration_state/state_records.hpp"

#include <algorithm>

namespace quaverlin::migration_state {

void normalise_flags(std::vector<std::string>& flags) {
  std::sort(flags.begin(), flags.end());
  flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
}

bool has_flag(const SessionState& entry, std::string_view flag) {
  return std::find(entry.flags.begin(), entry.flags.end(), flag) != entry.flags.end();
}

bool still_waits_for_network(const SessionState& entry) {
  const bool done = entry.status == "migrated" || entry.status == "skipped";
  return done && has_flag(entry, kWaitsForNetworkFlag) && !has_flag(entry, kSkipAcceptedFlag);
}

}  // namespace quaverlin::migration_state
