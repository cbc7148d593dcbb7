#pragma once
// The tests' HTTP server for the updater's tests: fixed answers by path, and
// the requests it received (head, and the body when one was sent).

#include <string>
#include <utility>
#include <vector>

#include "support/recording_http_server.hpp"

namespace quaverlin::shell::test {

class LocalHttpServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  LocalHttpServer() : server_([this](const testing::RecordedRequest& request) { return routes_.answer(request); }) {}

  void set(const std::string& path, Answer answer) {
    routes_.set(path, testing::CannedReply{answer.status, std::move(answer.body), std::move(answer.headers), std::nullopt});
  }
  [[nodiscard]] std::string url(const std::string& path) const { return server_.url(path); }
  [[nodiscard]] std::vector<std::string> requests() const {
    std::vector<std::string> texts;
    for (const auto& request : server_.requests()) texts.push_back(request.raw);
    return texts;
  }

 private:
  testing::StaticRoutes routes_;
  testing::RecordingHttpServer server_;
};

}  // namespace quaverlin::shell::test
