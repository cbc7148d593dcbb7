#pragma once
// The sync backend's client: one websocket to a deployment's sync endpoint
// ("https://host" gives "wss://host/api/<version>/sync"), speaking the
// backend's sync protocol: Connect, then mutations and queries by request id,
// answered by MutationResponse and by Transitions of the query set.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "convex_client/server_messages.hpp"
#include "json/value.hpp"
#include "secure_websocket/secure_websocket.hpp"

namespace boost::asio {
class io_context;
}

namespace quaverlin::convex_client {

// The identifier this client gives itself, with the protocol version it speaks.
inline constexpr std::string_view kClientVersion = "1.48.0";

// "https://host[:port]" as the sync endpoint's address; an error for any
// other form.
std::expected<std::string, std::string> sync_url_for(std::string_view deployment_url);

// How long the link may go quiet. A message the backend has not taken
// within `write` ends the connection; after half of `idle` without a word
// from the backend it is pinged, and after the whole of it without one (not
// even the pong) the link is taken for lost. Either way the connection has
// ended (see ConvexClient::ended), so a laptop that slept or a network that
// changed is not reported as connected.
struct ConnectionLimits {
  std::chrono::milliseconds write{std::chrono::seconds(30)};
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
};

class ConvexClient {
 public:
  static constexpr std::chrono::seconds kAnswerLimit{30};

  // Opens the websocket and announces the session; the client's error text on failure.
  static std::expected<std::unique_ptr<ConvexClient>, std::string> connect(boost::asio::io_context& io,
                                                                          std::string_view deployment_url,
                                                                          ConnectionLimits limits = {});
  ConvexClient(const ConvexClient&) = delete;
  ConvexClient& operator=(const ConvexClient&) = delete;
  // Closes the websocket and joins the reader.
  ~ConvexClient();

  // Presents the user's credential; the functions called afterwards run as
  // that user. Waits until the backend has taken it; the error text otherwise
  // (also the backend's refusal of it). A credential the backend refused, or
  // that expired, leaves the connection open for the next one.
  std::expected<void, std::string> authenticate(std::string_view token);

  // Why the connection ended (the backend's fatal error, or the websocket
  // closed or lost); nothing while it is open. An ended connection fails
  // every call.
  [[nodiscard]] std::optional<std::string> ended() const;

  // `args` is the function's argument object. A call still waiting when the
  // backend reports that a function ran with credentials it no longer takes
  // ends as a function error with the backend's text.
  FunctionOutcome mutation(std::string_view name, json::Object args);
  FunctionOutcome query(std::string_view name, json::Object args);

  struct Shared;

 private:
  ConvexClient(secure_websocket::SecureWebSocketPtr socket, std::shared_ptr<Shared> shared);
  FunctionOutcome await(std::uint64_t id);

  secure_websocket::SecureWebSocketPtr socket_;
  std::shared_ptr<Shared> shared_;
  // Query-set changes go out in the order of their versions.
  std::mutex query_set_mutex_;
  std::jthread reader_;
};

}  // namespace quaverlin::convex_client
