#include "web_remote/remote_commands.hpp"

#include <utility>

#include "app/startup_gate.hpp"
#include "commands/command_row.hpp"
#include "commands/settings_commands.hpp"
#include "logging/logger.hpp"
#include "settings/settings_state.hpp"
#include "web_remote/server.hpp"
#include "web_remote/tls_identity.hpp"

namespace quaverlin::web_remote {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::web_remote::server"); }

// Replaces the running server, if any, with one started from `options`.
Result<std::shared_ptr<WebRemoteServer>> replace_server(app::AppState& state, WebRemoteOptions options) {
  options.commands = state.command_table();
  options.startup_wait = app::kStartupReadyTimeout;
  return state.web_remote_server().with(
      [&](std::shared_ptr<app::RunningServer>& slot) -> Result<std::shared_ptr<WebRemoteServer>> {
        if (slot) {
          slot->stop();
          slot.reset();
        }
        auto server = WebRemoteServer::start(state, std::move(options));
        if (!server) return fail(server.error());
        slot = *server;
        return *server;
      });
}

Result<void> start_with(app::AppState& state, const settings::WebRemoteConfig& config) {
  if (config.username.empty() || config.password.empty()) {
    return fail(AppError::config("Web remote username and password must be set before starting"));
  }
  WebRemoteOptions options;
  // Other machines speak TLS with a certificate of the program's own
  // authority, for every name the host check admits; plain HTTP is left to
  // this machine.
  auto tls = make_web_remote_tls(state.data_dir(), config.allowed_hosts);
  if (!tls) return fail(tls.error());
  options.tls = std::move(tls->context);
  options.ca_fingerprint = std::move(tls->ca_fingerprint);
  options.uncovered_names = std::move(tls->uncovered_names);
  options.port = config.port;
  options.credentials = WebRemoteCredentials{config.username, config.password};
  options.allowed_hosts = config.allowed_hosts;
  auto server = replace_server(state, std::move(options));
  if (!server) return fail(server.error());
  return {};
}

// Whether the running server is the headless program's own one on 127.0.0.1
// (start_web_remote_on_loopback): the only server without TLS.
bool serves_loopback_only(app::AppState& state) {
  const auto status = web_remote_status(state);
  return status.running && !status.tls;
}

void stop_server(app::AppState& state) {
  state.web_remote_server().with([](std::shared_ptr<app::RunningServer>& slot) {
    if (slot) slot->stop();
    slot.reset();
  });
}

// Under the lock of what the slot followed: brings the server in line with
// the settings' web remote section when it is not the one the slot last
// followed. Why the server does not follow it is kept for the next save to
// say.
void follow_section(app::AppState& state, app::AppState::WebRemoteFollowed& followed) {
  const auto config = state.settings()->current().web_remote;
  if (followed.section == config) return;
  followed.section = config;
  followed.untold.reset();
  if (serves_loopback_only(state)) {
    // The headless program's only front end, with the credentials it was
    // started with: replacing or stopping it would lock its user out.
    log()->info("Web remote settings changed; the server on 127.0.0.1 keeps running until the program restarts");
    followed.untold =
        "The settings are saved, but the web remote serving this machine on 127.0.0.1 keeps running as it is "
        "until the program restarts";
    return;
  }
  const bool was_running = state.web_remote_server().running();
  stop_server(state);
  if (!config.enabled) {
    if (was_running) log()->info("Web remote server stopped: the settings switch it off");
    return;
  }
  if (auto started = start_with(state, config); !started) {
    log()->warn("Failed to restart web remote server with the saved settings: {}", started.error().display());
    followed.untold = "The settings are saved, but the web remote could not start: " + started.error().text();
    return;
  }
  log()->info("Web remote server restarted on port {} with the saved settings", config.port);
}

// The server, started or stopped from the desktop or at start-up, follows
// the settings' section as it is now: only a later change of it moves it.
void note_followed(app::AppState::WebRemoteFollowed& followed, settings::WebRemoteConfig section) {
  followed.section = std::move(section);
  followed.untold.reset();
}

}  // namespace

