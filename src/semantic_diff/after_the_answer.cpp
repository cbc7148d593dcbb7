#include "semantic_diff/after_the_answer.hpp"

#include <atomic>
#include <cstdlib>
#include <utility>

#include "semantic_diff/task_thread.hpp"

namespace quaverlin::semantic_diff {
namespace {

// A diff hands over its parses and trees, and then its rows.
constexpr int kReleasesBehind = 8;

std::atomic<int> waiting{0};

TaskThread& releaser() {
  static TaskThread thread;
  return thread;
}

}  // namespace

void release_after_the_answer(std::shared_ptr<void> gone) {
  if (waiting.fetch_add(1) < kReleasesBehind) {
    try {
      releaser().submit([held = std::move(gone)]() mutable {
        held.reset();
        waiting.fetch_sub(1);
      });
      return;
    } catch (...) {
      // No room to hand it over: it goes here.
    }
  }
  waiting.fetch_sub(1);
  gone.reset();
}

void wait_for_releases() {
  try {
    // The thread allocates once too: the allocator's first block for it (a
    // mapping of its own) is then made by the time this returns.
    releaser().submit([] {
      static void* volatile held = nullptr;
      held = std::malloc(64);
      std::free(held);
    }).wait();
  } catch (...) {
    // Nothing could be handed over either: nothing waits.
  }
}

}  // namespace quaverlin::semantic_diff
