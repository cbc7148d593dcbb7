#pragma once
// One progress event of the migration tool, as the application re-emits it
// under "startup-migration:event": exactly what the tool wrote.

#include <string>

#include "json/value.hpp"
#include "records/record.hpp"

namespace quaverlin::startup_migration {

struct StartupMigrationEvent {
  std::string event;      // the event's name as the tool gave it
  std::string timestamp;  // as the tool gave it; never interpreted
  json::Value payload;    // as the tool gave it

  friend bool operator==(const StartupMigrationEvent&, const StartupMigrationEvent&) = default;
};

constexpr auto describe(records::tag<StartupMigrationEvent>) {
  using R = StartupMigrationEvent;
  return records::record<R>("StartupMigrationEvent", records::field("event", &R::event),
                            records::field("timestamp", &R::timestamp), records::field("payload", &R::payload));
}

// Compact JSON text with the keys event, timestamp, payload in that order.
std::string write_startup_migration_event(const StartupMigrationEvent& event);

}  // namespace quaverlin::startup_migration
