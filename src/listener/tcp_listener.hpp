#pragma once
// The accept loop of the program's HTTP servers (the web remote, the MCP
// server): binds, hands every accepted socket to the server on a strand of
// its own, pauses instead of spinning when accepting fails, and closes from
// any thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quaverlin::listener {

struct TcpListenerOptions {
  // The logger the loop writes to, and the lines it writes.
  std::string logger_name;
  std::string closing_line;  // written once when the listener is closed
  std::string error_prefix;  // before the system text of an accept error
};

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  using SocketHandler = std::function<void(boost::asio::ip::tcp::socket)>;

  // Binds and listens on `endpoint` (address reuse on); accepting starts
  // with `start`. On failure `ec` holds the system error and nothing is held.
  static std::shared_ptr<TcpListener> bind(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
                                           TcpListenerOptions options, SocketHandler on_socket,
                                           boost::system::error_code& ec);

  [[nodiscard]] std::uint16_t port() const { return port_; }

  void start();
  // Stops accepting; waits up to 5 seconds for the loop to let go. Sockets
  // already handed over are the server's and stay open.
  void close();

  // Use `bind`.
  TcpListener(boost::asio::io_context& io, TcpListenerOptions options, SocketHandler on_socket);

 private:
  void accept();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  TcpListenerOptions options_;
  SocketHandler on_socket_;
  std::uint16_t port_ = 0;
};

}  // namespace quaverlin::listener
