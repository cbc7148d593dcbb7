#pragma once
// A forge stand-in for the tests: an HTTPS server on 127.0.0.1 whose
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
};

// The test authority and one server certificate for `names` (each under
// ".zorv"). `ca_file()` is the authority's certificate in PEM.
class TestForgeTls {
 public:
  TestForgeTls(const std::filesystem::path& dir, const std::vector<std::string>& names);
  ~TestForgeTls();
  TestForgeTls(const TestForgeTls&) = delete;
  TestForgeTls& operator=(const TestForgeTls&) = delete;
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }
  [[nodiscard]] const std::string& cert_pem() const { return cert_pem_; }
  [[nodiscard]] const std::string& key_pem() const { return key_pem_; }

 private:
  std::filesystem::path ca_file_;
  std::string cert_pem_;
  std::string key_pem_;
};

class HttpsForgeServer {
 public:
  using Handler = std::function<ForgeReply(const ForgeRequest&)>;

  HttpsForgeServer(const TestForgeTls& tls, Handler handler);
  ~HttpsForgeServer();
  HttpsForgeServer(const HttpsForgeServer&) = delete;
  HttpsForgeServer& operator=(const HttpsForgeServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "https://<host>:<port>"
  [[nodiscard]] std::string origin(const std::string& host) const;
  // "<host>:<port>:127.0.0.1", for the transport's name table.
  [[nodiscard]] std::string resolve_entry(const std::string& host) const;
  [[nodiscard]] std::vector<ForgeRequest> requests() const;
  [[nodiscard]] int max_in_flight() const { return max_in_flight_.load(); }
  void reset_counts();

 private:
  struct Impl;
  void serve();
  void serve_connection(int id, int fd);

  Handler handler_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  mutable std::mutex mutex_;
  std::condition_variable stop_wake_;
  std::vector<ForgeRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_thread_;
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
