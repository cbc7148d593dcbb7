/*
 * Runs a small sync backend inside the test process: one thread drives an io_context that accepts
 * TLS websocket connections and answers their JSON messages. Each connection is a Session that
 * reads a message, records it in the shared State, handles it and reads again, while replies leave
 * through a write queue. A mutation's answer is followed by a Transition that reruns the queries
 * of the session that sent it. Test threads reach the State under its mutex or by posting work to
 * the io thread. The constructor must listen before its thread starts, and the destructor joins
 * that thread before the State goes.
 */
#include "convex_device/backend_stub.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "boost_net/net_headers.hpp"
#include "json/parse.hpp"
#include "records/record.hpp"
#include "text/base64.hpp"
#include "web_remote/tls_identity.hpp"

namespace quaverlin::convex_device::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {
// Declared ahead because State keeps held mutations with shared pointers to their sessions.
struct Session;
}  // namespace

struct BackendStub::State {
  // Declared first so it is destroyed last: the acceptor and the sessions in held_mutations own
  // sockets that need a living io_context.
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{io.get_executor()};
  std::shared_ptr<net::ssl::context> tls;
  std::filesystem::path ca;
  std::unique_ptr<tcp::acceptor> acceptor;
  unsigned short port = 0;
  std::thread thread;
  // Changed only on the io thread, so it needs no lock.
  std::uint64_t ts = 0;  // the backend's clock, one step per mutation

  // Guards the fields from here to mutations_held, which the io thread shares with the test's
  // threads.
  mutable std::mutex mutex;
  std::vector<json::Value> received;
  std::vector<json::Value> registrations;
  std::optional<std::string> fail_next;
  BackendStub::QueryHandler query_handler;
  // How many mutations wait for their answer now.
  std::size_t mutations_held = 0;
  std::condition_variable mutation_held;

  // Touched on the io thread only: mutations held back, with their sessions.
  bool hold_mutations = false;
  std::vector<std::pair<std::shared_ptr<Session>, json::Value>> held_mutations;

  void accept();
};

namespace {

// A timestamp as the protocol writes it: base64 of its 8 little-endian bytes.
std::string encoded_ts(std::uint64_t ts) {
  std::string bytes(8, '\0');
  // The lowest byte goes first: 258 (0x0102) becomes the bytes 02 01 and six zeros, and 1 encodes
  // as "AQAAAAAAAAA=".
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((ts >> (8 * i)) & 0xff);
  return text::encode_base64(bytes);
}

// One client connection. Pending handlers hold a shared pointer to it, so it lives while a read or
// write is outstanding, or while one of its mutations is held.
struct Session : std::enable_shared_from_this<Session> {
  // state must stay declared before ws, because ws is initialised from state->tls.
  Session(BackendStub::State* s, tcp::socket socket) : state(s), ws(std::move(socket), *state->tls) {}

  BackendStub::State* state;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> writes;
  bool writing = false;
  // query_set, identity and seen_ts form the version this client has been told of; each Transition
  // moves it from one such triple to the next.
  std::uint64_t query_set = 0;
  std::uint64_t identity = 0;
  std::uint64_t seen_ts = 0;
  // Query id to function name and the args value as the client sent it.
  std::map<std::uint64_t, std::pair<std::string, json::Value>> queries;

  void start() {
    ws.next_layer().async_handshake(net::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->ws.async_accept([self](beast::error_code ec2) {
        if (!ec2) self->read();
      });
    });
  }

  void send(const json::Object& message) {
    writes.push_back(records::to_json(json::Value(message)));
    write_next();
  }
  // The websocket stream allows one write at a time, so a message sent during a write waits in the
  // queue, and the completion handler starts the next. The front string stays queued until its
  // write ends because net::buffer only points at it.
  void write_next() {
    if (writing || writes.empty()) return;
    writing = true;
    ws.text(true);
    ws.async_write(net::buffer(writes.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing = false;
      self->writes.pop_front();
      if (!ec) self->write_next();
    });
  }

