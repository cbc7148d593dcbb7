#include "app/server_slot.hpp"

namespace quaverlin::app {

bool ServerSlot::running() const {
  std::lock_guard lock(mutex_);
  return handle_.has_value();
}

std::optional<ServerHandle> ServerSlot::get() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

void ServerSlot::publish(ServerHandle handle) {
  std::lock_guard lock(mutex_);
  handle_ = std::move(handle);
}

bool ServerSlot::fire_stop() {
  std::optional<ServerHandle> held;
  {
    std::lock_guard lock(mutex_);
    held = handle_;
  }
  // Fired outside the lock: the server's own callbacks may look at the slot.
  return held && held->stop.send();
}

void ServerSlot::clear() {
  std::lock_guard lock(mutex_);
  handle_.reset();
}

}  // namespace quaverlin::app
