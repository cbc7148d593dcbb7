#pragma once
// A queue that lets a fixed number of requests run at once (the forge
// requests made through the application state: at most 4 at a time, so a
// pass over many projects never floods a forge). A request waits for a
// permit and holds it while it runs; once the queue is closed (shutdown),
// waiting and new requests fail instead of waiting on.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "error/app_error.hpp"

namespace quaverlin::app {

class RequestQueue {
 public:
  // Gives its permit back when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit();

   private:
    friend class RequestQueue;
    explicit Permit(RequestQueue* queue) : queue_(queue) {}
    RequestQueue* queue_;
  };

  explicit RequestQueue(std::size_t permits) : free_(permits) {}
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Waits for a permit; fails with the internal error "Git provider request
  // queue closed: the application is shutting down" once the queue is closed.
  Result<Permit> acquire();
  // Wakes every waiter with the failure; permits held stay valid.
  void close();

  [[nodiscard]] std::size_t available() const;

 private:
  void release();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t free_;
  bool closed_ = false;
};

}  // namespace quaverlin::app
