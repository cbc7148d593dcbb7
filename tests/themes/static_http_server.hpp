#pragma once
// The tests' HTTP server answering GETs from a table of targets (404 for the
// rest), for the registry tests: remembers the targets asked for.

#include <string>
#include <vector>

#include "support/recording_http_server.hpp"

namespace quaverlin::testing {

class StaticHttpServer {
 public:
  StaticHttpServer() : server_([this](const RecordedRequest& request) { return routes_.answer(request); }) {}

  void set(const std::string& target, std::string body, int status = 200) {
    routes_.set(target, CannedReply{status, std::move(body), {}, std::nullopt});
  }
  [[nodiscard]] std::string url(const std::string& path = "") const { return server_.url(path); }
  [[nodiscard]] std::vector<std::string> requests() const {
    std::vector<std::string> targets;
    for (const auto& request : server_.requests()) targets.push_back(request.target);
    return targets;
  }

 private:
  StaticRoutes routes_;
  RecordingHttpServer server_;
};

}  // namespace quaverlin::testing
