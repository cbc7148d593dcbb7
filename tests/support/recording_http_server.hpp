#pragma once
// The tests' HTTP server in plain HTTP/1.1 on 127.0.0.1, for outside
// services (a forge's REST interface, a package registry, an update feed):
// each request (method, target, headers, body, and the text as it came) is
// recorded and answered by the test's handler, one at a time, each
// connection closed after its answer. `StaticRoutes` answers from a table
// of targets instead of a handler.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_exchange.hpp"
#include "support/http_test_server.hpp"

namespace quaverlin::testing {

class RecordingHttpServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;

  explicit RecordingHttpServer(Handler handler)
      : server_(std::move(handler), {.tls = false, .keep_alive = false, .one_at_a_time = true}) {}
  RecordingHttpServer(const RecordingHttpServer&) = delete;
  RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string origin() const { return server_.origin(); }
  // The origin followed by `path`.
  [[nodiscard]] std::string url(const std::string& path = "") const { return origin() + path; }
  [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  HttpTestServer server_;
};

// Fixed answers by target ("not found" with 404 for the rest), changeable
// while the server runs.
class StaticRoutes {
 public:
  void set(const std::string& target, CannedReply reply);
  [[nodiscard]] CannedReply answer(const RecordedRequest& request) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CannedReply> routes_;
};

}  // namespace quaverlin::testing
