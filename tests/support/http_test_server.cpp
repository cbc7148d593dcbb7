#include "support/http_test_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace quaverlin::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

constexpr std::size_t kHeaderLimit = 64 << 10;

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// sin_port stays 0, so the system picks a free port, which getsockname then reads into `port`. The
// caller owns the descriptor returned; on failure it is closed here before the throw.
int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

// One request read from `stream` (the bytes after it stay in `buffer`), with
// the bytes it was made of; a client that waits for leave to send its body
// is given it. Fails with the parser's error or the stream's.
template <class Stream>
bool read_request(Stream& stream, beast::flat_buffer& buffer, std::size_t body_limit, RecordedRequest& out,
                  bool& keep_alive, beast::error_code& ec) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(body_limit);
  parser.eager(true);
  std::string raw;
  bool continued = false;
  while (!parser.is_done()) {
    std::size_t used = 0;
    if (buffer.size() > 0) {
      used = parser.put(buffer.data(), ec);
      // Only the bytes the parser took are kept, and copied before consume() drops them, so raw
      // holds nothing of a following request.
      raw.append(static_cast<const char*>(buffer.data().data()), used);
      buffer.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        return false;
      }
    }
    // While the parser makes progress on buffered bytes it is fed again; at used == 0 more input
    // is needed first, or the loop would spin.
    if (parser.is_done() || (used > 0 && buffer.size() > 0)) continue;
    // A client that sent "Expect: 100-continue" with only the head may wait for this line before
    // it sends the body, while the read below waits for the body. Sent once per request.
    if (parser.is_header_done() && !continued &&
        lower(std::string(parser.get()[http::field::expect])) == "100-continue") {
      continued = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return false;
    }
    const std::size_t got = stream.read_some(buffer.prepare(16 << 10), ec);
    if (ec) return false;
    buffer.commit(got);
  }
  keep_alive = parser.keep_alive();
  auto request = parser.release();
  out.method = std::string(request.method_string());
  out.target = std::string(request.target());
  // A repeated header keeps its last value here; raw shows them all.
  for (const auto& field : request) out.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  out.body = std::move(request.body());
  out.raw = std::move(raw);
  return true;
}

bool may_have_body(int status) { return status >= 200 && status != 204 && status != 304; }

template <class Body>
void set_head(http::response<Body>& response, const CannedReply& reply, bool keep_alive) {
  response.result(static_cast<unsigned>(reply.status));
  // The version comes before keep_alive(), which picks the Connection header by it: 11 is
  // HTTP/1.1, where only closing is announced.
  response.version(11);
  if (reply.content_type) response.set(http::field::content_type, *reply.content_type);
  // insert adds where set would replace, so a name listed twice is sent twice.
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  response.keep_alive(keep_alive);
}

// The answer as sent; to HEAD, its head alone (with the body's length).
http::response<http::string_body> response_of(CannedReply reply, bool keep_alive, bool head = false) {
  http::response<http::string_body> response;
  set_head(response, reply, keep_alive);
  if (!may_have_body(reply.status)) return response;
  if (head) {
    response.content_length(reply.body.size());
  } else {
    response.body() = std::move(reply.body);
    response.prepare_payload();
  }
  return response;
}

// An answer whose body comes in pieces (`body_pieces`), each sent as one
// chunk as soon as it is handed out; a server being stopped ends it early.
template <class Stream>
void write_in_pieces(Stream& stream, const CannedReply& reply, bool keep_alive, const std::atomic<bool>& stopping,
                     beast::error_code& ec) {
  http::response<http::empty_body> response;
  set_head(response, reply, keep_alive);
  response.chunked(true);
  http::response_serializer<http::empty_body> serializer(response);
  http::write_header(stream, serializer, ec);
  auto pieces = reply.body_pieces;
  for (std::string piece = pieces(); !ec && !piece.empty(); piece = pieces()) {
    // Leaves out the last chunk, so the client can tell that the answer was cut off.
    if (stopping) return;
    asio::write(stream, http::make_chunk(asio::buffer(piece)), ec);
  }
  if (!ec) asio::write(stream, http::make_chunk_last(), ec);
}

}  // namespace

struct HttpTestServer::Tls {
  asio::ssl::context context{asio::ssl::context::tls_server};
};

// Held by unique_ptr, since its thread keeps a reference to it: the address must stay the same
// while the list grows or shrinks.
struct HttpTestServer::Connection {
  int id = 0;
  int fd = -1;
  bool open = true;  // under the server's mutex: whether `fd` is still this connection's
  std::atomic<bool> done{false};
  std::thread thread;
};

HttpTestServer::HttpTestServer(Handler handler, HttpServerOptions options)
    : options_(std::move(options)), handler_(std::move(handler)) {
  if (options_.tls) {
    const auto ca_file = options_.ca_file.empty() ? dir_ / "test-ca.pem" : options_.ca_file;
    own_authority_ = std::make_unique<TestAuthority>(ca_file, options_.names, options_.ca_name);
    authority_ = own_authority_.get();
  }
  start();
}

HttpTestServer::HttpTestServer(const TestAuthority& authority, Handler handler, HttpServerOptions options)
    : options_(std::move(options)), authority_(&authority), handler_(std::move(handler)) {
  options_.tls = true;
  start();
}

