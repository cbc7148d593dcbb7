#include "terminal/reader_faults.hpp"

#include <array>
#include <atomic>
#include <cstddef>

namespace quaverlin::terminal {
namespace {

struct Injected {
  std::atomic<int> left{0};  // calls still to fail; -1: every call
  std::atomic<int> error{0};
};

constexpr std::size_t kSteps = static_cast<std::size_t>(ReaderStep::output_read) + 1;
std::array<Injected, kSteps> injected;

Injected& injected_for(ReaderStep step) { return injected[static_cast<std::size_t>(step)]; }

}  // namespace

void fail_reader_step_for_testing(ReaderStep step, int count, int error) {
  Injected& failure = injected_for(step);
  failure.error.store(error);
  failure.left.store(count);
}

void clear_reader_failures_for_testing() {
  for (auto& failure : injected) failure.left.store(0);
}

std::optional<int> injected_reader_failure(ReaderStep step) {
  Injected& failure = injected_for(step);
  // One relaxed load on the path of every real call: nothing is set there.
  int left = failure.left.load(std::memory_order_relaxed);
  while (left != 0) {
    if (left < 0 || failure.left.compare_exchange_weak(left, left - 1)) return failure.error.load();
  }
  return std::nullopt;
}

}  // namespace quaverlin::terminal
