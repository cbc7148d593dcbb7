#pragma once
// A git remote over HTTPS on 127.0.0.1: TLS in front of a git server in
// plain HTTP (a GitHttpServer), under a certificate a test authority of its
// own signed for `names` (names under ".zorv", which nothing resolves, so
// that a client reaches it only through a ConnectProxy). Each request is
// relayed to the git server over a connection of its own and its answer sent
// back. The authority carries no name constraints: the git library's TLS
// reads no certificate that has them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quaverlin::testing {

class HttpsGitFront {
 public:
  // The authority's certificate goes to `ca_file`.
  HttpsGitFront(const std::filesystem::path& ca_file, const std::vector<std::string>& names, std::uint16_t git_port);
  HttpsGitFront(const HttpsGitFront&) = delete;
  HttpsGitFront& operator=(const HttpsGitFront&) = delete;
  ~HttpsGitFront();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  struct Tls;
  void serve(int client);
  bool track(int fd);
  void untrack(int fd);

  std::filesystem::path ca_file_;
  std::unique_ptr<Tls> tls_;
  std::uint16_t git_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::mutex mutex_;
  bool stopping_ = false;
  std::set<int> open_;
  std::vector<std::thread> served_;
  std::thread acceptor_;
};

// While it lives, the git library trusts the authority of `ca_file` alone;
// afterwards the bundle and folder start-up gives it again (SSL_CERT_FILE and
// SSL_CERT_DIR, else the system's bundle). Made once the program's git
// library is set up, which sets the trusted authorities the first time.
class GitTrustsAuthority {
 public:
  explicit GitTrustsAuthority(const std::filesystem::path& ca_file);
  GitTrustsAuthority(const GitTrustsAuthority&) = delete;
  GitTrustsAuthority& operator=(const GitTrustsAuthority&) = delete;
  ~GitTrustsAuthority();
};

}  // namespace quaverlin::testing
