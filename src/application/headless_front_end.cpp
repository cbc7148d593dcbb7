#include "application/headless_front_end.hpp"

#include <fmt/format.h>

#include "ids/random_ids.hpp"
#include "logging/logger.hpp"
#include "settings/config_file.hpp"
#include "settings/settings_state.hpp"
#include "web_remote/remote_commands.hpp"

namespace quaverlin::application {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::web_remote::server"); }

std::string loopback_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/", port); }

// The settings' own web remote, switched on by the user.
HeadlessAccess start_from_settings(app::AppState& state, const settings::WebRemoteConfig& config) {
  HeadlessAccess access;
  web_remote::start_web_remote_if_enabled(state);
  const auto status = web_remote::web_remote_status(state);
  if (!status.running || !status.port) {
    access.failure = config.username.empty() || config.password.empty()
                         ? "the settings switch it on without a user name and password"
                         : "it did not start (the log says why)";
    return access;
  }
  access.url = loopback_url(*status.port);
  access.other_machines = status.tls;
  access.username = config.username;
  return access;
}

// Keeps drawn credentials in the settings file. Not over a settings file
// that does not read (the program runs on the defaults until it is mended
// and must not overwrite it), nor over a sealed password that no longer
// opens (a key file that comes back opens it again).
bool keep_credentials(app::AppState& state, const settings::WebRemoteConfig& config) {
  if (!config.unopened_sealed_password.empty()) return false;
  if (auto on_disk = settings::load_app_config(); !on_disk) return false;
  auto kept = state.settings()->change([&](settings::AppConfig& next) {
    next.web_remote.username = config.username;
    next.web_remote.password = config.password;
  });
  if (!kept) {
    log()->warn("Failed to keep the web remote's credentials in the settings: {}", kept.error().display());
    return false;
  }
  return true;
}

// The user name and password of a first run: 8 and 16 random letters and digits.
settings::WebRemoteConfig draw_web_remote_credentials(settings::WebRemoteConfig config) {
  if (config.username.empty()) config.username = ids::random_string(ids::kAlnumLowerAlphabet, 8);
  if (config.password.empty()) config.password = ids::random_string(ids::kBase62Alphabet, 16);
  return config;
}

}  // namespace

void start_headless_front_end(app::AppState& state, const HeadlessAccessAnnounce& announce) {
  auto config = state.settings()->current().web_remote;
  HeadlessAccess access;
  if (config.enabled) {
    access = start_from_settings(state, config);
  } else {
    const bool first_run = config.username.empty() || config.password.empty();
    const bool drawn_password = config.password.empty();
    if (first_run) config = draw_web_remote_credentials(std::move(config));
    access.username = config.username;
    auto port = web_remote::start_web_remote_on_loopback(state, config.port, {config.username, config.password});
    if (port) {
      access.url = loopback_url(*port);
      // Kept once they serve: a run that could not start draws new ones next time.
      if (first_run) access.this_run_only = !keep_credentials(state, config);
      if (drawn_password) access.new_password = config.password;
    } else {
      log()->warn("Failed to start the web remote on loopback: {}", port.error().display());
      access.failure = port.error().display();
    }
  }
  if (announce) announce(access);
}

}  // namespace quaverlin::application
