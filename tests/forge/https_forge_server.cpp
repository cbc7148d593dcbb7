#include "forge/https_forge_server.hpp"

namespace quaverlin::testing {
namespace {

CannedReply canned(ForgeReply reply) {
  CannedReply out{reply.status, std::move(reply.body), std::move(reply.headers), std::nullopt, reply.delay,
                  std::move(reply.body_pieces)};
  if (!reply.content_type.empty()) out.content_type = std::move(reply.content_type);
  return out;
}

ForgeRequest forge_request(const RecordedRequest& request) {
  return {request.connection, request.method, request.target, request.headers, request.body};
}

}  // namespace

// Each connection is kept alive while its client asks, and served on a
// thread of its own, so requests run at once and a reused connection shows
// in the log.
HttpsForgeServer::HttpsForgeServer(const TestForgeTls& tls, Handler handler)
    : server_(tls.authority(), [handler = std::move(handler)](const RecordedRequest& request) {
        return canned(handler(forge_request(request)));
      }) {}

HttpsForgeServer::~HttpsForgeServer() = default;

std::vector<ForgeRequest> HttpsForgeServer::requests() const {
  std::vector<ForgeRequest> out;
  for (const auto& request : server_.requests()) out.push_back(forge_request(request));
  return out;
}

void ForgeRoutes::set(const std::string& method_and_path, ForgeReply reply) {
  std::lock_guard lock(mutex_);
  by_path_[method_and_path] = std::move(reply);
}

void ForgeRoutes::set_exact(const std::string& method_and_target, ForgeReply reply) {
  std::lock_guard lock(mutex_);
  by_target_[method_and_target] = std::move(reply);
}

void ForgeRoutes::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

ForgeReply ForgeRoutes::answer(const ForgeRequest& request) const {
  std::lock_guard lock(mutex_);
  ForgeReply out{404, R"({"message":"Not Found"})", {}, "application/json", {}};
  const std::string key = request.method + " " + request.target;
  if (auto found = by_target_.find(key); found != by_target_.end()) {
    out = found->second;
  } else {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (auto by_path = by_path_.find(request.method + " " + path); by_path != by_path_.end()) out = by_path->second;
  }
  if (out.delay.count() == 0) out.delay = delay_;
  return out;
}

}  // namespace quaverlin::testing
