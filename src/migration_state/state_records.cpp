#include "migration_state/state_records.hpp"

#include <algorithm>

namespace quaverlin::migration_state {

void normalise_flags(std::vector<std::string>& flags) {
  std::sort(flags.begin(), flags.end());
  flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
}

}  // namespace quaverlin::migration_state
