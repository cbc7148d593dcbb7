#include "trackers/tracker_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include "domains/certificates.hpp"
#include "http_fetch/http_fetch.hpp"

namespace quaverlin::trackers::testing {

namespace {

constexpr std::size_t kMaxRequest = 4 << 20;

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

TrackerServer::TrackerServer(Handler handler) : handler_(std::move(handler)) {
  auto ca_key = domains::generate_p256_key().value();
  auto ca = domains::make_ca_certificate(ca_key.get()).value();
  auto leaf = domains::make_leaf_certificate(ca.get(), ca_key.get(), {"localhost", "127.0.0.1"}).value();
  const auto ca_file = dir_ / "ca.pem";
  write_file(ca_file, domains::certificate_pem(ca.get()).value());
  tls_ = SSL_CTX_new(TLS_server_method());
  if (tls_ == nullptr || SSL_CTX_use_certificate(tls_, leaf.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_, leaf.key.get()) != 1) {
    throw std::runtime_error("cannot set up the test server's TLS");
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  http_fetch::trust_ca_file_for_testing(ca_file.string());
  thread_ = std::thread([this] { serve(); });
}

TrackerServer::~TrackerServer() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
  SSL_CTX_free(tls_);
  http_fetch::trust_ca_file_for_testing("");
}

std::string TrackerServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> TrackerServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TrackerServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void TrackerServer::serve() {
  while (!stop_) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    SSL* ssl = SSL_new(tls_);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) answer(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(client);
  }
}

void TrackerServer::answer(SSL* ssl) {
  std::string data;
  char buffer[8192];
  auto read_more = [&] {
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(got));
    return data.size() < kMaxRequest;
  };
  while (data.find("\r\n\r\n") == std::string::npos) {
    if (!read_more()) return;
  }
  const auto head_end = data.find("\r\n\r\n");
  RecordedRequest request;
  const std::size_t line_end = data.find("\r\n");
  const std::string first = data.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  for (std::size_t at = line_end + 2; at < head_end;) {
    const auto end = data.find("\r\n", at);
    const std::string line = data.substr(at, end - at);
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers[name] = value;
    }
    at = end + 2;
  }
  std::size_t length = 0;
  if (auto found = request.headers.find("content-length"); found != request.headers.end()) {
    length = std::min<std::size_t>(std::stoul(found->second), kMaxRequest);
  }
  while (data.size() < head_end + 4 + length) {
    if (!read_more()) break;
  }
  request.body = data.substr(head_end + 4, length);
  request.raw = std::move(data);
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  const CannedReply reply = handler(request);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  if (reply.content_type) text += "Content-Type: " + *reply.content_type + "\r\n";
  text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
  text += "Connection: close\r\n\r\n" + reply.body;
  SSL_write(ssl, text.data(), static_cast<int>(text.size()));
}

TrackerServer::Handler routes(std::vector<Route> table) {
  return [table = std::move(table)](const RecordedRequest& request) {
    for (const auto& route : table) {
      if (route.method == request.method && route.target == request.target) return route.reply;
    }
    return CannedReply{404, "no route for " + request.method + " " + request.target};
  };
}

}  // namespace quaverlin::trackers::testing
