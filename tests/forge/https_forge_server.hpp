#pragma once
// A forge stand-in for the tests: the tests' HTTPS server on 127.0.0.1 whose
// certificate a test authority signed for the forge host names the test
// uses, each connection kept alive and served on a thread of its own (so
// requests run at once and a reused connection shows in the log). Every
// request is recorded with the connection it came on; each answer may be
// held back for a while, and the most requests in flight at once are kept.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_exchange.hpp"
#include "support/http_test_server.hpp"
#include "support/test_authority.hpp"

namespace quaverlin::testing {

struct ForgeRequest {
  int connection = 0;  // 1 for the first connection accepted, and so on
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  [[nodiscard]] std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  [[nodiscard]] bool has_header(const std::string& name) const { return headers.contains(name); }
};

struct ForgeReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  // A body sent piece by piece instead of `body` (CannedReply::body_pieces).
  std::function<std::string()> body_pieces;
};

// The test authority and one server certificate for `names` (each under
// ".zorv"). `ca_file()` is the authority's certificate in PEM.
class TestForgeTls {
 public:
  TestForgeTls(const std::filesystem::path& dir, const std::vector<std::string>& names)
      : authority_(dir / "forge-test-ca.pem", names) {}
  TestForgeTls(const TestForgeTls&) = delete;
  TestForgeTls& operator=(const TestForgeTls&) = delete;
  [[nodiscard]] const std::filesystem::path& ca_file() const { return authority_.ca_file(); }
  [[nodiscard]] const std::string& cert_pem() const { return authority_.cert_pem(); }
  [[nodiscard]] const std::string& key_pem() const { return authority_.key_pem(); }
  [[nodiscard]] const TestAuthority& authority() const { return authority_; }

 private:
  TestAuthority authority_;
};

class HttpsForgeServer {
 public:
  using Handler = std::function<ForgeReply(const ForgeRequest&)>;

  HttpsForgeServer(const TestForgeTls& tls, Handler handler);
  ~HttpsForgeServer();
  HttpsForgeServer(const HttpsForgeServer&) = delete;
  HttpsForgeServer& operator=(const HttpsForgeServer&) = delete;

  [[nodiscard]] int port() const { return server_.port(); }
  // "https://<host>:<port>"
  [[nodiscard]] std::string origin(const std::string& host) const { return server_.origin(host); }
  // "<host>:<port>:127.0.0.1", for the transport's name table.
  [[nodiscard]] std::string resolve_entry(const std::string& host) const { return server_.resolve_entry(host); }
  [[nodiscard]] std::vector<ForgeRequest> requests() const;
  [[nodiscard]] int max_in_flight() const { return server_.max_in_flight(); }
  void reset_counts() { server_.reset_counts(); }

 private:
  HttpTestServer server_;
};

// Answers by method and path (the target without its query), with a
// fallback of 404. Safe to change while the server runs.
class ForgeRoutes {
 public:
  void set(const std::string& method_and_path, ForgeReply reply);
  // Matches the whole target, query included, before the path alone.
  void set_exact(const std::string& method_and_target, ForgeReply reply);
  void set_delay(std::chrono::milliseconds delay);
  [[nodiscard]] ForgeReply answer(const ForgeRequest& request) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ForgeReply> by_path_;
  std::map<std::string, ForgeReply> by_target_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace quaverlin::testing
