#include "terminal/reader_faults.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>

namespace quaverlin::terminal {
namespace {

struct Injected {
  std::atomic<int> left{0};  // calls still to fail; -1: every call
  std::atomic<int> error{0};
};

// The same for one thread's calls, which only that thread sees.
struct InjectedHere {
  int left = 0;
  int error = 0;
};

constexpr std::size_t kSteps = static_cast<std::size_t>(ReaderStep::output_read) + 1;
std::array<Injected, kSteps> injected;
// Whether any thread has failures of its own: until one does, a real call
// does not look at its thread's.
std::atomic<bool> injected_on_a_thread{false};
thread_local std::array<InjectedHere, kSteps> injected_here;

// The reads failing until the program's end and `left` more after it; left
// below 0: not set.
struct PastTheEnd {
  std::atomic<int> left{-1};
  std::atomic<int> error{0};
};
PastTheEnd past_the_end;

std::size_t index_of(ReaderStep step) { return static_cast<std::size_t>(step); }

std::optional<int> take(InjectedHere& failure) {
  if (failure.left == 0) return std::nullopt;
  if (failure.left > 0) --failure.left;
  return failure.error;
}

}  // namespace

void fail_reader_step_for_testing(ReaderStep step, int count, int error) {
  Injected& failure = injected[index_of(step)];
  failure.error.store(error);
  failure.left.store(count);
}

void fail_reader_step_on_this_thread_for_testing(ReaderStep step, int count, int error) {
  injected_here[index_of(step)] = InjectedHere{count, error};
  injected_on_a_thread.store(true);
}

void fail_output_reads_past_the_end_for_testing(int more, int error) {
  past_the_end.error.store(error);
  past_the_end.left.store(std::max(more, 0));
}

int reader_failures_left_for_testing(ReaderStep step, bool this_thread) {
  return this_thread ? injected_here[index_of(step)].left : injected[index_of(step)].left.load();
}

void clear_reader_failures_for_testing() {
  for (auto& failure : injected) failure.left.store(0);
  past_the_end.left.store(-1);
  injected_here = {};
}

std::optional<int> injected_reader_failure(ReaderStep step) {
  // Two relaxed loads on the path of every real call: nothing is set there.
  if (injected_on_a_thread.load(std::memory_order_relaxed)) {
    if (auto error = take(injected_here[index_of(step)])) return error;
  }
  Injected& failure = injected[index_of(step)];
  int left = failure.left.load(std::memory_order_relaxed);
  while (left != 0) {
    if (left < 0 || failure.left.compare_exchange_weak(left, left - 1)) return failure.error.load();
  }
  return std::nullopt;
}

std::optional<int> injected_output_read_failure(bool program_ended) {
  if (auto error = injected_reader_failure(ReaderStep::output_read)) return error;
  int left = past_the_end.left.load(std::memory_order_relaxed);
  if (left < 0) return std::nullopt;
  if (!program_ended) return past_the_end.error.load();
  while (left > 0) {
    if (past_the_end.left.compare_exchange_weak(left, left - 1)) return past_the_end.error.load();
  }
  return std::nullopt;
}

}  // namespace quaverlin::terminal
