/*
 * Keeps canned replies by exact request target under one mutex, so a test can change a route while
 * a server thread is reading the table.
 */
#include "support/recording_http_server.hpp"

namespace quaverlin::testing {

void StaticRoutes::set(const std::string& target, CannedReply reply) {
  std::lock_guard lock(mutex_);
  routes_[target] = std::move(reply);
}

CannedReply StaticRoutes::answer(const RecordedRequest& request) const {
  std::lock_guard lock(mutex_);
  if (auto found = routes_.find(request.target); found != routes_.end()) return found->second;
  return CannedReply{404, "not found", {}, std::nullopt};
}

}  // namespace quaverlin::testing
