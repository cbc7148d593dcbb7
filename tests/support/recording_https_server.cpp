/*
 * Puts TLS in front of a plain recording server: the constructor makes a certificate authority,
 * signs a loopback certificate with it and starts a thread that accepts connections. The thread
 * takes them one after another, opens a plain connection for each and copies bytes both ways, so
 * the handler sees decrypted HTTP. The destructor ends the thread through `stop_` and the
 * listening socket.
 */
#include "support/recording_https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <openssl/ssl.h>

#include "domains/certificates.hpp"
#include "domains/openssl_handles.hpp"

namespace quaverlin::testing {

struct RecordingHttpsServer::Tls {
  std::unique_ptr<SSL_CTX, domains::OpensslFree> context;
};

namespace {

int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  // Port 0 in the zeroed address lets the kernel pick a free port; getsockname reads back which
  // one.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int connect_to_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

template <class T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().text());
  return std::move(*result);
}

int port_of(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

}  // namespace

RecordingHttpsServer::RecordingHttpsServer(RecordingHttpServer::Handler handler)
    : plain_(std::move(handler)), ca_file_(dir_ / "test-ca.pem"), tls_(std::make_unique<Tls>()) {
  auto ca_key = must(domains::generate_p256_key());
  auto ca_cert = must(domains::make_ca_certificate(ca_key.get()));
  // "gitlab.localhost" reaches loopback too, for remote URLs that must read as GitLab's.
  auto leaf = must(domains::make_leaf_certificate(ca_cert.get(), ca_key.get(),
                                                  {"127.0.0.1", "localhost", "gitlab.localhost"}));
  std::ofstream(ca_file_) << must(domains::certificate_pem(ca_cert.get()));

  tls_->context.reset(SSL_CTX_new(TLS_server_method()));
  if (!tls_->context || SSL_CTX_use_certificate(tls_->context.get(), leaf.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->context.get(), leaf.key.get()) != 1) {
    throw std::runtime_error("cannot set up the test TLS server: " + domains::openssl_error_text());
  }
  fd_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

RecordingHttpsServer::~RecordingHttpsServer() {
  // Shutting down the listening socket wakes a blocked accept4 with an error, which ends serve().
  // The descriptor is closed only after the join, so the thread cannot accept on a number that has
  // been reused.
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

std::string RecordingHttpsServer::origin() const { return "https://" + host(); }
std::string RecordingHttpsServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

void RecordingHttpsServer::serve() {
  while (!stop_) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    // A client that stops half way cannot hold the server for ever.
    timeval limit{30, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    relay(client);
    ::close(client);
  }
}

// Decrypts one connection and passes its bytes to the plain server and
// back, until either side closes (the plain server closes after its answer).
void RecordingHttpsServer::relay(int client) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls_->context.get()), SSL_free);
  // A failed handshake ends here, before the plain connection is opened, so no handler runs for
  // it.
  if (!ssl || SSL_set_fd(ssl.get(), client) != 1 || SSL_accept(ssl.get()) != 1) return;
  const int inner = connect_to_loopback(port_of(plain_.origin()));
  if (inner < 0) return;
  char buffer[16384];
  bool open = true;
  while (open) {
    // poll sees only the socket, not bytes OpenSSL has already read and decrypted; waiting while
    // some are pending could stall until the 30-second limit.
    if (SSL_pending(ssl.get()) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {inner, POLLIN, 0}};
      if (::poll(fds, 2, 30'000) <= 0) break;
      // The reply side goes first. When the plain server closes, recv returns 0 after the last
      // byte and the relay ends.
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t got = ::recv(inner, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        if (SSL_write(ssl.get(), buffer, static_cast<int>(got)) <= 0) break;
        continue;
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    }
    const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (got <= 0) {
      open = false;
      break;
    }
    // send may take only part of the buffer, so the rest goes out from `sent`. MSG_NOSIGNAL makes
    // a closed peer an error instead of a SIGPIPE that would end the test program.
    for (int sent = 0; sent < got;) {
      const ssize_t n = ::send(inner, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
      if (n <= 0) {
        open = false;
        break;
      }
      sent += static_cast<int>(n);
    }
  }
  SSL_shutdown(ssl.get());
  ::close(inner);
}

}  // namespace quaverlin::testing
