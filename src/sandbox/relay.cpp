#include "sandbox/relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <cstdlib>
#include <future>
#include <set>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "sandbox/carrier_lines.hpp"
#include "sandbox/process_env.hpp"
#include "sandbox/sandbox_proxy.hpp"

namespace quaverlin::sandbox {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using local_socket = asio::local::stream_protocol::socket;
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

// Sends all of `bytes` on the carrier, before the io thread uses it.
bool send_line(int carrier, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(carrier, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd wait{carrier, POLLOUT, 0};
      if (::poll(&wait, 1, 5000) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// `opening`: what the relay says for the client first, and the proxy must
// admit (see loopback_socks5_opening); empty for a client of the proxy's own
// port, which speaks to the proxy itself.
asio::awaitable<void> relay_one(tcp::socket client, std::shared_ptr<local_socket> carrier, std::string opening) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) co_return;
  const bool sent = send_carrier_descriptor(carrier->native_handle(), pair[1]);
  ::close(pair[1]);
  if (!sent) {
    ::close(pair[0]);
    co_return;
  }
  local_socket upstream(client.get_executor(), asio::local::stream_protocol(), pair[0]);
  if (!opening.empty()) {
    std::string answer(kLoopbackSocks5AnswerSize, '\0');
    auto [wec, written] = co_await asio::async_write(upstream, asio::buffer(opening), use_tuple);
    if (!wec) {
      auto [rec, got] = co_await asio::async_read(upstream, asio::buffer(answer), use_tuple);
      if (rec) answer.clear();
    }
    if (wec || !loopback_socks5_answer_admits(answer)) {
      // Refused, or nothing listens there: the client's connection is reset,
      // the nearest an accepted one comes to a refused one.
      boost::system::error_code ignored;
      client.set_option(asio::socket_base::linger(true, 0), ignored);
      co_return;
    }
  }
  co_await (pump(client, upstream) && pump(upstream, client));
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<local_socket> carrier,
                                  std::string opening) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor->get_executor(), relay_one(std::move(socket), carrier, opening), asio::detached);
  }
}

