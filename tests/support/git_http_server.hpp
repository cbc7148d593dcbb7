#pragma once
// A git remote over smart HTTP on the loopback interface: a small HTTP/1.1
// server that hands every request to `git http-backend` as a CGI program.
// It can demand Basic credentials and records every request with the
// credentials it carried, so tests can count exactly how many attempts a
// client made and check that a token never reached the wrong server.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quaverlin::testing {

struct BasicCredentials {
  std::string user;
  std::string password;
  friend bool operator==(const BasicCredentials&, const BasicCredentials&) = default;
};

struct HttpRequestRecord {
  std::string method;
  std::string target;
  // The credentials of the Authorization header, when it carried any.
  std::optional<BasicCredentials> presented;
  int status = 0;
};

struct GitHttpServerOptions {
  // The folder whose bare repositories are served ("<root>/<name>.git" is
  // reached as "/<name>.git").
  std::filesystem::path project_root;
  // Any loopback address: 127.0.0.2 stands for a second host.
  std::string bind_address = "127.0.0.1";
  // When set, requests without these credentials get 401 with a Basic
  // challenge. The password is checked; any user name is accepted unless
  // `check_user` is set.
  std::optional<BasicCredentials> required;
  bool check_user = false;
  // Called (on the serving thread) before each request is answered: a test
  // changes the served repositories at a chosen moment of a client's work.
  std::function<void(const HttpRequestRecord&)> before_answer;
};

class GitHttpServer {
 public:
  explicit GitHttpServer(GitHttpServerOptions options);
  GitHttpServer(const GitHttpServer&) = delete;
  GitHttpServer& operator=(const GitHttpServer&) = delete;
  ~GitHttpServer();

  [[nodiscard]] std::uint16_t port() const;
  // "http://<address>:<port>/<name>".
  [[nodiscard]] std::string url(std::string_view repo_name) const;

  [[nodiscard]] std::vector<HttpRequestRecord> requests() const;
  // Requests that carried credentials: the client's attempts to sign in.
  [[nodiscard]] std::vector<BasicCredentials> credential_attempts() const;
  void clear_requests();
  // While stalled, every request is read and not answered (a remote that
  // hangs); unstalling answers the held ones.
  void stall(bool stalled);
  // The targets of the requests read while stalled and not answered yet, in
  // order of target: what a client sent a hanging remote.
  [[nodiscard]] std::vector<std::string> held_requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quaverlin::testing
