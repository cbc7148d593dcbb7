/*
 * Runs a TLS websocket echo on one io thread. The constructor loads the certificate, binds a port
 * and starts the thread; `accept` then spawns a `serve` coroutine for each connection, which ends
 * at its first error.
 */
#include "secure_websocket/echo_server.hpp"

namespace quaverlin::secure_websocket::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {
// Errors come back as values to test, not as exceptions.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
}  // namespace

EchoServer::EchoServer(const std::vector<std::string>& names)
    : authority_(dir_ / "echo-ca.pem", names),
      acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
  tls_.use_certificate_chain(net::buffer(authority_.cert_pem()));
  tls_.use_private_key(net::buffer(authority_.key_pem()), net::ssl::context::pem);
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the thread starts, since `run` returns at once when it has no work.
  net::co_spawn(io_, accept(), net::detached);
  thread_ = std::thread([this] { io_.run(); });
}

// The io thread ends first; the connections it still served go with the
// io context.
EchoServer::~EchoServer() {
  io_.stop();
  thread_.join();
}

net::awaitable<void> EchoServer::accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return;
    net::co_spawn(io_, serve(std::move(socket)), net::detached);
  }
}

net::awaitable<void> EchoServer::serve(tcp::socket socket) {
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), tls_);
  // TLS has to be up before the websocket upgrade, which travels inside it.
  if (auto [ec] = co_await ws.next_layer().async_handshake(net::ssl::stream_base::server, use_tuple); ec) co_return;
  if (auto [ec] = co_await ws.async_accept(use_tuple); ec) co_return;
  for (;;) {
    beast::flat_buffer buffer;
    if (auto [ec, n] = co_await ws.async_read(buffer, use_tuple); ec) co_return;
    // Read for each message, so a test can switch it on an open connection.
    if (ping_first_) {
      if (auto [ec] = co_await ws.async_ping({}, use_tuple); ec) co_return;
    }
    // Keeps the answer the same kind, text or binary, as the message.
    ws.text(ws.got_text());
    if (auto [ec, n] = co_await ws.async_write(buffer.data(), use_tuple); ec) co_return;
  }
}

}  // namespace quaverlin::secure_websocket::testing
