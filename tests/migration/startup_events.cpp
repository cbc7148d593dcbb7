/*
 * Feeds a run's captured output line by line to the application's own event reader, so a line that
 * is no event is passed over; a second finish for one session replaces the first payload.
 */
#include "startup_events.hpp"

#include <sstream>

namespace quaverlin::migration::testing {

std::map<std::string, json::Value> finished_sessions(const ToolRun& run, startup_migration::FailureTally& tally) {
  std::map<std::string, json::Value> finished;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    auto event = startup_migration::read_migration_event_line(line);
    if (!event) continue;
    startup_migration::tally_migration_failure(tally, *event);
    if (event->event == "session_finished") {
      finished.insert_or_assign(event->payload.find("sessionId")->as_string(), event->payload);
    }
  }
  return finished;
}

}  // namespace quaverlin::migration::testing