  void read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      auto parsed = json::parse(beast::buffers_to_string(self->buffer.data()));
      // The next read appends to the buffer, so the handled message must be dropped first. Text
      // that doesn't parse is skipped and reading goes on.
      self->buffer.consume(self->buffer.size());
      if (parsed) {
        {
          // The lock ends before on_message, which takes the same non-recursive mutex. Recording
          // first means a client that has its answer can count on the message being in received().
          std::lock_guard lock(self->state->mutex);
          self->state->received.push_back(*parsed);
        }
        self->on_message(*parsed);
      }
      self->read();
    });
  }

  json::Value version() const {
    return json::Object{{"querySet", static_cast<unsigned long long>(query_set)},
                        {"ts", encoded_ts(seen_ts)},
                        {"identity", static_cast<unsigned long long>(identity)}};
  }

  json::Value run_query(const std::string& name) {
    if (name != "deviceKeys:list") return json::Value();
    std::lock_guard lock(state->mutex);
    return json::Array(state->registrations.begin(), state->registrations.end());
  }

  // Moves the client from its version to the current one.
  void transition(json::Value start, json::Array modifications) {
    send(json::Object{{"type", "Transition"},
                      {"startVersion", std::move(start)},
                      {"endVersion", version()},
                      {"modifications", json::Value(std::move(modifications))}});
  }

  // Builds one query's entry for a Transition. The id must already be in queries: the lookup below
  // would otherwise insert it, even while the mutation branch loops over that map.
  json::Value updated(std::uint64_t id, const std::string& name) {
    BackendStub::QueryHandler handler;
    if (name != "deviceKeys:list") {
      std::lock_guard lock(state->mutex);
      // Copied under the lock and called without it, so a handler may itself call locking methods
      // such as received(). With no handler set, the query's value is null.
      handler = state->query_handler;
    }
    if (handler) {
      const json::Value& array = queries[id].second;
      // The arguments arrive as an array: [{"a":1}] hands the handler {"a":1}, and an empty array
      // hands it null.
      const json::Value args = array.is_array() && !array.as_array().empty() ? array.as_array().front() : json::Value();
      auto answer = handler(name, args);
      if (answer.error) {
        json::Object failed{{"type", "QueryFailed"},
                            {"queryId", static_cast<unsigned long long>(id)},
                            {"errorMessage", *answer.error},
                            {"logLines", json::Array{}},
                            {"journal", nullptr}};
        if (answer.error_data) failed.insert_or_assign("errorData", *answer.error_data);
        return failed;
      }
      return json::Object{{"type", "QueryUpdated"},
                          {"queryId", static_cast<unsigned long long>(id)},
                          {"value", std::move(answer.value)},
                          {"logLines", json::Array{}},
                          {"journal", nullptr}};
    }
    return json::Object{{"type", "QueryUpdated"},
                        {"queryId", static_cast<unsigned long long>(id)},
                        {"value", run_query(name)},
                        {"logLines", json::Array{}},
                        {"journal", nullptr}};
  }

  void on_message(const json::Value& m) {
    // Messages without a string type, and types not named below, such as Connect, get no reply.
    const json::Value* type = m.find("type");
    if (type == nullptr || !type->is_string()) return;
    const std::string& t = type->as_string();
    if (t == "Authenticate") {
      // Taken before the change, since startVersion must be the version the client still holds.
      // With baseVersion 0, identity becomes 1.
      auto start = version();
      identity = m.find("baseVersion") ? m.find("baseVersion")->as_unsigned() + 1 : identity + 1;
      transition(std::move(start), {});
    } else if (t == "ModifyQuerySet") {
      auto start = version();
      json::Array changes;
      for (const auto& change : m.find("modifications")->as_array()) {
        const auto id = change.find("queryId")->as_unsigned();
        if (change.find("type")->as_string() == "Add") {
          queries[id] = {change.find("udfPath")->as_string(), *change.find("args")};
          changes.push_back(updated(id, queries[id].first));
        } else {
          queries.erase(id);
          changes.push_back(json::Object{{"type", "QueryRemoved"}, {"queryId", static_cast<unsigned long long>(id)}});
        }
      }
      // Set before transition(), which reads the new version for endVersion.
      query_set = m.find("newVersion")->as_unsigned();
      transition(std::move(start), std::move(changes));
    } else if (t == "Mutation" && state->hold_mutations) {
      // A held mutation is already in received(), but it is neither registered nor timestamped
      // until replayed.
      state->held_mutations.emplace_back(shared_from_this(), m);
      std::lock_guard lock(state->mutex);
      ++state->mutations_held;
      state->mutation_held.notify_all();
    } else if (t == "Mutation") {
      const auto request = m.find("requestId")->as_unsigned();
      const std::string name = m.find("udfPath")->as_string();
      std::optional<std::string> failure;
      {
        std::lock_guard lock(state->mutex);
        // Taken and cleared in one step, so the message fails a single mutation, whatever its
        // name, and nothing is registered for it.
        failure = std::exchange(state->fail_next, std::nullopt);
        if (!failure && name == "deviceKeys:syncOrgs") state->registrations.push_back(m.find("args")->as_array().at(0));
      }
      if (!failure && name != "deviceKeys:syncOrgs") failure = "Could not find public function for '" + name + "'";
      if (failure) {
        send(json::Object{{"type", "MutationResponse"},
                          {"requestId", static_cast<unsigned long long>(request)},
                          {"success", false},
                          {"result", *failure},
                          {"logLines", json::Array{}}});
        // A failed mutation leaves the clock alone and sends no Transition.
        return;
      }
      const std::uint64_t ts = ++state->ts;
      send(json::Object{{"type", "MutationResponse"},
                        {"requestId", static_cast<unsigned long long>(request)},
                        {"success", true},
                        {"result", nullptr},
                        {"ts", encoded_ts(ts)},
                        {"logLines", json::Array{}}});
      // seen_ts can jump: if another session made mutation 1 and this one makes mutation 2, this
      // client goes from 0 straight to 2.
      auto start = version();
      seen_ts = ts;
      json::Array changes;
      for (const auto& [id, query] : queries) changes.push_back(updated(id, query.first));
      transition(std::move(start), std::move(changes));
    }
  }
};

}  // namespace

