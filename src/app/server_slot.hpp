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
  // Closes the listener before returning; what becomes of the connections
  // already open is the server's to say (the web remote closes them). Calling
  // it again does nothing.
  virtual void stop() = 0;
};

// Starting and stopping go through `with`, which holds the slot's lock for
// the whole change, so two starts never interleave and a stop never misses a
// server being put in.
class ServerSlot {
 public:
  // After shutdown closed the slot, `change` sees an empty pointer of its
  // own: a server it starts there is stopped at once and never kept, so a
  // start racing with shutdown cannot leave a listener running behind it.
  template <class F>
  auto with(F change) {
    std::unique_lock lock(mutex_);
    if (!closed_) return change(server_);
    std::shared_ptr<RunningServer> refused;
    struct StopRefused {
      std::shared_ptr<RunningServer>& server;
      std::unique_lock<std::mutex>& lock;
      ~StopRefused() {
        lock.unlock();
        if (server) server->stop();
      }
    } stop_refused{refused, lock};
    return change(refused);
  }

  [[nodiscard]] bool running() const {
    std::lock_guard lock(mutex_);
    return server_ != nullptr;
  }

  // Whether shutdown closed the slot.
  [[nodiscard]] bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Shutdown: closes the slot to new servers and stops the one held, if
  // any, leaving it in the slot. Whether there was one.
  bool stop_held_server() {
    std::shared_ptr<RunningServer> held;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      held = server_;
    }
    // Outside the lock: a server's stop may wait for its own tasks, which may look at the slot.
    if (held) held->stop();
    return held != nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<RunningServer> server_;
  bool closed_ = false;
};

}  // namespace quaverlin::app
