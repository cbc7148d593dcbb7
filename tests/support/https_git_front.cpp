/*
 * Ends TLS on a loopback port and passes HTTP messages on to a plain git server, with one blocking
 * thread for each accepted connection. The constructor makes the certificates, loads them into the
 * shared TLS context, and only then listens and starts the acceptor. Sockets in use are listed in
 * open_ under mutex_, so that the destructor can shut them down and wake the threads blocked on
 * them. Apart from that, GitTrustsAuthority points libgit2's process-wide certificate locations at
 * a test authority and chooses them afresh when it goes.
 */
#include "support/https_git_front.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <git2.h>
#include <openssl/x509.h>

#include "domains/certificates.hpp"
#include "support/loopback_listener.hpp"

namespace quaverlin::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

template <class T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error("git front's authority: " + result.error().display());
  return std::move(*result);
}

// The program's authority profile without its name constraints, signed
// again, and its certificate for `names` (certificate and key, PEM); the
// authority's certificate is written to `ca_file`.
std::pair<std::string, std::string> make_authority(const std::filesystem::path& ca_file,
                                                   const std::vector<std::string>& names) {
  auto ca_key = must(domains::generate_p256_key());
  auto ca = must(domains::make_ca_certificate(ca_key.get()));
  // The search from -1 starts at the first extension, and a negative answer means there is none to
  // remove. X509_delete_ext hands the extension over, so it is freed here.
  const int constraints = X509_get_ext_by_NID(ca.get(), NID_name_constraints, -1);
  if (constraints >= 0) X509_EXTENSION_free(X509_delete_ext(ca.get(), constraints));
  // Removing the extension changed the signed part of the certificate, so the old signature no
  // longer fits it. This has to come before the PEM is written.
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) <= 0) {
    throw std::runtime_error("git front's authority: not signed");
  }
  auto leaf = must(domains::make_leaf_certificate(ca.get(), ca_key.get(), names));
  if (ca_file.has_parent_path()) std::filesystem::create_directories(ca_file.parent_path());
  std::ofstream out(ca_file, std::ios::binary | std::ios::trunc);
  out << must(domains::certificate_pem(ca.get()));
  // The flush brings a failed open or write to light here, before a client reads the file.
  if (!out.flush()) throw std::runtime_error("git front's authority: cannot write " + ca_file.string());
  return {must(domains::certificate_pem(leaf.cert.get())), must(domains::private_key_pem(leaf.key.get()))};
}

}  // namespace

struct HttpsGitFront::Tls {
  asio::ssl::context context{asio::ssl::context::tls_server};
};

HttpsGitFront::HttpsGitFront(const std::filesystem::path& ca_file, const std::vector<std::string>& names,
                             std::uint16_t git_port)
    : ca_file_(ca_file), tls_(std::make_unique<Tls>()), git_port_(git_port) {
  const auto [cert_pem, key_pem] = make_authority(ca_file, names);
  tls_->context.use_certificate_chain(asio::buffer(cert_pem));
  tls_->context.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  listener_ = listen_loopback(port_);
  acceptor_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (!track(fd)) {
        ::close(fd);
        return;
      }
      std::lock_guard lock(mutex_);
      served_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

HttpsGitFront::~HttpsGitFront() {
  // A listening socket shut down fails the accept; each open connection
  // shut down ends its exchange.
  ::shutdown(listener_, SHUT_RDWR);
  // Joined before served_ is walked: after this no thread adds to it, so the joins below need no
  // lock.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the shutdowns: a socket is either in open_ and shut down here, or
    // its track() comes later and is refused.
    stopping_ = true;
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // The lock is released by now, since each serve() thread takes it in untrack() before it ends.
  for (auto& served : served_) served.join();
  ::close(listener_);
}

bool HttpsGitFront::track(int fd) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  open_.insert(fd);
  return true;
}

// Called while the descriptor is still open: once closed, its number may go to another socket,
// which the destructor would then shut down.
void HttpsGitFront::untrack(int fd) {
  std::lock_guard lock(mutex_);
  open_.erase(fd);
}

// Each request of the client's connection goes on to the git server over a
// connection of its own, and its answer back, until either end stops.
void HttpsGitFront::serve(int client) {
  {
    asio::io_context io;
    beast::error_code ec;
    asio::ip::tcp::socket socket(io);
    // The stream closes a copy: `client` itself is closed once it is off the list.
    socket.assign(asio::ip::tcp::v4(), ::dup(client), ec);
    // The duplicate shares its connection with `client`, so the destructor's shutdown of `client`
    // also ends reads through this stream.
    asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), tls_->context);
    if (!ec) tls.handshake(asio::ssl::stream_base::server, ec);
    // Lives across the loop: a read may take in bytes of the next request, which the next round
    // parses first.
    beast::flat_buffer from_client;
    while (!ec) {
      http::request_parser<http::string_body> request_parser;
      // Beast's default body limits, 1 MB for requests and 8 MB for responses, would fail larger
      // packs.
      request_parser.body_limit(boost::none);
      http::read(tls, from_client, request_parser, ec);
      if (ec) break;
      auto request = request_parser.release();
      // Read before the request is switched to "close" for the git server; the answer gets the
      // client's own choice back.
      const bool keep_alive = request.keep_alive();
      // The parser has joined a chunked body into one string, so the headers are made to fit it.
      request.prepare_payload();
      request.keep_alive(false);

      asio::ip::tcp::socket git(io);
      git.connect({asio::ip::make_address_v4("127.0.0.1"), git_port_}, ec);
      if (ec || !track(git.native_handle())) break;
      http::write(git, request, ec);
      beast::flat_buffer from_git;
      http::response_parser<http::string_body> response_parser;
      response_parser.body_limit(boost::none);
      if (!ec) http::read(git, from_git, response_parser, ec);
      untrack(git.native_handle());
      if (ec) break;
      auto response = response_parser.release();
      response.prepare_payload();
      response.keep_alive(keep_alive);
      http::write(tls, response, ec);
      if (!keep_alive) break;
    }
  }
  untrack(client);
  ::close(client);
}

namespace {

// The library stays set up (its settings would go with a last shutdown).
void trust_for_git(const char* file, const char* folder) {
  git_libgit2_init();
  if (git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, file, folder) < 0) {
    const git_error* error = git_error_last();
    throw std::runtime_error(std::string("the git library took no certificate locations: ") +
                             (error != nullptr && error->message != nullptr ? error->message : "no reason given"));
  }
}

// Null for an unset or an empty variable alike.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

GitTrustsAuthority::GitTrustsAuthority(const std::filesystem::path& ca_file) {
  trust_for_git(ca_file.c_str(), nullptr);
}

GitTrustsAuthority::~GitTrustsAuthority() {
  const char* file = non_empty_env("SSL_CERT_FILE");
  const char* folder = non_empty_env("SSL_CERT_DIR");
  // One variable is enough to skip the defaults: with only SSL_CERT_DIR set, `file` stays null and
  // the folder alone is passed.
  if (file == nullptr && folder == nullptr) {
    std::error_code ec;
    constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
    if (std::filesystem::is_regular_file(kBundle, ec)) {
      file = kBundle;
    } else {
      folder = "/etc/ssl/certs";
    }
  }
  // An exception leaving a destructor would end the program.
  try {
    trust_for_git(file, folder);
  } catch (const std::exception&) {
    // Left trusting the test's authority alone: later requests fail their
    // certificate check; nothing is trusted that was not.
  }
}

}  // namespace quaverlin::testing
