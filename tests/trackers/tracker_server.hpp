#pragma once
// A tracker's API for the tests: the tests' HTTPS server on 127.0.0.1 whose
// certificate is signed by a CA made for the test run, trusted by the HTTP
// layer for the server's lifetime. Each request is recorded and answered by
// the test's handler, one at a time, each connection closed after its answer.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "support/http_test_server.hpp"
#include "support/recording_http_server.hpp"
#include "support/temp_dir.hpp"
#include "trackers/tracker_http.hpp"

namespace quaverlin::trackers::testing {

using quaverlin::testing::CannedReply;
using quaverlin::testing::RecordedRequest;

class TrackerServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;

  explicit TrackerServer(Handler handler);
  ~TrackerServer();
  TrackerServer(const TrackerServer&) = delete;
  TrackerServer& operator=(const TrackerServer&) = delete;

  // "127.0.0.1:<port>" and "https://127.0.0.1:<port>".
  [[nodiscard]] std::string host() const { return server_.host(); }
  [[nodiscard]] std::string origin() const { return "https://" + host(); }
  // The PEM file of the CA that signed the server's certificate.
  [[nodiscard]] std::filesystem::path ca_file() const { return server_.ca_file(); }
  [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }
  void set_handler(Handler handler) { server_.set_handler(std::move(handler)); }

 private:
  quaverlin::testing::HttpTestServer server_;
};

// A handler answering by "METHOD target" (the target with its query) from
// a table; anything else is 404 and named in the answer.
struct Route {
  std::string method;
  std::string target;
  CannedReply reply;
};
TrackerServer::Handler routes(std::vector<Route> table);

// Linear's and Trello's public hosts pointed at `origin` for the guard's
// lifetime, whichever way the test leaves.
struct ScopedTrackerHosts {
  explicit ScopedTrackerHosts(const std::string& origin) {
    TrackerHosts hosts;
    hosts.linear_api = origin;
    hosts.trello_api = origin;
    set_tracker_hosts_for_testing(hosts);
  }
  ~ScopedTrackerHosts() { clear_tracker_hosts_for_testing(); }
  ScopedTrackerHosts(const ScopedTrackerHosts&) = delete;
  ScopedTrackerHosts& operator=(const ScopedTrackerHosts&) = delete;
};

}  // namespace quaverlin::trackers::testing