// Runs at the end of both constructors. The TLS context must be complete before the accept thread
// starts, as connection threads use it without a lock.
void HttpTestServer::start() {
  if (authority_ != nullptr) {
    tls_ = std::make_unique<Tls>();
    tls_->context.use_certificate_chain(asio::buffer(authority_->cert_pem()));
    tls_->context.use_private_key(asio::buffer(authority_->key_pem()), asio::ssl::context::pem);
  }
  listen_fd_ = listen_on_loopback(port_);
  acceptor_ = std::thread([this] { serve(); });
}

HttpTestServer::~HttpTestServer() {
  {
    // Taken for the sake of a delayed reply in exchange(): without it the flag could change
    // between that wait's check and its sleep, and the wake-up be lost.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_wake_.notify_all();
  // Wakes the accept: a listening socket shut down fails it.
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    for (const auto& connection : connections_) {
      if (connection->open) ::shutdown(connection->fd, SHUT_RDWR);
    }
    connections.swap(connections_);
  }
  // Joined outside the lock, which each connection's thread takes on its way out. A handler still
  // running is waited for.
  for (auto& connection : connections) connection->thread.join();
  ::close(listen_fd_);
}

std::string HttpTestServer::host(const std::string& name) const { return name + ":" + std::to_string(port_); }

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Requests in progress stay counted in in_flight_, so with two running the next one raises the
// maximum to 3.
void HttpTestServer::reset_counts() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  max_in_flight_ = 0;
}

void HttpTestServer::set_handler(Handler handler) {
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(handler);
}

void HttpTestServer::serve() {
  int next_id = 0;
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    join_finished();
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto& connection = *connections_.emplace_back(std::make_unique<Connection>());
    connection.id = ++next_id;
    connection.fd = fd;
    connection.thread = std::thread([this, &connection] {
      serve_connection(connection);
      connection.done = true;
    });
  }
}

// The threads of connections that ended, joined as new ones come, so a long
// run keeps no more than it serves.
void HttpTestServer::join_finished() {
  std::vector<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : finished) connection->thread.join();
}

// Copies the handler so that it runs without handler_mutex_, and set_handler() can be called
// meanwhile, even from a handler. With one_at_a_time the copy is taken before the turn, so a
// waiting request keeps the handler it found.
CannedReply HttpTestServer::answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(handler_mutex_);
    handler = handler_;
  }
  if (!options_.one_at_a_time) return handler(request);
  std::lock_guard turn(turn_);
  return handler(request);
}

void HttpTestServer::serve_connection(Connection& connection) {
  asio::io_context io;
  beast::error_code ec;
  asio::ip::tcp::socket socket(io);
  socket.assign(asio::ip::tcp::v4(), connection.fd, ec);
  if (ec) {
    std::lock_guard lock(mutex_);
    connection.open = false;
    ::close(connection.fd);
    return;
  }
  if (tls_) {
    TlsStream stream(std::move(socket), tls_->context);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) exchange(stream, connection.id);
    // Sends the TLS close notice and waits for the client's; the destructor's shutdown of the
    // descriptor ends that wait.
    stream.shutdown(ec);
    // Off the list before the socket closes it, so a shutdown from the
    // destructor never meets a descriptor number used again elsewhere.
    std::lock_guard lock(mutex_);
    connection.open = false;
  } else {
    exchange(socket, connection.id);
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::lock_guard lock(mutex_);
    connection.open = false;
  }
}

// Reads, records and answers the requests of one connection until it ends,
// the client or the options close it, or the server stops.
template <class Stream>
void HttpTestServer::exchange(Stream& stream, int connection_id) {
  beast::error_code ec;
  // Outlives a single request, since it can already hold the start of the next.
  beast::flat_buffer buffer;
  while (!ec && !stopping_) {
    RecordedRequest request;
    request.connection = connection_id;
    bool asks_keep_alive = false;
    if (!read_request(stream, buffer, options_.body_limit, request, asks_keep_alive, ec)) {
      // A refused request is not recorded, and the connection ends because its unread rest would
      // be taken for the next request. Other errors, such as the client closing, get no answer.
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        const int status = ec == http::error::body_limit ? 413 : 431;
        auto refusal = response_of(CannedReply{status, "request too large", {}, "text/plain"}, false);
        http::write(stream, refusal, ec);
      }
      return;
    }
    const bool keep_alive = options_.keep_alive && asks_keep_alive;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so the handler already finds it in requests().
      requests_.push_back(request);
    }
    const int now = ++in_flight_;
    // Raises the maximum without a lock. A failed exchange reloads `seen`: with now at 3 and 4
    // stored meanwhile, 3 > 4 is false and the loop ends. Requests waiting for their turn count
    // too.
    for (int seen = max_in_flight_.load(); now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
    }
    CannedReply reply = answer(request);
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      stop_wake_.wait_for(lock, reply.delay, [this] { return stopping_.load(); });
    }
    --in_flight_;
    // HEAD and statuses without a body go on to response_of() instead, and body_pieces is not
    // called.
    if (reply.body_pieces && request.method != "HEAD" && may_have_body(reply.status)) {
      write_in_pieces(stream, reply, keep_alive, stopping_, ec);
      if (!keep_alive) return;
      continue;
    }
    auto response = response_of(std::move(reply), keep_alive, request.method == "HEAD");
    http::write(stream, response, ec);
    if (!keep_alive) return;
  }
}

}  // namespace quaverlin::testing
