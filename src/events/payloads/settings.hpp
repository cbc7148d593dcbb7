#pragma once
// Payloads of the settings events. "settings:portable_config_updated"
// carries no payload.

#include <string>

#include "records/record.hpp"

namespace quaverlin::events::payloads {

// "settings:app_setting_changed": a pair was stored in the database's
// key-value table of application settings.
struct AppSettingChangedPayload {
  std::string key;
  std::string value;
};
constexpr auto describe(records::tag<AppSettingChangedPayload>) {
  using R = AppSettingChangedPayload;
  return records::record<R>("AppSettingChangedPayload", records::field("key", &R::key),
                            records::field("value", &R::value));
}

}  // namespace quaverlin::events::payloads
