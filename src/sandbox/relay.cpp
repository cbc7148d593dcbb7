#include "sandbox/relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "sandbox/sandbox_proxy.hpp"

namespace quaverlin::sandbox {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using local_socket = asio::local::stream_protocol::socket;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t notice_limit = 4096;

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

// Sends `fd` over the carrier. The carrier is shared with the notice reader,
// which may have made it non-blocking; a full carrier is waited for.
bool send_descriptor(int carrier, int fd) {
  char byte = 'c';
  iovec data{&byte, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  for (;;) {
    if (::sendmsg(carrier, &message, MSG_NOSIGNAL) == 1) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd wait{carrier, POLLOUT, 0};
    if (::poll(&wait, 1, 5000) <= 0) return false;
  }
}

asio::awaitable<void> relay_one(tcp::socket client, std::shared_ptr<local_socket> carrier) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) co_return;
  const bool sent = send_descriptor(carrier->native_handle(), pair[1]);
  ::close(pair[1]);
  if (!sent) {
    ::close(pair[0]);
    co_return;
  }
  local_socket upstream(client.get_executor(), asio::local::stream_protocol(), pair[0]);
  co_await (pump(client, upstream) && pump(upstream, client));
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<local_socket> carrier) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor->get_executor(), relay_one(std::move(socket), carrier), asio::detached);
  }
}

// Each line from the proxy goes to the terminal on a line of its own (the
// agent's screen may be in the middle of one).
asio::awaitable<void> print_notices(std::shared_ptr<local_socket> carrier, int notices_fd) {
  std::string data;
  for (;;) {
    auto [ec, end] = co_await asio::async_read_until(*carrier, asio::dynamic_buffer(data, notice_limit), '\n', use_tuple);
    if (ec) co_return;
    const std::string line = "\r\n" + data.substr(0, end);
    data.erase(0, end);
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(notices_fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace

Result<void> start_loopback_relay(asio::io_context& io, std::uint16_t port, int carrier_fd, int notices_fd) {
  // The command the relay starts must not inherit the carrier.
  if (::fcntl(carrier_fd, F_SETFD, FD_CLOEXEC) != 0) {
    return std::unexpected(error::AppError::environmental(
        fmt::format("The sandbox has no connection to its proxy (descriptor {}): {}", carrier_fd, std::strerror(errno))));
  }
  auto carrier = std::make_shared<local_socket>(io, asio::local::stream_protocol(), carrier_fd);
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
  asio::co_spawn(io, accept_loop(acceptor, carrier), asio::detached);
  asio::co_spawn(io, print_notices(carrier, notices_fd), asio::detached);
  return {};
}

}  // namespace quaverlin::sandbox
