#pragma once
// An outside service over HTTPS on 127.0.0.1, with a certificate (for
// 127.0.0.1, localhost and gitlab.localhost) a test certificate authority of
// its own signs. The authority's certificate is written to a file; a test
// trusts it by pointing SSL_CERT_FILE there, the way the program finds its
// certificate bundle. The handler answers one request at a time, each
// connection closed after its answer.

#include <filesystem>
#include <string>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/recording_http_server.hpp"

namespace quaverlin::testing {

class RecordingHttpsServer {
 public:
  // "gitlab.localhost" reaches loopback too, for remote URLs that must read as GitLab's.
  explicit RecordingHttpsServer(RecordingHttpServer::Handler handler)
      : server_(std::move(handler), {.names = {"127.0.0.1", "localhost", "gitlab.localhost"},
                                     .keep_alive = false,
                                     .one_at_a_time = true}) {}

  // "https://127.0.0.1:<port>".
  [[nodiscard]] std::string origin() const { return server_.origin(); }
  // "127.0.0.1:<port>": the host as an account stores it.
  [[nodiscard]] std::string host() const { return server_.host(); }
  [[nodiscard]] std::string url(const std::string& path = "") const { return origin() + path; }
  [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The test authority's certificate (PEM).
  [[nodiscard]] const std::filesystem::path& ca_file() const { return server_.ca_file(); }

 private:
  HttpTestServer server_;
};

}  // namespace quaverlin::testing
