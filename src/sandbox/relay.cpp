#include "sandbox/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "sandbox/sandbox_proxy.hpp"

namespace quaverlin::sandbox {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
  std::vector<char> buffer(proxy_relay_buffer);
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
      if (wec) break;
    }
    if (rec) break;
  }
  boost::system::error_code ignored;
  to.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> relay_one(tcp::socket client, std::string socket_path) {
  asio::local::stream_protocol::socket upstream(client.get_executor());
  auto [ec] = co_await upstream.async_connect(asio::local::stream_protocol::endpoint(socket_path), use_tuple);
  if (ec) co_return;
  co_await (pump(client, upstream) && pump(upstream, client));
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::string socket_path) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor->get_executor(), relay_one(std::move(socket), socket_path), asio::detached);
  }
}

}  // namespace

Result<void> start_loopback_relay(asio::io_context& io, std::uint16_t port, const std::filesystem::path& socket) {
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  boost::system::error_code ec;
  acceptor->open(tcp::v4(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(error::AppError::environmental(
        fmt::format("The sandbox cannot listen on 127.0.0.1:{} for its proxy: {}", port, ec.message())));
  }
  asio::co_spawn(io, accept_loop(acceptor, socket.string()), asio::detached);
  return {};
}

}  // namespace quaverlin::sandbox
