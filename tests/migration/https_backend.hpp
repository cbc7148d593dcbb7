#pragma once
// The artifact store's stand-in for the tests: an HTTPS server on 127.0.0.1
// whose certificate a CA made for the test signs (its certificate in
// `ca_file()`, for SSL_CERT_FILE). Each request is recorded and answered by
// the test's handler, one connection at a time. Its CA's name is its own, so
// one bundle can trust it beside the sync backend's authority (which shares
// its name with the other test servers' authorities).

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_http_server.hpp"

namespace quaverlin::migration::testing {

class HttpsBackend {
 public:
  using Handler = std::function<quaverlin::testing::CannedReply(const quaverlin::testing::RecordedRequest&)>;
  HttpsBackend(const std::filesystem::path& folder, Handler handler);
  ~HttpsBackend();
  HttpsBackend(const HttpsBackend&) = delete;
  HttpsBackend& operator=(const HttpsBackend&) = delete;

  [[nodiscard]] std::string origin() const;  // "https://127.0.0.1:<port>"
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }
  [[nodiscard]] std::vector<quaverlin::testing::RecordedRequest> requests() const;

 private:
  void serve();
  void answer(int client);

  Handler handler_;
  std::filesystem::path ca_file_;
  void* ctx_ = nullptr;  // SSL_CTX
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<quaverlin::testing::RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace quaverlin::migration::testing
