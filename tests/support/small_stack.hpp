#pragma once
// Runs a body on a thread of its own with a small stack: a walk that
// recursed once per commit or per folder of outside data would overflow it
// (and take the test program down) long before a real thread's stack.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace quaverlin::testing {

// A sanitizer build's frames are several times larger (redzones, shadow
// bookkeeping): the same bounded depth needs a larger stack there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kSanitizerStackFactor = 8;
#else
inline constexpr std::size_t kSanitizerStackFactor = 1;
#endif

inline void run_with_small_stack(const std::function<void()>& body, std::size_t stack_bytes = 512 * 1024) {
  stack_bytes *= kSanitizerStackFactor;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto* copy = new std::function<void()>(body);
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* run = static_cast<std::function<void()>*>(arg);
        (*run)();
        delete run;
        return nullptr;
      },
      copy);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete copy;
    throw std::runtime_error("could not start a thread with a small stack");
  }
  pthread_join(thread, nullptr);
}

}  // namespace quaverlin::testing
