#pragma once
// An outside service over HTTPS on 127.0.0.1: a RecordingHttpServer behind a
// TLS front whose certificate (for 127.0.0.1, localhost and gitlab.localhost) a test
// certificate authority of its own signs. The authority's certificate is
// written to a file; a test trusts it by pointing SSL_CERT_FILE there, the
// way the program finds its certificate bundle.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::testing {

class RecordingHttpsServer {
 public:
  explicit RecordingHttpsServer(RecordingHttpServer::Handler handler);
  ~RecordingHttpsServer();
  RecordingHttpsServer(const RecordingHttpsServer&) = delete;
  RecordingHttpsServer& operator=(const RecordingHttpsServer&) = delete;

  // "https://127.0.0.1:<port>".
  [[nodiscard]] std::string origin() const;
  // "127.0.0.1:<port>": the host as an account stores it.
  [[nodiscard]] std::string host() const;
  [[nodiscard]] std::string url(const std::string& path = "") const { return origin() + path; }
  [[nodiscard]] std::vector<RecordedRequest> requests() const { return plain_.requests(); }
  // The test authority's certificate (PEM).
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  struct Tls;
  void serve();
  void relay(int client);

  RecordingHttpServer plain_;
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<Tls> tls_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quaverlin::testing
