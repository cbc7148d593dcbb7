/*
 * Binds a listening socket and runs a loop in which each finished accept starts the next, passing
 * accepted sockets to the callback. The acceptor and its retry timer share one strand, so the
 * accept handler, the retry and a close do not overlap while the io_context runs. Pending handlers
 * hold a shared pointer to the listener, which keeps it alive until a close ends the loop.
 */
#include "listener/tcp_listener.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>

#include "logging/logger.hpp"

namespace quaverlin::listener {

namespace net = boost::asio;
using tcp = net::ip::tcp;

TcpListener::TcpListener(net::io_context& io, TcpListenerOptions options, SocketHandler on_socket)
    : io_(io),
      acceptor_(net::make_strand(io)),
      retry_(acceptor_.get_executor()),
      options_(std::move(options)),
      on_socket_(std::move(on_socket)) {}

std::shared_ptr<TcpListener> TcpListener::bind(net::io_context& io, const tcp::endpoint& endpoint,
                                               TcpListenerOptions options, SocketHandler on_socket,
                                               boost::system::error_code& ec) {
  auto listener = std::make_shared<TcpListener>(io, std::move(options), std::move(on_socket));
  listener->acceptor_.open(endpoint.protocol(), ec);
  if (!ec) listener->acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) listener->acceptor_.bind(endpoint, ec);
  if (!ec) listener->acceptor_.listen(net::socket_base::max_listen_connections, ec);
  // Read back from the socket because an endpoint with port 0 lets the system choose the port.
  if (!ec) listener->port_ = listener->acceptor_.local_endpoint(ec).port();
  if (ec) return nullptr;
  return listener;
}

void TcpListener::start() {
  net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
}

void TcpListener::accept() {
  acceptor_.async_accept(net::make_strand(io_), [self = shared_from_this()](boost::system::error_code ec,
                                                                             tcp::socket socket) {
    // Closing completes the pending accept with an error, so this test comes before the one on ec:
    // otherwise a close would be logged as a failure and retried.
    if (!self->acceptor_.is_open()) {
      logging::logger(self->options_.logger_name)->info("{}", self->options_.closing_line);
      return;
    }
    if (ec) {
      // Out of descriptors and the like: a short pause rather than a spin.
      logging::logger(self->options_.logger_name)->warn("{}{}", self->options_.error_prefix, ec.message());
      self->retry_.expires_after(std::chrono::milliseconds(50));
      // The timer's error is ignored since a cancelled wait may run accept too: on a closed
      // acceptor that accept fails, and the is_open test ends the loop.
      self->retry_.async_wait([self](boost::system::error_code) { self->accept(); });
      return;
    }
    self->on_socket_(std::move(socket));
    self->accept();
  });
}

void TcpListener::close() {
  if (io_.stopped()) {
    // No handler runs any more: nothing races the close.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return;
  }
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  // On the strand itself, dispatch runs this at once, so the wait below cannot block its own
  // handler. The promise is shared because the handler may run after the wait has timed out.
  net::dispatch(acceptor_.get_executor(), [self = shared_from_this(), closed] {
    boost::system::error_code ignored;
    self->retry_.cancel();
    self->acceptor_.close(ignored);
    closed->set_value();
  });
  done.wait_for(std::chrono::seconds(5));
}

}  // namespace quaverlin::listener
