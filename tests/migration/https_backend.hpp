#pragma once
// The artifact store's stand-in for the tests: the tests' HTTPS server on
// 127.0.0.1, whose certificate a CA made for the test signs (its certificate
// in `ca_file()`, for SSL_CERT_FILE). Each request is recorded and answered
// by the test's handler, one at a time, each connection closed after its
// answer. Its CA's name is its own, so one bundle can trust it beside the
// sync backend's authority.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/recording_http_server.hpp"

namespace quaverlin::migration::testing {

class HttpsBackend {
 public:
  using Handler = std::function<quaverlin::testing::CannedReply(const quaverlin::testing::RecordedRequest&)>;
  HttpsBackend(const std::filesystem::path& folder, Handler handler);
  HttpsBackend(const HttpsBackend&) = delete;
  HttpsBackend& operator=(const HttpsBackend&) = delete;

  [[nodiscard]] std::string origin() const { return server_.origin(); }  // "https://127.0.0.1:<port>"
  [[nodiscard]] const std::filesystem::path& ca_file() const { return server_.ca_file(); }
  [[nodiscard]] std::vector<quaverlin::testing::RecordedRequest> requests() const { return server_.requests(); }

 private:
  quaverlin::testing::HttpTestServer server_;
};

}  // namespace quaverlin::migration::testing
