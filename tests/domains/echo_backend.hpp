#pragma once
// A development server stand-in for the proxy tests: answers every request
// with the request's headers in the body (one "name: value" per line), and
// accepts WebSocket upgrades, echoing each message.

#include <cstdint>
#include <memory>

namespace quaverlin::domains::testing {

class EchoBackend {
 public:
  EchoBackend();
  ~EchoBackend();
  [[nodiscard]] std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quaverlin::domains::testing
