/*
 * Runs small loopback servers that give the benchmarks a baseline. An acceptor hands each new
 * socket to a session that either echoes websocket messages or answers requests with files from a
 * root directory. Sessions and acceptor keep themselves alive through the shared pointer held by
 * their pending handler, so a session ends when an error makes its handler return without starting
 * another operation. A few threads run the one io_context until the server's destructor stops it
 * and joins them.
 */
#include "reference_servers.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace quaverlin::bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  explicit EchoSession(tcp::socket&& socket) : ws_(std::move(socket)) {}
  void run() {
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      // The reply takes the type of the message just read, so a text frame comes back as text.
      self->ws_.text(self->ws_.got_text());
      self->ws_.async_write(self->buffer_.data(), [self](beast::error_code write_ec, std::size_t) {
        if (write_ec) return;
        // The write sends straight from the buffer, so it is emptied after the write completes and
        // before the next read appends to it.
        self->buffer_.consume(self->buffer_.size());
        self->read();
      });
    });
  }
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

class FileSession : public std::enable_shared_from_this<FileSession> {
 public:
  FileSession(tcp::socket&& socket, std::filesystem::path root) : stream_(std::move(socket)), root_(std::move(root)) {}
  void run() { read(); }

 private:
  void read() {
    // The message starts empty for each request, while buffer_ is kept because it may already hold
    // bytes of the next one.
    request_ = {};
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->answer();
    });
  }
  void answer() {
    auto target = std::string(request_.target());
    beast::error_code ec;
    http::file_body::value_type body;
    body.open((root_ / target.substr(1)).string().c_str(), beast::file_mode::scan, ec);
    auto response = std::make_shared<http::response<http::file_body>>(
        std::piecewise_construct, std::make_tuple(std::move(body)), std::make_tuple(http::status::ok, request_.version()));
    response->set(http::field::content_type, "text/javascript");
    response->keep_alive(request_.keep_alive());
    response->prepare_payload();
    // The handler holds the response as well as the session, since async_write refers to it until
    // the last byte is sent.
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code write_ec, std::size_t) {
      if (!write_ec) self->read();
    });
  }
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
  std::filesystem::path root_;
};

}  // namespace

struct ReferenceServer::Acceptor : std::enable_shared_from_this<Acceptor> {
  Acceptor(net::io_context& io, Kind kind, std::filesystem::path root)
      : io(io), acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)), kind(kind), root(std::move(root)) {}
  void accept() {
    // Each socket gets its own strand, so handlers of one session do not overlap though several
    // threads run the io_context.
    acceptor.async_accept(net::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      if (!self->acceptor.is_open()) return;
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
        if (self->kind == Kind::websocket_echo) std::make_shared<EchoSession>(std::move(socket))->run();
        else std::make_shared<FileSession>(std::move(socket), self->root)->run();
      }
      self->accept();
    });
  }
  net::io_context& io;
  tcp::acceptor acceptor;
  Kind kind;
  std::filesystem::path root;
};

ReferenceServer::ReferenceServer(Kind kind, std::filesystem::path root, int threads) {
  acceptor_ = std::make_shared<Acceptor>(io_, kind, std::move(root));
  port_ = acceptor_->acceptor.local_endpoint().port();
  // The first accept is queued before the threads start; without pending work run() would return
  // at once.
  acceptor_->accept();
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

ReferenceServer::~ReferenceServer() {
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace quaverlin::bench