void BackendStub::State::accept() {
  // Each accepted connection starts its session and then waits for the next; an error ends the
  // loop.
  acceptor->async_accept([self = this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<Session>(self, std::move(socket))->start();
    self->accept();
  });
}

BackendStub::BackendStub(const std::filesystem::path& data_dir) : state_(std::make_shared<State>()) {
  auto tls = web_remote::make_web_remote_tls(data_dir);
  // Thrown before the thread exists, so no joinable thread is left behind when construction fails.
  if (!tls) throw std::runtime_error(tls.error().display());
  state_->tls = tls->context;
  state_->ca = data_dir / "ca" / "quaverlin-ca.crt";
  // Port 0 lets the system pick a free port, which is read back below for url().
  state_->acceptor = std::make_unique<tcp::acceptor>(state_->io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  state_->port = state_->acceptor->local_endpoint().port();
  state_->accept();
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

BackendStub::~BackendStub() {
  state_->work.reset();
  // The acceptor belongs to the io thread, so it is closed there. stop() then makes run() return
  // even with sessions still open, which lets the join finish.
  net::post(state_->io, [state = state_.get()] {
    beast::error_code ignored;
    state->acceptor->close(ignored);
    state->io.stop();
  });
  state_->thread.join();
}

std::string BackendStub::url() const { return "https://localhost:" + std::to_string(state_->port); }
std::filesystem::path BackendStub::ca_file() const { return state_->ca; }

std::vector<json::Value> BackendStub::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}
std::vector<json::Value> BackendStub::registrations() const {
  std::lock_guard lock(state_->mutex);
  return state_->registrations;
}
void BackendStub::fail_next_mutation(std::string message) {
  std::lock_guard lock(state_->mutex);
  state_->fail_next = std::move(message);
}

// Blocks until the io thread has applied the change, so it must not be called from that thread,
// for example in a query handler: it would wait for itself.
void BackendStub::hold_mutations(bool on) {
  std::promise<void> done;
  net::post(state_->io, [&, on, state = state_.get()] {
    state->hold_mutations = on;
    if (!on) {
      {
        std::lock_guard lock(state->mutex);
        state->mutations_held = 0;
      }
      // The flag is already off, so replayed mutations are answered in arrival order instead of
      // being held again. Going through on_message rather than read() keeps them from being
      // recorded twice.
      for (auto& [session, message] : std::exchange(state->held_mutations, {})) session->on_message(message);
    }
    done.set_value();
  });
  done.get_future().get();
}

bool BackendStub::wait_for_held_mutation(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // The count is checked first, so a mutation held before this call returns true at once; false
  // means the limit passed with none held.
  return state_->mutation_held.wait_for(lock, limit, [&] { return state_->mutations_held > 0; });
}

void BackendStub::answer_queries(QueryHandler handler) {
  // Applies from the next evaluation on: queries already answered are not sent again until their
  // session makes a successful mutation.
  std::lock_guard lock(state_->mutex);
  state_->query_handler = std::move(handler);
}

}  // namespace quaverlin::convex_device::testing
