#pragma once
// The slot of a running server (the MCP server, the web remote): empty while
// it does not run. Starting and stopping belong to the server's own module,
// which implements RunningServer; the state only keeps the one that runs.

#include <memory>
#include <mutex>

namespace quaverlin::app {

class RunningServer {
 public:
  virtual ~RunningServer() = default;
  // Closes the listener before returning; connections already open end on
  // their own. Calling it again does nothing.
  virtual void stop() = 0;
};

// Starting and stopping go through `with`, which holds the slot's lock for
// the whole change, so two starts never interleave and a stop never misses a
// server being put in.
class ServerSlot {
 public:
  template <class F>
  auto with(F change) {
    std::lock_guard lock(mutex_);
    return change(server_);
  }

  [[nodiscard]] bool running() const {
    std::lock_guard lock(mutex_);
    return server_ != nullptr;
  }

  // Stops the server held, if any, leaving it in the slot (shutdown).
  // Whether there was one.
  bool stop_held_server() {
    std::shared_ptr<RunningServer> held;
    {
      std::lock_guard lock(mutex_);
      held = server_;
    }
    // Outside the lock: a server's stop may wait for its own tasks, which may look at the slot.
    if (held) held->stop();
    return held != nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<RunningServer> server_;
};

}  // namespace quaverlin::app
