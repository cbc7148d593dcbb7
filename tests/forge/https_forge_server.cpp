#include "forge/https_forge_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "domains/certificates.hpp"

namespace quaverlin::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

TestForgeTls::TestForgeTls(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  auto ca_key = domains::generate_p256_key();
  if (!ca_key) throw std::runtime_error(ca_key.error().display());
  auto ca = domains::make_ca_certificate(ca_key->get());
  if (!ca) throw std::runtime_error(ca.error().display());
  auto leaf = domains::make_leaf_certificate(ca->get(), ca_key->get(), names);
  if (!leaf) throw std::runtime_error(leaf.error().display());
  auto ca_pem = domains::certificate_pem(ca->get());
  auto cert_pem = domains::certificate_pem(leaf->cert.get());
  auto key_pem = domains::private_key_pem(leaf->key.get());
  if (!ca_pem || !cert_pem || !key_pem) throw std::runtime_error("PEM writing failed");
  cert_pem_ = *cert_pem;
  key_pem_ = *key_pem;
  std::filesystem::create_directories(dir);
  ca_file_ = dir / "forge-test-ca.pem";
  std::ofstream(ca_file_) << *ca_pem;
}

TestForgeTls::~TestForgeTls() = default;

struct HttpsForgeServer::Impl {
  asio::ssl::context context{asio::ssl::context::tls_server};
  int listen_fd = -1;
};

HttpsForgeServer::HttpsForgeServer(const TestForgeTls& tls, Handler handler)
    : handler_(std::move(handler)), impl_(std::make_unique<Impl>()) {
  impl_->context.use_certificate_chain(asio::buffer(tls.cert_pem()));
  impl_->context.use_private_key(asio::buffer(tls.key_pem()), asio::ssl::context::pem);
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0) {
    ::close(impl_->listen_fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t size = sizeof address;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  acceptor_thread_ = std::thread([this] { serve(); });
}

HttpsForgeServer::~HttpsForgeServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_wake_.notify_all();
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  acceptor_thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : connections_) thread.join();
  ::close(impl_->listen_fd);
}

std::string HttpsForgeServer::origin(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_);
}

std::string HttpsForgeServer::resolve_entry(const std::string& host) const {
  return host + ":" + std::to_string(port_) + ":127.0.0.1";
}

std::vector<ForgeRequest> HttpsForgeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsForgeServer::reset_counts() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  max_in_flight_ = 0;
}

void HttpsForgeServer::serve() {
  int next_id = 0;
  while (!stopping_) {
    const int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    const int id = ++next_id;
    connections_.emplace_back([this, id, fd] { serve_connection(id, fd); });
  }
}

void HttpsForgeServer::serve_connection(int id, int fd) {
  asio::io_context io;
  beast::error_code ec;
  asio::ip::tcp::socket socket(io);
  socket.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    ::close(fd);
    return;
  }
  asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), impl_->context);
  stream.handshake(asio::ssl::stream_base::server, ec);
  beast::flat_buffer buffer;
  while (!ec && !stopping_) {
    http::request<http::string_body> request;
    http::read(stream, buffer, request, ec);
    if (ec) break;
    ForgeRequest recorded;
    recorded.connection = id;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) recorded.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    recorded.body = request.body();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
    }
    const int now = ++in_flight_;
    for (int seen = max_in_flight_.load(); now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
    }
    ForgeReply reply = handler_(recorded);
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      stop_wake_.wait_for(lock, reply.delay, [this] { return stopping_.load(); });
    }
    http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
    if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = std::move(reply.body);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    --in_flight_;
    http::write(stream, response, ec);
    if (!request.keep_alive()) break;
  }
  stream.shutdown(ec);
  // Off the list before the socket closes it, so a shutdown from the
  // destructor never meets a descriptor number used again elsewhere.
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
}

void ForgeRoutes::set(const std::string& method_and_path, ForgeReply reply) {
  std::lock_guard lock(mutex_);
  by_path_[method_and_path] = std::move(reply);
}

void ForgeRoutes::set_exact(const std::string& method_and_target, ForgeReply reply) {
  std::lock_guard lock(mutex_);
  by_target_[method_and_target] = std::move(reply);
}

void ForgeRoutes::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

ForgeReply ForgeRoutes::answer(const ForgeRequest& request) const {
  std::lock_guard lock(mutex_);
  ForgeReply out{404, R"({"message":"Not Found"})", {}, "application/json", {}};
  const std::string key = request.method + " " + request.target;
  if (auto found = by_target_.find(key); found != by_target_.end()) {
    out = found->second;
  } else {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (auto by_path = by_path_.find(request.method + " " + path); by_path != by_path_.end()) out = by_path->second;
  }
  if (out.delay.count() == 0) out.delay = delay_;
  return out;
}

}  // namespace quaverlin::testing
