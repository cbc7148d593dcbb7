#pragma once
// The web remote as the rest of the application sees it: the commands that
// start and stop it (desktop only: a web client can neither start nor stop
// the server it talks through), the start at launch when the settings enable
// it, and the web remote's own rows of the command table. The table it
// serves is the one the application published in its state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"
#include "settings/web_remote.hpp"
#include "web_remote/ws_token.hpp"

namespace quaverlin::web_remote {

// What `get_web_remote_status` answers: whether the server runs, on which
// port, whether other machines reach it over https, the fingerprint of the
// certificate authority a phone must trust for that (SHA-256, as browsers
// show it), and the names and addresses the server answers to that its
// certificate cannot cover (empty when it covers all, or runs without TLS).
struct WebRemoteStatus {
  bool running = false;
  std::optional<std::uint16_t> port;
  bool tls = false;
  std::optional<std::string> ca_fingerprint;
  std::vector<std::string> uncovered_names;
};

constexpr auto describe(records::tag<WebRemoteStatus>) {
  using R = WebRemoteStatus;
  return records::record<R>("WebRemoteStatus", records::field("running", &R::running), records::field("port", &R::port),
                            records::field("tls", &R::tls), records::field("ca_fingerprint", &R::ca_fingerprint),
                            records::field("uncovered_names", &R::uncovered_names));
}

WebRemoteStatus web_remote_status(app::AppState& state);

// The web remote's rows, and `update_portable_config` with the server brought
// in line after each save (put in place of the settings rows' own, which
// must then be registered first).
void register_web_remote_commands(commands::CommandTable& table);

// The body of `start_web_remote`: (re)starts the server with the settings'
// port and credentials. Refuses empty credentials with the config error
// "Web remote username and password must be set before starting"; a bind
// failure leaves no server running. The server it replaces has closed its
// listener before the new one binds, so a restart on the same port works.
// The server then follows the settings' section as it stands: only a later
// change of it moves the server.
Result<void> start_web_remote(app::AppState& state);

// The headless program's own front end while the settings leave the web
// remote off: the server on 127.0.0.1 only, over plain HTTP, with
// `credentials`, replacing any running one. When `port` is taken any free
// port is used. Answers the port it listens on.
Result<std::uint16_t> start_web_remote_on_loopback(app::AppState& state, std::uint16_t port,
                                                  const WebRemoteCredentials& credentials);

// The body of `stop_web_remote`: stops the running server, if any. The
// setting `web_remote.enabled` stays as it is, and only a later change of
// the section starts the server again.
void stop_web_remote(app::AppState& state);

// Brings the server in line with the settings' web remote section when it
// is not the one the server last followed (was started, stopped or left
// running for): stops the running server and, when the section enables it,
// starts it again with the section's port, credentials and host names. The
// headless program's loopback server is left running as it is. Why the
// server does not follow the section (it could not start, and none then
// runs; or it is that loopback server) is kept until a save says so.
void follow_web_remote_section(app::AppState& state);

// The same after a save of the settings: answers why the server does not
// follow them, when no save has said so yet.
std::optional<std::string> apply_web_remote_section(app::AppState& state);

// The start-up step: starts the server when `web_remote.enabled` is set, both
// credentials are non-empty and none runs yet. A failure is logged ("Failed to
// auto-start web remote server: <error>") and start-up carries on. From then
// on every change of the settings, whoever makes it, and every read of a
// config.yaml edited by hand, is followed (follow_web_remote_section).
void start_web_remote_if_enabled(app::AppState& state);

}  // namespace quaverlin::web_remote
