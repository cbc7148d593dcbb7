#include "convex_client/scripted_backend.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "boost_net/net_headers.hpp"
#include "json/parse.hpp"
#include "records/record.hpp"
#include "support/temp_dir.hpp"
#include "support/test_authority.hpp"

namespace quaverlin::convex_client::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct ScriptedBackend::State {
  explicit State(Script s)
      : script(std::move(s)), authority(dir / "test-ca.pem", {"localhost", "127.0.0.1"}) {
    tls.use_certificate_chain(net::buffer(authority.cert_pem()));
    tls.use_private_key(net::buffer(authority.key_pem()), net::ssl::context::pem);
    port = acceptor.local_endpoint().port();
  }

  Script script;
  quaverlin::testing::TempDir dir;
  quaverlin::testing::TestAuthority authority;
  // Outlives the io context, which drops the sessions that use it.
  net::ssl::context tls{net::ssl::context::tls_server};
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  unsigned short port = 0;
  std::thread thread;
  std::atomic<bool> silent{false};
  // The silent sessions, kept open until the backend goes (on its thread only).
  std::vector<std::shared_ptr<void>> silenced;

  mutable std::mutex mutex;
  std::vector<json::Value> received;

  void accept();
};

namespace {

struct Session : std::enable_shared_from_this<Session> {
  Session(ScriptedBackend::State& s, tcp::socket socket) : state(s), ws(std::move(socket), state.tls) {}

  ScriptedBackend::State& state;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> writes;
  bool writing = false;

  void start() {
    ws.next_layer().async_handshake(net::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->ws.async_accept([self](beast::error_code accepted) {
        if (!accepted) self->read();
      });
    });
  }

  void read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (self->state.silent) {
        self->state.silenced.push_back(self);
        return;
      }
      auto parsed = json::parse(beast::buffers_to_string(self->buffer.data()));
      self->buffer.consume(self->buffer.size());
      if (parsed) {
        {
          std::lock_guard lock(self->state.mutex);
          self->state.received.push_back(*parsed);
        }
        for (const auto& answer : self->state.script(*parsed)) self->writes.push_back(records::to_json(answer));
        self->write_next();
      }
      self->read();
    });
  }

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
};

}  // namespace

void ScriptedBackend::State::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<Session>(*this, std::move(socket))->start();
    accept();
  });
}

ScriptedBackend::ScriptedBackend(Script script) : state_(std::make_shared<State>(std::move(script))) {
  state_->accept();
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

ScriptedBackend::~ScriptedBackend() {
  state_->work.reset();
  net::post(state_->io, [state = state_.get()] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
    state->io.stop();
  });
  state_->thread.join();
}

std::string ScriptedBackend::url() const {
  return "https://localhost:" + std::to_string(state_->port);
}
const std::filesystem::path& ScriptedBackend::ca_file() const { return state_->authority.ca_file(); }

void ScriptedBackend::fall_silent() { state_->silent = true; }

std::vector<json::Value> ScriptedBackend::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

}  // namespace quaverlin::convex_client::testing
