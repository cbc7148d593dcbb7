#pragma once
// The one HTTP server of the tests, for outside services (forges, issue
// trackers, storage, the artifact store, update feeds): it listens on
// 127.0.0.1, over TLS with a certificate its own test authority signed for
// several host names (or in plain HTTP where the options say so), serves
// each connection on a thread of its own, records every request (with the
// connection it came on) before the handler answers it, holds an answer back
// for the reply's delay (cut short when the server stops), and keeps the
// most requests it had in flight at once. At stop every open connection is
// shut down and every thread joined.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_exchange.hpp"
#include "support/temp_dir.hpp"
#include "support/test_authority.hpp"

namespace quaverlin::testing {

struct HttpServerOptions {
  // Off: plain HTTP, no authority.
  bool tls = true;
  // The names the certificate holds (at least one a host name).
  std::vector<std::string> names = {"127.0.0.1", "localhost"};
  // Where the authority's certificate goes; empty: "test-ca.pem" in a
  // folder of the server's own.
  std::filesystem::path ca_file;
  // The authority's common name; empty: one of its own.
  std::string ca_name;
  // Whether a connection stays open for the next request when the client
  // asks; off, each answer says "Connection: close" and ends it.
  bool keep_alive = true;
  // Whether the handler is called for one request at a time.
  bool one_at_a_time = false;
  // Larger requests are refused with 413 and their connection closed.
  std::size_t body_limit = 16 << 20;
};

class HttpTestServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;

  explicit HttpTestServer(Handler handler, HttpServerOptions options = {});
  // Serves under the certificate `authority` signed (which outlives the
  // server); the options' names and authority fields are not used.
  HttpTestServer(const TestAuthority& authority, Handler handler, HttpServerOptions options = {});
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "<name>:<port>", "https://<name>:<port>" ("http://" without TLS) and the
  // origin followed by `path`.
  [[nodiscard]] std::string host(const std::string& name = "127.0.0.1") const;
  [[nodiscard]] std::string origin(const std::string& name = "127.0.0.1") const {
    return (options_.tls ? "https://" : "http://") + host(name);
  }
  [[nodiscard]] std::string url(const std::string& path = "") const { return origin() + path; }
  // "<name>:<port>:127.0.0.1", for a transport's table of names.
  [[nodiscard]] std::string resolve_entry(const std::string& name) const { return host(name) + ":127.0.0.1"; }
  // With TLS only.
  [[nodiscard]] const TestAuthority& authority() const { return *authority_; }
  [[nodiscard]] const std::filesystem::path& ca_file() const { return authority_->ca_file(); }

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] int max_in_flight() const { return max_in_flight_.load(); }
  // Forgets the requests and the most in flight.
  void reset_counts();
  void set_handler(Handler handler);

 private:
  struct Tls;
  struct Connection;
  void serve();
  void serve_connection(Connection& connection);
  template <class Stream>
  void exchange(Stream& stream, int connection_id);
  CannedReply answer(const RecordedRequest& request);
  void join_finished();
  void start();

  HttpServerOptions options_;
  TempDir dir_;
  std::unique_ptr<TestAuthority> own_authority_;
  const TestAuthority* authority_ = nullptr;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};

  mutable std::mutex handler_mutex_;
  Handler handler_;
  std::mutex turn_;  // held around the handler when one_at_a_time

  mutable std::mutex mutex_;
  std::condition_variable stop_wake_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

}  // namespace quaverlin::testing
