#include "https_backend.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace quaverlin::migration::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

X509* make_certificate(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* cert = X509_new();
  check(cert != nullptr, "x509");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  const auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_subject_alt_name, "IP:127.0.0.1");
  }
  check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

HttpsBackend::HttpsBackend(const std::filesystem::path& folder, Handler handler) : handler_(std::move(handler)) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  check(ca_key != nullptr && server_key != nullptr, "keys");
  X509* ca = make_certificate(ca_key, "Quaverlin Test CA", nullptr, ca_key, true);
  X509* server = make_certificate(server_key, "127.0.0.1", ca, ca_key, false);
  std::filesystem::create_directories(folder);
  ca_file_ = folder / "test-ca.pem";
  FILE* out = std::fopen(ca_file_.c_str(), "w");
  check(out != nullptr && PEM_write_X509(out, ca) == 1, "write CA");
  std::fclose(out);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  check(ctx != nullptr && SSL_CTX_use_certificate(ctx, server) == 1 && SSL_CTX_use_PrivateKey(ctx, server_key) == 1,
        "server context");
  ctx_ = ctx;
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);

  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 16) == 0,
        "listen");
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpsBackend::~HttpsBackend() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpsBackend::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<quaverlin::testing::RecordedRequest> HttpsBackend::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsBackend::serve() {
  while (!stop_) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

void HttpsBackend::answer(int client) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, client);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string raw;
  char buffer[8192];
  std::size_t body_at = std::string::npos;
  std::size_t wanted = 0;
  quaverlin::testing::RecordedRequest request;
  for (;;) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
    if (body_at == std::string::npos) {
      const auto end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_at = end + 4;
      std::size_t line_end = raw.find("\r\n");
      const std::string first = raw.substr(0, line_end);
      const auto space = first.find(' ');
      request.method = first.substr(0, space);
      request.target = first.substr(space + 1, first.find(' ', space + 1) - space - 1);
      std::size_t at = line_end + 2;
      while (at < end) {
        const auto next = raw.find("\r\n", at);
        const std::string header = raw.substr(at, next - at);
        const auto colon = header.find(':');
        if (colon != std::string::npos) {
          auto value = header.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          request.headers[lower(header.substr(0, colon))] = value;
        }
        at = next + 2;
      }
      if (const auto it = request.headers.find("content-length"); it != request.headers.end()) {
        wanted = std::stoul(it->second);
      }
    }
    if (raw.size() >= body_at + wanted) break;
  }
  if (body_at != std::string::npos) {
    request.body = raw.substr(body_at, wanted);
    request.raw = raw;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const auto reply = handler_(request);
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\n";
    if (reply.content_type) text += "Content-Type: " + *reply.content_type + "\r\n";
    for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    std::size_t sent = 0;
    while (sent < text.size()) {
      const int n = SSL_write(ssl, text.data() + sent, static_cast<int>(text.size() - sent));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

}  // namespace quaverlin::migration::testing
