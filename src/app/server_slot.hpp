#pragma once
// The slot of a running server (the MCP server, the web remote): empty while
// it does not run, else the server's record, whose stop signal ends its
// accept loop. Starting and stopping belong to the server's own module; the
// slot only holds what it handed over.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/one_shot.hpp"

namespace quaverlin::app {

struct ServerHandle {
  // Fired once to stop the server; the server's accept loop watches it.
  runtime::OneShot<> stop;
  std::uint16_t port = 0;
};

class ServerSlot {
 public:
  [[nodiscard]] bool running() const;
  [[nodiscard]] std::optional<ServerHandle> get() const;
  // Stores `handle`, replacing (without stopping) what the slot held.
  void publish(ServerHandle handle);
  // Fires the stop signal of the server held, if any; the record stays.
  // Whether a signal was fired now.
  bool fire_stop();
  // Empties the slot (a server that has stopped).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<ServerHandle> handle_;
};

}  // namespace quaverlin::app
