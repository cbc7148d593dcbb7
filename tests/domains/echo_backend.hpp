#pragma once
// A development server stand-in for the proxy tests: answers every request
// with the request's headers in the body (one "name: value" per line), and
// accepts WebSocket upgrades, echoing each message.

#include <cstdint>
#include <memory>
#include <string>

namespace quaverlin::domains::testing {

class EchoBackend {
 public:
  // Listening on `address` alone, at a port the system chooses.
  explicit EchoBackend(const std::string& address = "127.0.0.1");
  ~EchoBackend();
  [[nodiscard]] std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quaverlin::domains::testing
