/*
 * Runs the updater away from the main thread, as a background loop that emits an event and as two
 * tasks that answer the front end. The loop's thread owns its configuration and its announcer, and
 * a failed check is logged and reported without ending the loop. The front end's tasks do the
 * network work in the background, then use post_to_main to deliver the reply as JSON text.
 * Installing makes a check of its own, so nothing from an earlier check has to be passed back.
 */
#include "shell/updater_commands.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "analytics/report_app_error.hpp"
#include "app/app_state.hpp"
#include "events/event_emitter.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "shell/main_thread.hpp"
#include "shell/minisign.hpp"
#include "shell/shell.hpp"

namespace quaverlin::shell {
namespace {

auto log() { return logging::logger("quaverlin_lib::updater"); }

constexpr std::chrono::seconds kFirstCheck{15};
constexpr std::chrono::hours kCheckPeriod{3};

std::string json_string(std::string_view text) {
  std::string out;
  json::write_quoted(out, text);
  return out;
}

// Absent notes or date become an explicit null, so "body" and "date" are present in every answer.
json::Value update_value(const UpdateInfo& update) {
  json::Object value;
  value["version"] = json::Value(update.version);
  value["body"] = update.notes ? json::Value(*update.notes) : json::Value(nullptr);
  value["date"] = update.pub_date ? json::Value(*update.pub_date) : json::Value(nullptr);
  return json::Value(std::move(value));
}

}  // namespace

// Only the latest version is remembered: 2.4.0, 2.4.0, 2.5.0 gives true, false, true, and a return
// to 2.4.0 would be announced again.
bool UpdateAnnouncer::should_announce(const std::string& version) {
  if (last_ == version) return false;
  last_ = version;
  return true;
}

// A missing key or an offline network is only logged, while a bad key or a failed check is also
// reported through analytics.
void run_update_check(app::AppState& state, const UpdaterConfig& config, UpdateAnnouncer& announcer) {
  if (config.public_key.empty()) {
    log()->info("Skipping update check: this build has no updater key");
    return;
  }
  if (!state.network_online().load()) {
    log()->info("Skipping update check: network offline");
    return;
  }
  // check_for_update parses the key again; doing it here first gives a bad key its own message,
  // apart from a failed check.
  if (auto key = parse_minisign_public_key(config.public_key); !key) {
    log()->warn("Failed to initialize updater: {}", key.error().text());
    analytics::report_app_error(state, "updater", "Failed to initialize: " + key.error().text());
    return;
  }
  auto update = check_for_update(config);
  if (!update) {
    log()->warn("Update check failed: {}", update.error().text());
    analytics::report_app_error(state, "updater", "Check failed: " + update.error().text());
    return;
  }
  if (!*update) {
    log()->info("App is up to date");
    return;
  }
  const auto& found = **update;
  if (!announcer.should_announce(found.version)) {
    log()->debug("Update v{} already announced, skipping re-emit", found.version);
    return;
  }
  log()->info("Update available: v{}", found.version);
  json::Object payload;
  payload["version"] = json::Value(found.version);
  payload["body"] = found.notes ? json::Value(*found.notes) : json::Value(nullptr);
  state.events().emit_json("update-available", json::to_string(json::Value(std::move(payload))));
}

// The thread holds `state` by reference, so `state` must outlive it.
void start_update_check_loop(app::AppState& state) {
  state.runtime().spawn_detached_thread("update check", [&state](std::stop_token stop) {
    const UpdaterConfig config = program_updater_config();
    UpdateAnnouncer announcer;
    std::mutex mutex;
    // This kind of condition variable can wait on a stop token, so a stop request wakes the thread
    // at once instead of after up to three hours. Nothing notifies it otherwise.
    std::condition_variable_any wake;
    auto wait = [&](auto duration) {
      std::unique_lock lock(mutex);
      return !wake.wait_for(lock, stop, duration, [] { return false; });
    };
    if (!wait(kFirstCheck)) return;
    // A stop requested during either wait is seen here, before another check begins.
    while (!stop.stop_requested()) {
      run_update_check(state, config, announcer);
      if (!wait(kCheckPeriod)) return;
    }
  });
}

Result<void> install_update(const UpdaterConfig& config) {
  auto update = check_for_update(config);
  if (!update) return std::unexpected(update.error());
  // Finding no update is a success for check_for_update but has to be a failure here, since
  // success tells the front end that something was installed.
  if (!*update) return fail(AppError::internal("No newer version is offered any more: nothing was installed"));
  return download_and_install(config, **update);
}

void updater_check_for_front_end(Shell& shell, InvokeReply reply) {
  shell.state.runtime().spawn_detached("updater check", [reply = std::move(reply)] {
    auto update = check_for_update(program_updater_config());
    post_to_main([reply, update = std::move(update)] {
      // The outer result holds failure and the inner optional holds "nothing newer": the first
      // replies with an error string, the second with null, otherwise with the update object.
      if (!update) reply(false, json_string(update.error().text()));
      else if (!*update) reply(true, "null");
      else reply(true, json::to_string(update_value(**update)));
    });
  });
}

void updater_install_for_front_end(Shell& shell, InvokeReply reply) {
  shell.state.runtime().spawn_detached("updater install", [reply = std::move(reply)] {
    auto installed = install_update(program_updater_config());
    post_to_main([reply, installed = std::move(installed)] {
      if (!installed) reply(false, json_string(installed.error().text()));
      else reply(true, "null");
    });
  });
}

}  // namespace quaverlin::shell
