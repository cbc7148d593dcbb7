#pragma once
// The tests' HTTP server for the updater's tests: fixed answers by path, and
// the requests it received (head, and the body when one was sent). Plain
// HTTP by default; over HTTPS its certificate is signed by a test authority
// of its own, whose certificate `ca_file` names.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/recording_http_server.hpp"

namespace quaverlin::shell::test {

class LocalHttpServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  enum class Transport { plain_http, https };

  explicit LocalHttpServer(Transport transport = Transport::plain_http)
      : server_([this](const testing::RecordedRequest& request) { return routes_.answer(request); },
                {.tls = transport == Transport::https, .keep_alive = false, .one_at_a_time = true}) {}

  void set(const std::string& path, Answer answer) {
    routes_.set(path, testing::CannedReply{answer.status, std::move(answer.body), std::move(answer.headers), std::nullopt});
  }
  [[nodiscard]] std::string url(const std::string& path) const { return server_.url(path); }
  [[nodiscard]] std::vector<std::string> requests() const {
    std::vector<std::string> texts;
    for (const auto& request : server_.requests()) texts.push_back(request.raw);
    return texts;
  }
  // Over HTTPS only: the authority's certificate (PEM).
  [[nodiscard]] const std::filesystem::path& ca_file() const { return server_.ca_file(); }

 private:
  testing::StaticRoutes routes_;
  testing::HttpTestServer server_;
};

}  // namespace quaverlin::shell::test
