#include "settings/settings_state.hpp"

#include <mutex>

#include "settings/config_file.hpp"

namespace quaverlin::settings {

namespace {

// The position of `web_remote` in the array form of the record.
constexpr std::size_t kWebRemotePosition = 8;

bool carries_web_remote(const json::Value& config) {
  if (config.is_object()) return config.as_object().contains("web_remote");
  if (config.is_array()) return config.as_array().size() > kWebRemotePosition;
  return false;
}

}  // namespace

AppConfig SettingsState::current() const {
  std::shared_lock lock(mutex_);
  return config_;
}

Result<void> SettingsState::change(const std::function<void(AppConfig&)>& change,
                                   const std::function<void()>& announce) {
  std::unique_lock lock(mutex_);
  AppConfig next = config_;
  change(next);
  if (auto saved = save_app_config(next); !saved) return saved;
  config_ = std::move(next);
  if (announce) announce();
  return {};
}

Result<void> update_portable_config(SettingsState& settings, const json::Value& config,
                                    const std::function<void()>& announce) {
  auto received = records::from_value<AppConfig>(config);
  if (!received) {
    return fail(AppError::serialization(received.error().to_string()));
  }
  const bool keep_stored_web_remote = !carries_web_remote(config);
  return settings.change(
      [&](AppConfig& next) {
        WebRemoteConfig stored = std::move(next.web_remote);
        next = std::move(*received);
        if (keep_stored_web_remote) next.web_remote = std::move(stored);
      },
      announce);
}

}  // namespace quaverlin::settings
