#pragma once
// The one small HTTP/1.1 server of the tests, on 127.0.0.1, for outside
// services (a forge's REST interface, a package registry, an update feed):
// each request (method, target, headers, body, and the text as it came) is
// recorded and answered by the test's handler, one connection at a time,
// each closed after its answer. `StaticRoutes` answers from a table of
// targets instead of a handler.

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

namespace quaverlin::testing {

class RecordingHttpServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;

  explicit RecordingHttpServer(Handler handler);
  ~RecordingHttpServer();
  RecordingHttpServer(const RecordingHttpServer&) = delete;
  RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string origin() const;
  // The origin followed by `path`.
  [[nodiscard]] std::string url(const std::string& path = "") const { return origin() + path; }
  [[nodiscard]] std::vector<RecordedRequest> requests() const;

 private:
  void serve();
  void answer(int client);

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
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
