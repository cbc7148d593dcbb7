#pragma once
// The account service's stand-in (tests/frontend/clerk_stand_in.mjs, the one
// the front end's sign-in tests check against the service's own browser
// client) in a Node process of its own, with one user signed in: the client
// header it handed out is what the desktop's sign-in keeps. It stops when
// this object goes away. Header only, for programs that link the platform
// and JSON modules.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "json/parse.hpp"
#include "platform/child_process.hpp"
#include "support/node_server_process.hpp"

namespace quaverlin::testing {

class SignInStandIn {
 public:
  // Its certificate and key go into `folder`.
  explicit SignInStandIn(const std::filesystem::path& folder) : child_(start(folder)) {
    const auto ready = json::parse(read_first_line(child_, "the sign-in stand-in"));
    if (!ready || ready->find("header") == nullptr) throw std::runtime_error("the sign-in stand-in did not start");
    const auto text = [&](const char* key) { return ready->find(key)->as_string(); };
    url_ = text("url");
    publishable_key_ = text("publishableKey");
    cert_file_ = text("certFile");
    header_ = text("header");
    user_id_ = text("userId");
  }

  [[nodiscard]] const std::string& url() const { return url_; }
  // QUAVERLIN_CLERK_PUBLISHABLE_KEY's value that names this stand-in.
  [[nodiscard]] const std::string& publishable_key() const { return publishable_key_; }
  // Its self-signed certificate, for an SSL_CERT_FILE bundle.
  [[nodiscard]] const std::filesystem::path& cert_file() const { return cert_file_; }
  // The signed-in client's authorization header.
  [[nodiscard]] const std::string& header() const { return header_; }
  [[nodiscard]] const std::string& user_id() const { return user_id_; }

 private:
  static std::filesystem::path script() {
    const char* source = std::getenv("QUAVERLIN_TEST_SOURCE_DIR");
    if (source == nullptr) throw std::runtime_error("QUAVERLIN_TEST_SOURCE_DIR is not set");
    return std::filesystem::path(source) / "tests" / "frontend" / "clerk_stand_in_process.mjs";
  }

  static platform::ChildProcess start(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    platform::ProcessSpec spec;
    spec.program = "node";
    spec.args = {script().string(), folder.string()};
    return start_node_server(spec);
  }

  platform::ChildProcess child_;
  std::string url_, publishable_key_, header_, user_id_;
  std::filesystem::path cert_file_;
};

}  // namespace quaverlin::testing
