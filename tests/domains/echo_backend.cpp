/*
 * Runs a small HTTP and WebSocket server on one background thread. An accept loop starts a
 * coroutine per connection, which answers requests in turn or becomes a message echo after an
 * upgrade. The acceptor already listens when the constructor returns, so port() can be used at
 * once.
 */
#include "domains/echo_backend.hpp"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace quaverlin::domains::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
// Errors come back as values instead of exceptions, so a peer that closes just ends its coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

asio::awaitable<void> serve(tcp::socket socket) {
  // Kept across requests, since a read may already take in bytes of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(socket, buffer, req, use_tuple);
    if (ec) co_return;
    if (beast::websocket::is_upgrade(req)) {
      // The socket moves into the stream, so this branch must not fall through to the HTTP answer:
      // the echo loop is left only by co_return.
      beast::websocket::stream<tcp::socket> ws(std::move(socket));
      auto [aec] = co_await ws.async_accept(req, use_tuple);
      if (aec) co_return;
      for (;;) {
        beast::flat_buffer message;
        auto [rec, rn] = co_await ws.async_read(message, use_tuple);
        if (rec) co_return;
        ws.text(ws.got_text());
        auto [wec, wn] = co_await ws.async_write(message.data(), use_tuple);
        if (wec) co_return;
      }
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    std::string body;
    // A header sent twice gives two lines, which lets a test tell an added header from a replaced
    // one.
    for (const auto& field : req) body += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
    body += "path: " + std::string(req.target()) + "\n";
    res.body() = body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, res, use_tuple);
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

struct EchoBackend::State {
  explicit State(const std::string& address) : acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0)) {}
  asio::io_context io;
  // Declared after io, which must exist when the acceptor is built.
  tcp::acceptor acceptor;
  std::thread thread;
};

EchoBackend::EchoBackend(const std::string& address) : state_(std::make_unique<State>(address)) {
  asio::co_spawn(state_->io, accept_loop(state_->acceptor), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

EchoBackend::~EchoBackend() {
  // The accept loop keeps run() busy, so without stop() the join would wait forever.
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t EchoBackend::port() const { return state_->acceptor.local_endpoint().port(); }

}  // namespace quaverlin::domains::testing
