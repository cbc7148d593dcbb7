#pragma once
// A real S3-compatible store on 127.0.0.1 for the storage tests and the
// upload benchmark: npm/s3rver's server.js (installed by
// scripts/install-deps.sh), which checks every request's signature against
// the key pair kS3AccessKey / kS3SecretKey. It stops when this object goes
// away (its standard input closes; the child's group is killed at worst).
// Header only, for programs that link the platform module.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "support/node_server_process.hpp"

namespace quaverlin::testing {

inline constexpr const char* kS3AccessKey = "S3RVER";
inline constexpr const char* kS3SecretKey = "S3RVER";
inline constexpr const char* kS3Region = "us-east-1";

// The npm/s3rver folder of the source tree, from QUAVERLIN_TEST_SOURCE_DIR
// or else `source_dir`.
inline std::filesystem::path s3_server_folder(const char* source_dir = nullptr) {
  const char* source = std::getenv("QUAVERLIN_TEST_SOURCE_DIR");
  if (source == nullptr) source = source_dir;
  if (source == nullptr) throw std::runtime_error("QUAVERLIN_TEST_SOURCE_DIR is not set");
  const auto folder = std::filesystem::path(source) / "npm" / "s3rver";
  if (!std::filesystem::exists(folder / "node_modules" / "s3rver")) {
    throw std::runtime_error("npm/s3rver has no node_modules: run `npm ci` there (scripts/install-deps.sh)");
  }
  return folder;
}

class S3TestServer {
 public:
  // Keeps its objects under `folder` and creates `buckets`.
  S3TestServer(const std::filesystem::path& folder, const std::vector<std::string>& buckets,
               const char* source_dir = nullptr)
      : child_(start(folder, buckets, source_dir)) {
    port_ = read_port();
  }

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static platform::ChildProcess start(const std::filesystem::path& folder, const std::vector<std::string>& buckets,
                                      const char* source_dir) {
    platform::ProcessSpec spec;
    spec.program = "node";
    spec.args = {(s3_server_folder(source_dir) / "server.js").string(), folder.string()};
    spec.args.insert(spec.args.end(), buckets.begin(), buckets.end());
    return start_node_server(spec);
  }

  // The first line, {"port": N}.
  int read_port() {
    const std::string line = read_first_line(child_, "the S3 test server");
    const auto colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("the S3 test server said: " + line);
    return std::stoi(line.substr(colon + 1));
  }

  platform::ChildProcess child_;
  int port_ = 0;
};

}  // namespace quaverlin::testing
