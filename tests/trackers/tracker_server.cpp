/*
 * Runs the tests' HTTPS server with its CA trusted from construction to destruction, and builds
 * handlers that answer from a fixed table.
 */
#include "trackers/tracker_server.hpp"

#include "http_fetch/http_fetch.hpp"

namespace quaverlin::trackers::testing {

TrackerServer::TrackerServer(Handler handler)
    : server_(std::move(handler), {.names = {"localhost", "127.0.0.1"}, .keep_alive = false, .one_at_a_time = true}) {
  http_fetch::trust_ca_file_for_testing(server_.ca_file().string());
}

TrackerServer::~TrackerServer() { http_fetch::trust_ca_file_for_testing(""); }

TrackerServer::Handler routes(std::vector<Route> table) {
  return [table = std::move(table)](const RecordedRequest& request) {
    // The first route equal in method and whole target wins, so a later duplicate is never
    // reached.
    for (const auto& route : table) {
      if (route.method == request.method && route.target == request.target) return route.reply;
    }
    return CannedReply{404, "no route for " + request.method + " " + request.target};
  };
}

}  // namespace quaverlin::trackers::testing