std::shared_ptr<tcp::acceptor> listen_on(asio::io_context& io, const asio::ip::address& address, std::uint16_t port,
                                         boost::system::error_code& ec) {
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  acceptor->open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
  if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(tcp::endpoint(address, port), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  return acceptor;
}

// The session's loopback ports, each listened on inside as on the host: a
// client that ignores the proxy settings (as most do for localhost) reaches
// them at the address it is given, through the proxy's checks all the same.
// Runs on the io thread only.
struct ForwardedPorts {
  asio::io_context& io;
  std::shared_ptr<local_socket> carrier;
  std::string token;
  std::uint16_t proxy_port = 0;
  std::set<std::uint16_t> listening;
  std::shared_ptr<std::promise<void>> first_told = std::make_shared<std::promise<void>>();
  bool told = false;

  // A port that cannot be listened on now (a program inside holds it) is
  // tried again when the proxy next names the ports.
  void open(const std::set<std::uint16_t>& ports) {
    for (const auto port : ports) {
      if (port == proxy_port || listening.contains(port)) continue;
      boost::system::error_code ec;
      auto v4 = listen_on(io, asio::ip::address_v4::loopback(), port, ec);
      if (ec) continue;
      listening.insert(port);
      const std::string opening = loopback_socks5_opening(token, port);
      asio::co_spawn(io, accept_loop(v4, carrier, opening), asio::detached);
      // Where the sandbox has IPv6 loopback too ("localhost" may name it first).
      auto v6 = listen_on(io, asio::ip::address_v6::loopback(), port, ec);
      if (!ec) asio::co_spawn(io, accept_loop(v6, carrier, opening), asio::detached);
    }
    if (!told) {
      told = true;
      first_told->set_value();
    }
  }
};

// Each line from the proxy goes to the terminal on a line of its own (the
// agent's screen may be in the middle of one). Runs on the io thread only.
// The proxy's ports lines go to `forwarded` instead.
struct NoticePrinter {
  std::shared_ptr<local_socket> carrier;
  int notices_fd = -1;
  std::shared_ptr<ForwardedPorts> forwarded;
  std::string pending;
  bool ended = false;

  void print(std::string_view line) const {
    const std::string text = "\r\n" + std::string(line);
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(notices_fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads what has arrived and prints every whole line.
  void read_available() {
    std::array<char, 4096> chunk{};
    while (!ended) {
      const ssize_t n = ::recv(carrier->native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        ended = true;
        break;
      }
      pending.append(chunk.data(), static_cast<std::size_t>(n));
    }
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string_view line = std::string_view(pending).substr(0, end + 1);
      if (auto ports = read_loopback_ports_line(line.substr(0, end))) {
        if (forwarded) forwarded->open(*ports);
      } else {
        print(line);
      }
      pending.erase(0, end + 1);
    }
    if (pending.size() > kCarrierLineLimit) pending.clear();  // no line is that long
  }
};

asio::awaitable<void> print_notices(std::shared_ptr<NoticePrinter> printer) {
  while (!printer->ended) {
    auto [ec] = co_await printer->carrier->async_wait(asio::socket_base::wait_read, use_tuple);
    if (ec) co_return;
    printer->read_available();
  }
}

class Relay final : public LoopbackRelay {
 public:
  Relay(asio::io_context& io, std::shared_ptr<NoticePrinter> printer) : io_(io), printer_(std::move(printer)) {}
  void print_pending_notices() override {
    std::promise<void> done;
    asio::post(io_, [this, &done] {
      printer_->read_available();
      done.set_value();
    });
    done.get_future().wait_for(std::chrono::seconds(5));
  }

 private:
  asio::io_context& io_;
  std::shared_ptr<NoticePrinter> printer_;
};

}  // namespace

Result<std::shared_ptr<LoopbackRelay>> start_loopback_relay(asio::io_context& io, std::uint16_t port, int carrier_fd,
                                                            int notices_fd) {
  // The command the relay starts must not inherit the carrier.
  if (::fcntl(carrier_fd, F_SETFD, FD_CLOEXEC) != 0) {
    return std::unexpected(error::AppError::environmental(
        fmt::format("The sandbox has no connection to its proxy (descriptor {}): {}", carrier_fd, std::strerror(errno))));
  }
  auto carrier = std::make_shared<local_socket>(io, asio::local::stream_protocol(), carrier_fd);
  boost::system::error_code ec;
  auto acceptor = listen_on(io, asio::ip::address_v4::loopback(), port, ec);
  if (ec) {
    return std::unexpected(error::AppError::environmental(
        fmt::format("The sandbox cannot listen on 127.0.0.1:{} for its proxy: {}", port, ec.message())));
  }
  // The relay runs with the command's variables, whose proxy settings hold
  // the session's token: with it the relay asks for the session's ports,
  // before the io thread uses the carrier.
  std::shared_ptr<ForwardedPorts> forwarded;
  const char* http_proxy = std::getenv("HTTP_PROXY");
  if (auto token = sandbox_proxy_token(http_proxy != nullptr ? http_proxy : "")) {
    if (send_line(carrier_fd, carrier_watch_line(*token))) {
      forwarded = std::make_shared<ForwardedPorts>(ForwardedPorts{io, carrier, std::move(*token), port});
    }
  }
  std::future<void> told;
  if (forwarded) told = forwarded->first_told->get_future();
  asio::co_spawn(io, accept_loop(acceptor, carrier, {}), asio::detached);
  auto printer = std::make_shared<NoticePrinter>(NoticePrinter{carrier, notices_fd, forwarded, {}, false});
  asio::co_spawn(io, print_notices(printer), asio::detached);
  // The command starts once they are listened on: the proxy answers at once,
  // and past the wait the command starts without them.
  if (told.valid()) told.wait_for(std::chrono::seconds(5));
  return std::make_shared<Relay>(io, printer);
}

}  // namespace quaverlin::sandbox
