#pragma once
// The web remote's server: HTTP/1.1 on the configured port, the front end's
// files behind Basic credentials, and the websocket on "/ws" through which one
// browser at a time drives the command table and follows the events.
//
// Everything runs on the application's runtime: accepting and serving on the
// io threads (one strand per connection), each command on the blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "error/app_error.hpp"
#include "listener/connection_limits.hpp"
#include "listener/tcp_listener.hpp"
#include "web_remote/allowed_hosts.hpp"
#include "web_remote/login_throttle.hpp"
#include "web_remote/web_assets.hpp"
#include "web_remote/ws_token.hpp"

namespace quaverlin::web_remote {

using listener::ConnectionCaps;
using listener::ConnectionLimits;
using listener::ConnectionSlot;

struct WebRemoteOptions {
  std::uint16_t port = 9800;  // 0 picks a free port (tests)
  // All IPv4 interfaces: the web remote exists to be reached from other
  // machines (over TLS, see `tls`).
  std::string bind_address = "0.0.0.0";
  WebRemoteCredentials credentials;
  std::shared_ptr<const commands::CommandTable> commands;  // the state's published table when empty
  std::shared_ptr<const WebAssets> assets;                 // the built-in front end when empty
  // Names under which clients reach this machine besides its own names and
  // addresses (a DNS name of its own, a tunnel's name).
  std::vector<std::string> allowed_hosts;
  ConnectionCaps caps;
  // How long a connection may stay without signing in: the first HTTP
  // request with the right credentials, the token over the websocket.
  std::chrono::milliseconds sign_in_deadline = std::chrono::seconds(20);
  // How long a new connection may stay silent: a browser sends its request
  // (or its TLS hello) at once.
  std::chrono::milliseconds first_byte_deadline = std::chrono::seconds(3);
  std::chrono::milliseconds token_deadline = std::chrono::seconds(5);
  // How long each answer to an address that failed to sign in too often is
  // held back (LoginThrottle); its credentials are read and counted at once,
  // and the right ones sign the connection in meanwhile. Shorter than
  // `sign_in_deadline`, so that the right password still gets in.
  std::chrono::milliseconds slowed_answer_delay = std::chrono::seconds(5);
  // Set, a command that needs what start-up sets up waits up to this long
  // for start-up to be ready, then fails with start-up's time-out error.
  // The program's server sets it: headless, it serves before the sessions
  // are loaded, while the start-up migration may still run.
  std::optional<std::chrono::milliseconds> startup_wait;
  // TLS for other machines: required when `bind_address` is not loopback
  // (plain HTTP then serves this machine only), and `ca_fingerprint` names
  // the certificate authority its certificate comes from.
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string ca_fingerprint;
  // The names the host check admits that the certificate does not cover
  // (WebRemoteTls::uncovered_names), for the status to show.
  std::vector<std::string> uncovered_names;
  // The failed sign-in throttle's clock (tests move it on); the steady clock when empty.
  std::function<LoginThrottle::Clock::time_point()> clock;
};

// A signed-in websocket client, as the server sees it when another one
// takes its place.
class RemoteClient {
 public:
  virtual ~RemoteClient() = default;
  virtual void displace() = 0;
};

// The state every connection of one running server shares.
struct ServerShared {
  ServerShared(app::AppState& state, WebRemoteOptions& options, std::string ws_token)
      : state(state),
        credentials(std::move(options.credentials)),
        ws_token(std::move(ws_token)),
        commands(std::move(options.commands)),
        assets(std::move(options.assets)),
        throttle(10, std::chrono::seconds(60), 4096, std::move(options.clock)),
        limits(std::make_shared<ConnectionLimits>(options.caps)),
        hosts(std::move(options.allowed_hosts)),
        sign_in_deadline(options.sign_in_deadline),
        first_byte_deadline(options.first_byte_deadline),
        token_deadline(options.token_deadline),
        slowed_answer_delay(options.slowed_answer_delay),
        startup_wait(options.startup_wait),
        tls(std::move(options.tls)),
        ca_fingerprint(std::move(options.ca_fingerprint)),
        uncovered_names(std::move(options.uncovered_names)) {}

  app::AppState& state;
  WebRemoteCredentials credentials;
  std::string ws_token;
  std::shared_ptr<const commands::CommandTable> commands;
  std::shared_ptr<const WebAssets> assets;
  LoginThrottle throttle;
  std::shared_ptr<ConnectionLimits> limits;
  AllowedHosts hosts;
  std::chrono::milliseconds sign_in_deadline;
  std::chrono::milliseconds first_byte_deadline;
  std::chrono::milliseconds token_deadline;
  std::chrono::milliseconds slowed_answer_delay;
  std::optional<std::chrono::milliseconds> startup_wait;
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string ca_fingerprint;
  std::vector<std::string> uncovered_names;

  // The one client that receives the displacement notice when another
  // authenticates.
  std::mutex active_client_mutex;
  std::uint64_t active_client_id = 0;
  std::weak_ptr<RemoteClient> active_client;
  // The page id the active client signed in with ("" when it gave none).
  std::string active_client_page;
};

class WebRemoteServer final : public app::RunningServer, public std::enable_shared_from_this<WebRemoteServer> {
 public:
  // Binds and starts accepting. Refuses credentials with an empty user name
  // or password ("Web remote username and password must be set before
  // starting") and an address beyond loopback without TLS; a bind failure
  // is "Failed to bind web remote server to port <port>: <system text>".
  static Result<std::shared_ptr<WebRemoteServer>> start(app::AppState& state, WebRemoteOptions options);

  ~WebRemoteServer() override;
  // Closes the listener and every connection open, websockets included.
  void stop() override;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // This run's websocket token (what pages receive in window.__WS_TOKEN__).
  [[nodiscard]] const std::string& ws_token() const { return shared_->ws_token; }
  // Connections held now, and how many of them have not signed in.
  [[nodiscard]] std::size_t open_connections() const { return shared_->limits->open(); }
  [[nodiscard]] std::size_t waiting_connections() const { return shared_->limits->waiting(); }
  // Whether other machines reach it over TLS, and the SHA-256 fingerprint of
  // the certificate authority they must trust (empty without TLS).
  [[nodiscard]] bool tls() const { return shared_->tls != nullptr; }
  [[nodiscard]] const std::string& ca_fingerprint() const { return shared_->ca_fingerprint; }
  // The names it answers to that its certificate does not cover.
  [[nodiscard]] const std::vector<std::string>& uncovered_names() const { return shared_->uncovered_names; }

 private:
  WebRemoteServer() = default;
  std::shared_ptr<ServerShared> shared_;
  std::shared_ptr<listener::TcpListener> listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace quaverlin::web_remote
