/*
 * Runs calls over one websocket by pairing the calling threads with a single reader thread. A
 * caller takes a number under the shared mutex, sends its message with that mutex released, then
 * sleeps on the condition variable until the reader has stored an outcome or a failure. The
 * Connect message is sent before the client object exists, so it goes out ahead of every call.
 * Several calls may wait at once, each for its own id.
 */
#include "convex_client/convex_client.hpp"

#include "ids/random_ids.hpp"
#include "json/parse.hpp"
#include "records/record.hpp"

namespace quaverlin::convex_client {

namespace ws = secure_websocket;

// What the reader thread fills in and callers wait for.
struct ConvexClient::Shared : ReaderState {};

namespace {

std::string send_text(const json::Object& message) { return records::to_json(json::Value(message)); }

FunctionOutcome failure(std::string message) {
  return FunctionOutcome{FunctionOutcome::Kind::client_failure, json::Value(), std::move(message)};
}

}  // namespace

std::expected<std::string, std::string> sync_url_for(std::string_view deployment_url) {
  constexpr std::string_view scheme = "https://";
  if (!deployment_url.starts_with(scheme)) {
    return std::unexpected("Provided address was not an https URL: " + std::string(deployment_url));
  }
  std::string_view origin = deployment_url.substr(scheme.size());
  while (origin.ends_with('/')) origin.remove_suffix(1);
  if (origin.empty() || origin.find_first_of("/?#") != std::string_view::npos) {
    return std::unexpected("Provided address is not a deployment address: " + std::string(deployment_url));
  }
  return "wss://" + std::string(origin) + "/api/" + std::string(kClientVersion) + "/sync";
}

std::expected<std::unique_ptr<ConvexClient>, std::string> ConvexClient::connect(boost::asio::io_context& io,
                                                                               std::string_view deployment_url,
                                                                               ConnectionLimits limits) {
  auto url = sync_url_for(deployment_url);
  if (!url) return std::unexpected(url.error());
  auto socket = ws::SecureWebSocket::open(io, *url, limits.write, limits.idle);
  if (!socket) return std::unexpected("cannot open the sync websocket: " + socket.error());
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  json::Object connect{{"type", "Connect"},
                       {"sessionId", ids::new_uuid_v4()},
                       {"connectionCount", 0},
                       {"lastCloseReason", nullptr},
                       {"clientTs", static_cast<long long>(now_ms)}};
  if (auto sent = (*socket)->send(ws::WsMessage::text(send_text(connect))); !sent) {
    return std::unexpected("cannot open the sync websocket: " + sent.error());
  }
  // The constructor is private, which rules out make_unique. It starts the reader, so nothing is
  // read before Connect has been sent.
  return std::unique_ptr<ConvexClient>(new ConvexClient(std::move(*socket), std::make_shared<Shared>()));
}

ConvexClient::ConvexClient(ws::SecureWebSocketPtr socket, std::shared_ptr<Shared> shared)
    : socket_(std::move(socket)), shared_(std::move(shared)) {
  // The thread captures copies of the two pointers instead of `this`, so it touches no member of
  // the client.
  reader_ = std::jthread([socket = socket_, shared = shared_](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto input = socket->next();
      if (!input) continue;
      if (input->kind != ws::WebSocketInput::Kind::text) {
        if (input->kind == ws::WebSocketInput::Kind::binary || input->kind == ws::WebSocketInput::Kind::ping ||
            input->kind == ws::WebSocketInput::Kind::pong) {
          continue;
        }
        // Any kind not skipped above ends the reader. The failure is set under the mutex so that a
        // caller between testing its condition and falling asleep cannot miss it, and all waiters
        // are woken because it concerns each of them.
        std::lock_guard lock(shared->mutex);
        shared->failure = input->kind == ws::WebSocketInput::Kind::error ? input->data : "connection closed";
        shared->answered.notify_all();
        return;
      }
      // Text that is not JSON is ignored. read_server_message locks the mutex itself, so it must
      // not be held here.
      if (auto parsed = json::parse(input->data)) read_server_message(*shared, *parsed);
    }
  });
}

ConvexClient::~ConvexClient() {
  // The stop is requested before the drop, so the loop finds it set when next() returns. The join
  // comes afterwards, when reader_ is destroyed.
  reader_.request_stop();
  socket_->drop();
}

FunctionOutcome ConvexClient::await(std::uint64_t id) {
  std::unique_lock lock(shared_->mutex);
  // Waiting releases the mutex, which the reader needs to store the outcome.
  const bool done = shared_->answered.wait_for(lock, kAnswerLimit, [&] {
    return shared_->outcomes.contains(id) || shared_->failure.has_value();
  });
  // From here settle() drops an answer to this id, so one that arrives after the time limit is not
  // kept in the map.
  shared_->awaited.erase(id);
  auto found = shared_->outcomes.find(id);
  // The outcome is looked up before the failure: a call answered just before the connection ended
  // still returns its answer.
  if (found != shared_->outcomes.end()) {
    auto outcome = std::move(found->second);
    shared_->outcomes.erase(found);
    return outcome;
  }
  if (shared_->failure) return failure(*shared_->failure);
  return failure(done ? "no answer" : "no answer within 30 seconds");
}

