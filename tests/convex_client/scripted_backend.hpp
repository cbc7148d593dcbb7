#pragma once
// A sync backend for tests that answers as the test scripts it: a TLS
// websocket on 127.0.0.1 (wss://localhost:<port>/...), whose certificate a
// test authority of its own signs (its certificate in `ca_file()`, for
// SSL_CERT_FILE). Each client message, read as JSON, is recorded and handed
// to the script on the backend's thread; the messages the script returns
// are sent back in order.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace quaverlin::convex_client::testing {

class ScriptedBackend {
 public:
  using Script = std::function<std::vector<json::Value>(const json::Value& message)>;
  explicit ScriptedBackend(Script script);
  ~ScriptedBackend();
  ScriptedBackend(const ScriptedBackend&) = delete;
  ScriptedBackend& operator=(const ScriptedBackend&) = delete;

  // "https://localhost:<port>"
  [[nodiscard]] std::string url() const;
  [[nodiscard]] const std::filesystem::path& ca_file() const;
  // The client messages received so far, in order.
  [[nodiscard]] std::vector<json::Value> received() const;
  // From the next client message on, the backend answers nothing, not even
  // a ping, and reads no more, yet keeps the connection open: a link that
  // died without closing.
  void fall_silent();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quaverlin::convex_client::testing