void follow_web_remote_section(app::AppState& state) {
  state.with_web_remote_followed(
      [&](app::AppState::WebRemoteFollowed& followed) { follow_section(state, followed); });
}

std::optional<std::string> apply_web_remote_section(app::AppState& state) {
  return state.with_web_remote_followed([&](app::AppState::WebRemoteFollowed& followed) {
    follow_section(state, followed);
    return std::exchange(followed.untold, std::nullopt);
  });
}

Result<void> start_web_remote(app::AppState& state) {
  return state.with_web_remote_followed([&](app::AppState::WebRemoteFollowed& followed) {
    const auto config = state.settings()->current().web_remote;
    note_followed(followed, config);
    return start_with(state, config);
  });
}

Result<std::uint16_t> start_web_remote_on_loopback(app::AppState& state, std::uint16_t port,
                                                  const WebRemoteCredentials& credentials) {
  WebRemoteOptions options;
  options.bind_address = "127.0.0.1";
  options.port = port;
  options.credentials = credentials;
  auto server = replace_server(state, options);
  if (!server && port != 0 && server.error().text().starts_with("Failed to bind")) {
    // The port is taken (another program, another instance on another data
    // folder): any free one serves this machine as well.
    log()->info("Web remote port {} is taken; serving on any free port", port);
    options.port = 0;
    server = replace_server(state, std::move(options));
  }
  if (!server) return fail(server.error());
  log()->info("Web remote server started on 127.0.0.1 port {}", (*server)->port());
  return (*server)->port();
}

void stop_web_remote(app::AppState& state) {
  state.with_web_remote_followed([&](app::AppState::WebRemoteFollowed& followed) {
    note_followed(followed, state.settings()->current().web_remote);
    stop_server(state);
  });
}

void start_web_remote_if_enabled(app::AppState& state) {
  // From here on every change of the settings, whoever makes it (a hand
  // edit read again included), is followed.
  state.settings()->set_follower([&state] { follow_web_remote_section(state); });
  state.with_web_remote_followed([&](app::AppState::WebRemoteFollowed& followed) {
    const auto config = state.settings()->current().web_remote;
    note_followed(followed, config);
    if (!config.enabled || config.username.empty() || config.password.empty()) return;
    if (state.web_remote_server().running()) return;
    if (auto started = start_with(state, config); !started) {
      log()->warn("Failed to auto-start web remote server: {}", started.error().display());
      return;
    }
    log()->info("Web remote server auto-started on port {}", config.port);
  });
}

WebRemoteStatus web_remote_status(app::AppState& state) {
  return state.web_remote_server().with([](std::shared_ptr<app::RunningServer>& slot) {
    WebRemoteStatus status;
    auto server = std::dynamic_pointer_cast<WebRemoteServer>(slot);
    if (!server) return status;
    status.running = true;
    status.port = server->port();
    status.tls = server->tls();
    if (server->tls()) {
      status.ca_fingerprint = server->ca_fingerprint();
      status.uncovered_names = server->uncovered_names();
    }
    return status;
  });
}

void register_web_remote_commands(commands::CommandTable& table) {
  table.add(commands::command("get_web_remote_status", [](app::AppState& s) { return web_remote_status(s); }));
  table.add(commands::desktop_command("start_web_remote", [](app::AppState& s) { return start_web_remote(s); }));
  table.add(commands::desktop_command("stop_web_remote", [](app::AppState& s) { stop_web_remote(s); }));
  // Every save of the settings, whoever makes it, brings the server in line.
  auto save = commands::update_portable_config_row(&apply_web_remote_section);
  if (table.find(save.name) != nullptr) {
    table.replace(std::move(save));
  } else {
    table.add(std::move(save));
  }
  // Without a window there is no tray: the tray rows read their parameters
  // and change nothing. The desktop program replaces them with its own.
  using commands::arg;
  table.add(commands::command("update_tray_state", [](app::AppState&, const std::string&) {}, arg<std::string>("state")));
  table.add(commands::command("set_tray_style", [](app::AppState&, const std::string&) {}, arg<std::string>("style")));
  table.add(commands::command("set_tray_enabled", [](app::AppState&, bool) {}, arg<bool>("enabled")));
}

}  // namespace quaverlin::web_remote