std::expected<void, std::string> ConvexClient::authenticate(std::string_view token) {
  std::uint64_t base = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->failure) return std::unexpected(*shared_->failure);
    // The first credential has base 0 and moves identity_version to 1; the wait below then
    // succeeds once a Transition reports identity 1 or higher.
    base = shared_->identity_version++;
    // A refusal of the credentials before these is no longer about us.
    shared_->auth_failure.reset();
  }
  json::Object message{{"type", "Authenticate"},
                       {"baseVersion", static_cast<unsigned long long>(base)},
                       {"tokenType", "User"},
                       {"value", std::string(token)}};
  if (auto sent = socket_->send(ws::WsMessage::text(send_text(message))); !sent) return std::unexpected(sent.error());
  std::unique_lock lock(shared_->mutex);
  shared_->answered.wait_for(lock, kAnswerLimit, [&] {
    return shared_->identity_taken > base || shared_->failure.has_value() || shared_->auth_failure.has_value();
  });
  if (shared_->identity_taken > base) return {};
  if (shared_->failure) return std::unexpected(*shared_->failure);
  if (shared_->auth_failure) return std::unexpected(*shared_->auth_failure);
  return std::unexpected(std::string("no answer to the credential within 30 seconds"));
}

std::optional<std::string> ConvexClient::ended() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->failure;
}

FunctionOutcome ConvexClient::mutation(std::string_view name, json::Object args) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->failure) return failure(*shared_->failure);
    id = shared_->next_request++;
    // Registered before sending, since settle() ignores ids not in this set and the answer may
    // come before await() starts.
    shared_->awaited.insert(id);
  }
  json::Object message{{"type", "Mutation"},
                       {"requestId", static_cast<unsigned long long>(id)},
                       {"udfPath", std::string(name)},
                       {"args", json::Array{json::Value(std::move(args))}}};
  // await() is not reached on this path, so the id is withdrawn here.
  if (auto sent = socket_->send(ws::WsMessage::text(send_text(message))); !sent) {
    std::lock_guard lock(shared_->mutex);
    shared_->awaited.erase(id);
    return failure(sent.error());
  }
  return await(id);
}

FunctionOutcome ConvexClient::query(std::string_view name, json::Object args) {
  std::uint64_t id = 0;
  std::uint64_t base = 0;
  // Held from taking the version until the message is sent; otherwise two queries could send their
  // versions in the wrong order. It is always locked before the shared mutex.
  std::unique_lock ordered(query_set_mutex_);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->failure) return failure(*shared_->failure);
    id = shared_->next_request++;
    shared_->awaited.insert(id);
    base = shared_->query_set_version++;
    // The request id doubles as the query id. Transitions name only the query, and the reader uses
    // this entry to find the waiting request.
    shared_->query_of_request[id] = id;
  }
  auto modify = [&](std::uint64_t from, json::Value change) {
    json::Object message{{"type", "ModifyQuerySet"},
                         {"baseVersion", static_cast<unsigned long long>(from)},
                         {"newVersion", static_cast<unsigned long long>(from + 1)},
                         {"modifications", json::Array{std::move(change)}}};
    return socket_->send(ws::WsMessage::text(send_text(message)));
  };
  json::Object add{{"type", "Add"},
                   {"queryId", static_cast<unsigned long long>(id)},
                   {"udfPath", std::string(name)},
                   {"args", json::Array{json::Value(std::move(args))}}};
  if (auto sent = modify(base, json::Value(std::move(add))); !sent) {
    std::lock_guard lock(shared_->mutex);
    shared_->awaited.erase(id);
    shared_->query_of_request.erase(id);
    return failure(sent.error());
  }
  // Released during the wait so that other queries can be sent meanwhile.
  ordered.unlock();
  auto outcome = await(id);
  ordered.lock();
  std::uint64_t remove_base = 0;
  {
    std::lock_guard lock(shared_->mutex);
    // Later updates of this query now find no entry and are skipped. The removal takes a fresh
    // version because others may have moved it on: a lone first query adds with 0 to 1 and removes
    // with 1 to 2, but if a second was added in between, the removal goes from 2 to 3.
    shared_->query_of_request.erase(id);
    remove_base = shared_->query_set_version++;
  }
  (void)modify(remove_base, json::Value(json::Object{{"type", "Remove"}, {"queryId", static_cast<unsigned long long>(id)}}));
  return outcome;
}

}  // namespace quaverlin::convex_client
