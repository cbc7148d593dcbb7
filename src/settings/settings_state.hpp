#pragma once
// The settings the application runs with, behind the settings lock. Readers
// copy the record; a change saves the new record first and replaces the one
// in memory only when the save succeeded, all under the write lock, so no
// reader sees settings that are not on disk and two saves never overlap.

#include <functional>
#include <shared_mutex>

#include "error/app_error.hpp"
#include "json/value.hpp"
#include "settings/app_config.hpp"

namespace quaverlin::settings {

class SettingsState {
 public:
  explicit SettingsState(AppConfig initial) : config_(std::move(initial)) {}
  SettingsState(const SettingsState&) = delete;
  SettingsState& operator=(const SettingsState&) = delete;

  // A copy of the current settings (`get_portable_config`).
  [[nodiscard]] AppConfig current() const;

  // Builds the new record with `change` from a copy of the current one,
  // saves it, and on success makes it current and calls `announce` before
  // the lock is released. A failed save changes nothing and is returned.
  Result<void> change(const std::function<void(AppConfig&)>& change,
                      const std::function<void()>& announce = {});

 private:
  mutable std::shared_mutex mutex_;
  AppConfig config_;
};

inline constexpr std::string_view kPortableConfigUpdatedEvent = "settings:portable_config_updated";

// The body of `update_portable_config`: `config` is the whole settings
// record as the front end sends it. A record without its `web_remote`
// section keeps the stored one: clients that never see the section (the web
// remote strips it from what it serves) would otherwise switch the web
// remote off and erase its credentials. `announce` emits
// "settings:portable_config_updated".
Result<void> update_portable_config(SettingsState& settings, const json::Value& config,
                                    const std::function<void()>& announce);

}  // namespace quaverlin::settings
